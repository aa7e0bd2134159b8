// Player extras: the input's I/O context, network radio (ICY) metadata, and the programs of an
// MPEG-TS style input. They run under FExtrasLock, and only while FInputReady says that an open
// has finished and no close has begun: during an open or a close they give '' or do nothing,
// never a freed context. What the demuxer changes while it reads (programs, ICY data) they take
// from the copy the reading thread keeps (AVStreamMeta.h), never from the input itself.
#include "player/AVPlayer.h"
#include "player/AVStreamMeta.h"

#include <utility>

namespace avplayer {

namespace {

// One ICY option of the I/O context's protocol, reached through the option children of the I/O
// context. found is false when the protocol has no such option.
std::string ReadProtocolOption(AVIOContext *pb, const char *name, bool &found)
{
    uint8_t *value = nullptr;
    const int r = AV.av_opt_get(pb, name, AV_OPT_SEARCH_CHILDREN, &value);
    found = r != AVERROR_OPTION_NOT_FOUND;
    std::string out;
    if (r >= 0 && value)
        out = reinterpret_cast<const char *>(value);
    AV.av_free(value);
    return out;
}

class TStreamMetaInput final : public IAVInput {
public:
    TStreamMetaInput(std::unique_ptr<IAVInput> inner, std::shared_ptr<TStreamMeta> meta)
        : FInner(std::move(inner)), FMeta(std::move(meta))
    {
    }

    int Open(AVFormatContext **ps, const char *url, const AVInputFormat *fmt, AVDictionary **options) override
    {
        const int r = FInner->Open(ps, url, fmt, options);
        if (r == 0 && ps && *ps)
            Capture(*ps);
        return r;
    }
    int FindStreamInfo(AVFormatContext *ic, AVDictionary **options) override
    {
        const int r = FInner->FindStreamInfo(ic, options);
        Capture(ic);
        return r;
    }
    int ReadFrame(AVFormatContext *ic, AVPacket *pkt) override
    {
        const int r = FInner->ReadFrame(ic, pkt);
        Capture(ic);
        return r;
    }
    int SeekFile(AVFormatContext *ic, int stream_index, int64_t min_ts, int64_t ts, int64_t max_ts,
                 int flags) override
    {
        return FInner->SeekFile(ic, stream_index, min_ts, ts, max_ts, flags);
    }
    int ReadPause(AVFormatContext *ic) override { return FInner->ReadPause(ic); }
    int ReadPlay(AVFormatContext *ic) override { return FInner->ReadPlay(ic); }
    void Close(AVFormatContext **ps) override { FInner->Close(ps); }
    const char *DecoderThreads() const override { return FInner->DecoderThreads(); }

private:
    // Runs on the thread that reads the input, the one on which FFmpeg changes what is copied.
    void Capture(AVFormatContext *ic)
    {
        if (!ic)
            return;
        FPrograms.clear();
        for (unsigned p = 0; p < ic->nb_programs; ++p) {
            const AVProgram *prog = ic->programs[p];
            TProgramInfo info;
            const AVDictionaryEntry *e = AV.av_dict_get(prog->metadata, "", nullptr, AV_DICT_IGNORE_SUFFIX);
            if (e && e->value)
                info.name = e->value;
            for (unsigned i = 0; i < prog->nb_stream_indexes; ++i) {
                const unsigned n = prog->stream_index[i];
                info.streams.emplace_back(int(n), n < ic->nb_streams ? ic->streams[n]->codecpar->codec_type
                                                                     : AVMEDIA_TYPE_UNKNOWN);
            }
            FPrograms.push_back(std::move(info));
        }
        std::string headers, packet;
        if (!FNoIcy && ic->pb) {
            bool found = false;
            headers = ReadProtocolOption(ic->pb, "icy_metadata_headers", found);
            if (found)
                packet = ReadProtocolOption(ic->pb, "icy_metadata_packet", found);
            else
                FNoIcy = true; // not an HTTP input: nothing to look for again
        }
        std::lock_guard<std::mutex> lock(FMeta->lock);
        if (FMeta->programs != FPrograms)
            FMeta->programs = FPrograms;
        if (!FNoIcy) {
            FMeta->headers = std::move(headers);
            FMeta->packet = std::move(packet);
        }
    }

