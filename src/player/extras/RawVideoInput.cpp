// The shared frame of the raw RGBA picture inputs.
#include "player/extras/RawVideoInput.h"

#include "player/extras/ExtrasCommon.h"

#include <stdexcept>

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
        AV.av_parse_video_rate(&st->avg_frame_rate, rate);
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

int TRawVideoInput::ReadFrame(AVFormatContext *ic, AVPacket *pkt)
{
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
