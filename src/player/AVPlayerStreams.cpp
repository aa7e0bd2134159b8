// The per-kind stream lists: from a selected position to the container's stream number, and
// the removal of a stream whose component cannot be opened.
#include "player/AVPlayer.h"

namespace avplayer {

namespace {
// The container stream number at `index`, -1 for no selection (or a position the list lacks).
int StreamAt(const std::vector<int> &list, int index)
{
    if (index < 0 || index >= int(list.size()))
        return -1;
    return list[size_t(index)];
}

void RemoveAt(std::vector<int> &list, std::atomic<int> &index, std::atomic<AVStream *> &stream)
{
    const int i = index;
    if (i >= 0 && i < int(list.size()))
        list.erase(list.begin() + i);
    index = -1;
    stream = nullptr;
}
} // namespace

int TAVPlayer::CurrentVideoStream() const
{
    return StreamAt(FVideoIdxList, FVideoStreamIndex);
}

int TAVPlayer::CurrentAudioStream() const
{
    return StreamAt(FAudioIdxList, FAudioStreamIndex);
}

int TAVPlayer::CurrentSubtitleStream() const
{
    return StreamAt(FSubtitleIdxList, FSubtitleStreamIndex);
}

void TAVPlayer::RemoveVideoStream()
{
    RemoveAt(FVideoIdxList, FVideoStreamIndex, FVideoStream);
}

void TAVPlayer::RemoveAudioStream()
{
    RemoveAt(FAudioIdxList, FAudioStreamIndex, FAudioStream);
}

void TAVPlayer::RemoveSubtitleStream()
{
    RemoveAt(FSubtitleIdxList, FSubtitleStreamIndex, FSubtitleStream);
}

} // namespace avplayer