    std::unique_ptr<IAVInput> FInner;
    std::shared_ptr<TStreamMeta> FMeta;
    std::vector<TProgramInfo> FPrograms; // scratch of Capture
    bool FNoIcy = false;
};

} // namespace

std::unique_ptr<IAVInput> WithStreamMeta(std::unique_ptr<IAVInput> inner, std::shared_ptr<TStreamMeta> meta)
{
    return std::make_unique<TStreamMetaInput>(std::move(inner), std::move(meta));
}

void TAVPlayer::SetInputReady(bool ready)
{
    std::lock_guard<std::mutex> lock(FExtrasLock);
    // An open that a close has overtaken does not publish its input.
    FInputReady = ready && !FAbortRequest;
}

AVIOContext *TAVPlayer::GetProtocol()
{
    std::lock_guard<std::mutex> lock(FExtrasLock);
    return FInputReady && FIc ? FIc->pb : nullptr;
}

bool TAVPlayer::IsStreamed() const
{
    // An input whose bytes cannot be sought is streamed.
    std::lock_guard<std::mutex> lock(FExtrasLock);
    return FInputReady && FIc && FIc->pb && FIc->pb->seekable == 0;
}

int TAVPlayer::ProgramCount() const
{
    std::lock_guard<std::mutex> lock(FExtrasLock);
    if (!FInputReady || !FStreamMeta)
        return 0;
    std::lock_guard<std::mutex> metaLock(FStreamMeta->lock);
    return int(FStreamMeta->programs.size());
}

QString TAVPlayer::GetShoutcastMetaHeader()
{
    std::lock_guard<std::mutex> lock(FExtrasLock);
    if (!FInputReady || !FStreamMeta)
        return QString();
    std::lock_guard<std::mutex> metaLock(FStreamMeta->lock);
    return QString::fromLocal8Bit(FStreamMeta->headers);
}

QString TAVPlayer::GetShoutcastMeta()
{
    std::lock_guard<std::mutex> lock(FExtrasLock);
    if (!FInputReady || !FStreamMeta)
        return QString();
    std::lock_guard<std::mutex> metaLock(FStreamMeta->lock);
    return QString::fromLocal8Bit(FStreamMeta->packet);
}

QString TAVPlayer::GetProgramName(int index)
{
    std::lock_guard<std::mutex> lock(FExtrasLock);
    if (!FInputReady || !FStreamMeta)
        return QString();
    std::lock_guard<std::mutex> metaLock(FStreamMeta->lock);
    if (index < 0 || size_t(index) >= FStreamMeta->programs.size())
        return QString();
    return QString::fromLocal8Bit(FStreamMeta->programs[size_t(index)].name);
}

void TAVPlayer::SetProgramIndex(int Value)
{
    std::lock_guard<std::mutex> lock(FExtrasLock);
    if (!FInputReady || !FStreamMeta)
        return;
    std::vector<std::pair<int, AVMediaType>> streams;
    {
        std::lock_guard<std::mutex> metaLock(FStreamMeta->lock);
        if (Value < 0 || size_t(Value) >= FStreamMeta->programs.size())
            return;
        streams = FStreamMeta->programs[size_t(Value)].streams;
    }
    int audio = -1;
    int subtitle = -1;
    // The program's last audio and last subtitle stream decide, even when not in a list.
    for (const auto &[n, type] : streams) {
        if (type == AVMEDIA_TYPE_AUDIO)
            audio = IndexOfStream(FAudioIdxList, n);
        else if (type == AVMEDIA_TYPE_SUBTITLE)
            subtitle = IndexOfStream(FSubtitleIdxList, n);
    }
    SetAudioStreamIndex(audio);
    SetVideoStreamIndex(FVideoStreamIndex); // a program switch never changes the video
    SetSubtitleStreamIndex(subtitle);
}

int TAVPlayer::IndexOfStream(const std::vector<int> &list, int streamNumber)
{
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i] == streamNumber)
            return int(i);
    return -1;
}

} // namespace avplayer
