// The shared frame of the raw RGBA picture inputs.
#include "player/extras/RawVideoInput.h"

#include "player/extras/ExtrasCommon.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace avplayer {

int TRawVideoInput::Open(AVFormatContext **ps, const char *url, const AVInputFormat *,
                         AVDictionary **)
{
    if (!*ps && !(*ps = AV.avformat_alloc_context()))
        return AVERROR(ENOMEM);
    AVFormatContext *ic = *ps;
    const int r = GuardCallback(AVERROR_EXTERNAL, [&]() -> int {
        const char *rate = "ntsc";
        int w = 0, h = 0;
        ReadHeader(url ? url : "", w, h, rate);
        const int64_t bytes = int64_t(w) * int64_t(h) * 4;
        if (w <= 0 || h <= 0 || bytes > INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)
            throw std::runtime_error("The picture size " + std::to_string(w) + " x " +
                                     std::to_string(h) + " cannot be played");
        FWidth = w;
        FHeight = h;
        FImageSize = AV.av_image_get_buffer_size(AV_PIX_FMT_RGBA, w, h, 1);
        if (FImageSize != int(bytes))
            throw std::runtime_error("The picture size " + std::to_string(w) + " x " +
                                     std::to_string(h) + " cannot be played");

        AVStream *st = AV.avformat_new_stream(ic, nullptr);
        if (!st)
            return AVERROR(ENOMEM);
        AVCodecParameters *par = st->codecpar;
        par->codec_type = AVMEDIA_TYPE_VIDEO;
        par->codec_id = AV_CODEC_ID_RAWVIDEO;
        par->codec_tag = 0;
        par->format = AV_PIX_FMT_RGBA;
        par->bits_per_coded_sample = 32;
        par->width = w;
        par->height = h;
        if (AV.av_parse_video_rate(&FRate, rate) < 0 || FRate.num <= 0 || FRate.den <= 0)
            throw std::runtime_error(std::string("The frame rate \"") + rate +
                                     "\" cannot be played");
        // The real rate as well as the average: the player reports the real one.
        st->avg_frame_rate = FRate;
        st->r_frame_rate = FRate;
        // Microseconds, 64-bit timestamps.
        st->time_base = AVRational{1, 1000000};
        st->pts_wrap_bits = 64;
        return 0;
    });
    if (r < 0) {
        // As a failed avformat_open_input: the context is freed.
        AV.avformat_free_context(ic);
        *ps = nullptr;
        return r;
    }
    ic->url = AV.av_strdup(url ? url : "");
    ic->duration = AV_NOPTS_VALUE;
    ic->start_time = AV_NOPTS_VALUE;
    return 0;
}

namespace {

// Microseconds from picture 0 to picture n at rate pictures a second.
int64_t PictureOffset(int64_t n, AVRational rate)
{
    return n * 1000000 * rate.den / rate.num;
}

} // namespace

int TRawVideoInput::WaitForPicture(AVFormatContext *ic)
{
    constexpr int64_t kSlice = 10000; // microseconds between looks at the interrupt callback
    int64_t now = AV.av_gettime_relative();
    if (FScheduleStart != 0) {
        const int64_t due = FScheduleStart + PictureOffset(FScheduled, FRate);
        // Later than a whole period: count again from now instead of catching up.
        if (now - due > PictureOffset(1, FRate))
            FScheduleStart = 0;
        while (FScheduleStart != 0 && now < due) {
            if (Interrupted(ic))
                return AVERROR_EXIT;
            std::this_thread::sleep_for(std::chrono::microseconds(std::min(due - now, kSlice)));
            now = AV.av_gettime_relative();
        }
    }
    if (FScheduleStart == 0) {
        FScheduleStart = now;
        FScheduled = 0;
    }
    return 0;
}

int TRawVideoInput::ReadFrame(AVFormatContext *ic, AVPacket *pkt)
{
    if (const int w = WaitForPicture(ic); w < 0)
        return w;
    // The slot is used even when no picture comes of it: a source that keeps failing is not
    // asked faster than its rate either.
    ++FScheduled;
    if (AV.av_new_packet(pkt, FImageSize) < 0)
        return AVERROR(EIO);
    const int r = GuardCallback(AVERROR_EXTERNAL, [&] { return ReadPicture(pkt->data, ic); });
    if (r < 0) {
        AV.av_packet_unref(pkt);
        return r;
    }
    pkt->pts = AV.av_gettime();
    pkt->stream_index = 0;
    return 0;
}

void TRawVideoInput::Close(AVFormatContext **ps)
{
    GuardCallback(0, [this] {
        ReadClose();
        return 0;
    });
    if (*ps) {
        AV.avformat_free_context(*ps);
        *ps = nullptr;
    }
}

bool TRawVideoInput::Interrupted(AVFormatContext *ic)
{
    return ic && ic->interrupt_callback.callback &&
           ic->interrupt_callback.callback(ic->interrupt_callback.opaque) != 0;
}

} // namespace avplayer
