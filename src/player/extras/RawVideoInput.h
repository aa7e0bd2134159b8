#pragma once
// The frame of an input that makes raw RGBA pictures itself (bitmap and screen capture): the
// format context with one raw-video stream, packets stamped with the wall clock, pictures taken
// at the stream's frame rate, and the guard that turns a failure into an FFmpeg error whose
// message reaches the open's error text.
#include "player/AVInput.h"

#include <string>

namespace avplayer {

class TRawVideoInput : public IAVInput {
public:
    int Open(AVFormatContext **ps, const char *url, const AVInputFormat *fmt,
             AVDictionary **options) final;
    // The stream is described in full at open; nothing is read ahead.
    int FindStreamInfo(AVFormatContext *ic, AVDictionary **options) final { return 0; }
    // Waits until the next picture is due, then takes it. The first picture is due at once, each
    // next one a frame period after the one before; a read that comes later than a whole period
    // after its due time starts the count again from then, so that no burst follows a stall.
    int ReadFrame(AVFormatContext *ic, AVPacket *pkt) final;
    // A live picture has no position.
    int SeekFile(AVFormatContext *, int, int64_t, int64_t, int64_t, int) final
    {
        return AVERROR(ENOSYS);
    }
    int ReadPause(AVFormatContext *) final { return AVERROR(ENOSYS); }
    int ReadPlay(AVFormatContext *) final { return AVERROR(ENOSYS); }
    void Close(AVFormatContext **ps) final;

protected:
    // Resolves the movie name and prepares the source; returns the frame size and the frame rate
    // text ("ntsc", "pal") in the arguments, or throws std::runtime_error with a clear message.
    virtual void ReadHeader(const std::string &movie, int &width, int &height,
                            const char *&rate) = 0;
    // Fills data (width x height x 4 bytes); a negative FFmpeg error (or an exception) when no
    // picture can be had. interrupted() tells that the player wants the call to end.
    virtual int ReadPicture(uint8_t *data, AVFormatContext *ic) = 0;
    virtual void ReadClose() {}

    // True when the input's interrupt callback asks the current call to end.
    static bool Interrupted(AVFormatContext *ic);

    int FWidth = 0, FHeight = 0;
    int FImageSize = 0; // bytes of one picture

private:
    // Sleeps until the picture is due, in short slices that check the interrupt callback;
    // 0, or AVERROR_EXIT when the player wants the read to end.
    int WaitForPicture(AVFormatContext *ic);

    AVRational FRate{0, 1};     // pictures a second
    int64_t FScheduleStart = 0; // av_gettime_relative() of picture 0 of the count; 0 before it
    int64_t FScheduled = 0;     // pictures taken since FScheduleStart
};

} // namespace avplayer
