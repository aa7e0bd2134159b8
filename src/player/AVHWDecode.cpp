// Hardware decoding hooks: the pixel-format choice, the copy of hardware pictures into software
// pictures, and the release.
#include "player/AVHWDecode.h"

#include "player/AVPlayer.h"

#include <atomic>
#include <memory>
#include <string>
#include <utility>

namespace avplayer {

namespace {

// The hooks' own state, one per opened video decoder.
struct THWDecodeContext {
    std::vector<THWDecodeDevice> devices;
    // The choice runs on the codec's threads (once per frame thread), the copy on the video
    // thread: the fields both touch are atomic.
    std::atomic<const THWDecodeDevice *> active{nullptr}; // the device whose format the choice returned
    AVBufferRef *device = nullptr;           // created at the first choice, kept for the open
    AVFrame *tmp_frame = nullptr;            // scratch software picture of the copy
    std::atomic<bool> failed{false};         // the device did not start: software for this open
    bool pictures_started = false;           // the copy has delivered a picture

    ~THWDecodeContext()
    {
        AV.av_frame_free(&tmp_frame);
        AV.av_buffer_unref(&device);
    }
};

InputStream *StreamOf(const AVCodecContext *s)
{
    return s ? static_cast<InputStream *>(s->opaque) : nullptr;
}

THWDecodeContext *ContextOf(const AVCodecContext *s)
{
    InputStream *is = StreamOf(s);
    return is ? static_cast<THWDecodeContext *>(is->hwaccel_ctx) : nullptr;
}

bool IsHardwareFormat(AVPixelFormat fmt)
{
    const AVPixFmtDescriptor *d = AV.av_pix_fmt_desc_get(fmt);
    return d && (d->flags & AV_PIX_FMT_FLAG_HWACCEL);
}

// Starts a device of an FFmpeg type for the decoder: the device once, then a picture pool the
// decoder asks for, at every choice (the decoder drops its pool before each one).
int StartDevice(AVHWDeviceType type, AVPixelFormat pix_fmt, AVCodecContext *s, AVBufferRef **device)
{
    if (!*device) {
        const int r = AV.av_hwdevice_ctx_create(device, type, nullptr, nullptr, 0);
        if (r < 0)
            return r;
    }
    AVBufferRef *frames = nullptr;
    int r = AV.avcodec_get_hw_frames_parameters(s, *device, pix_fmt, &frames);
    if (r < 0)
        return r;
    r = AV.av_hwframe_ctx_init(frames);
    if (r < 0) {
        AV.av_buffer_unref(&frames);
        return r;
    }
    AV.av_buffer_unref(&s->hw_frames_ctx);
    s->hw_frames_ctx = frames;
    return 0;
}

} // namespace

THWDecodeDevice MakeHWDecodeDevice(const std::string &name, AVHWDeviceType type, AVPixelFormat pix_fmt)
{
    THWDecodeDevice d;
    d.name = name;
    d.pix_fmt = pix_fmt;
    d.start = [type, pix_fmt](AVCodecContext *s, AVBufferRef **device) {
        return StartDevice(type, pix_fmt, s, device);
    };
    d.sw_format = [](const AVFrame *src) {
        if (!src->hw_frames_ctx)
            return AV_PIX_FMT_NONE;
        return reinterpret_cast<const AVHWFramesContext *>(src->hw_frames_ctx->data)->sw_format;
    };
    d.transfer = [](AVFrame *dst, const AVFrame *src) { return AV.av_hwframe_transfer_data(dst, src, 0); };
    return d;
}

std::vector<THWDecodeDevice> DefaultHWDecodeDevices()
{
    return {MakeHWDecodeDevice("VA-API", AV_HWDEVICE_TYPE_VAAPI, AV_PIX_FMT_VAAPI)};
}

AVPixelFormat SoftwareFormatOf(AVPixelFormat reported)
{
    switch (reported) {
    case AV_PIX_FMT_BGRA:
    case AV_PIX_FMT_UYVY422:
    case AV_PIX_FMT_NV12:
    case AV_PIX_FMT_P010:
    case AV_PIX_FMT_YUV420P:
        return reported;
    default:
        return AV_PIX_FMT_NONE;
    }
}

void InstallHWDecodeHooks(AVCodecContext *s, InputStream *is, std::vector<THWDecodeDevice> devices)
{
    ReleaseHWDecodeHooks(is);
    auto ctx = std::make_unique<THWDecodeContext>();
    ctx->devices = std::move(devices);
    ctx->tmp_frame = AV.av_frame_alloc();
    if (!ctx->tmp_frame)
        return; // no hooks: the decoder decodes in software
    is->hwaccel_ctx = ctx.release();
    is->hwaccel_pix_fmt = AV_PIX_FMT_NONE; // set by the choice when a device starts
    is->hwaccel_retrieved_pix_fmt = AV_PIX_FMT_NONE;
    is->hwaccel_uninit = hw_decode_uninit;
    is->hwaccel_retrieve_data = hw_decode_retrieve_data;
    s->opaque = is;
    s->get_format = hw_decode_get_format;
}

bool HWDecodePicturesStarted(const InputStream *is)
{
    const auto *ctx = is ? static_cast<const THWDecodeContext *>(is->hwaccel_ctx) : nullptr;
    return ctx && ctx->pictures_started;
}

void ReleaseHWDecodeHooks(InputStream *is)
{
    if (!is)
        return;
    // The hooks go first, so that nothing calls them again.
    is->hwaccel_uninit = nullptr;
    is->hwaccel_retrieve_data = nullptr;
    std::unique_ptr<THWDecodeContext> ctx(static_cast<THWDecodeContext *>(is->hwaccel_ctx));
    is->hwaccel_ctx = nullptr;
}

AVPixelFormat hw_decode_get_format(AVCodecContext *s, const AVPixelFormat *pix_fmts)
{
    // Called by FFmpeg: nothing may throw out of here.
    try {
        THWDecodeContext *ctx = ContextOf(s);
        InputStream *is = StreamOf(s);
        AVPixelFormat software = AV_PIX_FMT_NONE;
        for (const AVPixelFormat *p = pix_fmts; p && *p != AV_PIX_FMT_NONE; ++p) {
            if (ctx && !ctx->failed) {
                for (const THWDecodeDevice &dev : ctx->devices) {
                    if (dev.pix_fmt != *p || !dev.start)
                        continue;
                    const int r = dev.start(s, &ctx->device);
                    if (r >= 0) {
                        ctx->active = &dev;
                        is->hwaccel_pix_fmt = *p;
                        return *p;
                    }
                    // One line per open: later choices go to software without trying again.
                    ctx->failed = true;
                    ctx->active = nullptr;
                    is->hwaccel_pix_fmt = AV_PIX_FMT_NONE;
                    AV.av_buffer_unref(&ctx->device);
                    AV.av_log(s, AV_LOG_WARNING, "%s hardware decoding is not available (%s); decoding in software\n",
                              dev.name.c_str(), av_error_text(r).c_str());
                    break;
                }
            }
            // The decoder lists its software format after the hardware ones.
            if (!IsHardwareFormat(*p))
                software = *p;
        }
        return software;
    } catch (...) {
        return AV_PIX_FMT_NONE;
    }
}

int hw_decode_retrieve_data(AVCodecContext *s, AVFrame *frame)
{
    try {
        THWDecodeContext *ctx = ContextOf(s);
        if (!ctx || !ctx->active || !ctx->tmp_frame)
            return -1;
        const THWDecodeDevice &dev = *ctx->active.load();
        AVFrame *tmp = ctx->tmp_frame;
        AV.av_frame_unref(tmp);
        const AVPixelFormat format = SoftwareFormatOf(dev.sw_format ? dev.sw_format(frame) : AV_PIX_FMT_NONE);
        if (format == AV_PIX_FMT_NONE)
            return -1;
        tmp->format = format;
        tmp->width = frame->width;
        tmp->height = frame->height;
        int r = AV.av_frame_get_buffer(tmp, 0);
        if (r < 0)
            return r;
        r = dev.transfer ? dev.transfer(tmp, frame) : -1;
        if (r < 0) {
            AV.av_frame_unref(tmp);
            return r;
        }
        r = AV.av_frame_copy_props(tmp, frame);
        if (r < 0) {
            AV.av_frame_unref(tmp);
            return r;
        }
        AV.av_frame_unref(frame);
        AV.av_frame_move_ref(frame, tmp);
        ctx->pictures_started = true;
        return 0;
    } catch (...) {
        return -1;
    }
}

void hw_decode_uninit(AVCodecContext *s)
{
    ReleaseHWDecodeHooks(StreamOf(s));
}

} // namespace avplayer
