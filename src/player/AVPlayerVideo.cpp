// Video decoding: the video component, the video thread with its early drop, the video filter
// graph (size cap, autorotation, the user's chain, conversion for the views) and the queueing
// of the finished pictures.
#include "player/AVHWDecode.h"
#include "player/AVLog.h"
#include "player/AVPlayer.h"
#include "player/OpenStreamDecoder.h"
#include "platform/MainThread.h"
#include "platform/PlayerThread.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace avplayer {

namespace {
// Pixel-format lists handed to the buffer sink, each ended by -1.
const int RGBPixelFormats[] = {AV_PIX_FMT_RGBA, -1};
const int YUVPixelFormats[] = {AV_PIX_FMT_YUV420P, -1};

// Widest picture the views take; a wider one is scaled down below it.
constexpr int MaxPictureWidth = 3856;

// Frees an FFmpeg frame when leaving a scope.
struct FrameHolder {
    AVFrame *frame;
    ~FrameHolder() { AV.av_frame_free(&frame); }
};

// Frees the in/out records of a graph parse when leaving a scope.
struct InOutHolder {
    AVFilterInOut *inputs = nullptr;
    AVFilterInOut *outputs = nullptr;
    ~InOutHolder()
    {
        AV.avfilter_inout_free(&inputs);
        AV.avfilter_inout_free(&outputs);
    }
};

// The text without the characters below 33 at both ends.
bool IsBlankFilterText(const QString &text)
{
    for (const QChar c : text)
        if (c.unicode() >= 33)
            return false;
    return true;
}
} // namespace

// Decodes the selected video stream and feeds its pictures through the video graph into the
// picture queue. An error raised here ends this thread only.
class TAVVideoThread final : public platform::PlayerThread {
public:
    explicit TAVVideoThread(TAVPlayer *Player) : FPlayer(Player) {}
    ~TAVVideoThread() override
    {
        Terminate();
        WaitFor();
    }

protected:
    void Execute() override;

private:
    TAVPlayer *const FPlayer;
};

void TAVVideoThread::Execute()
{
    TAVPlayer *const p = FPlayer;
    // Messages of this thread go to its player from its first call to its last; the entry is
    // made and removed here, on the thread itself, so it never outlives the thread.
    struct Registration {
        TAVPlayer *player;
        explicit Registration(TAVPlayer *player) : player(player)
        {
            LoggerMap()->Add(std::this_thread::get_id(), player);
        }
        ~Registration() { LoggerMap()->Remove(std::this_thread::get_id()); }
    } registration(p);
    // Stopping for good marks the end for every serial (see TFrameQueueEndOnStop).
    TFrameQueueEndOnStop endMark(p->pictq.get(), p->FAbortRequest);

    FrameHolder holder{AV.av_frame_alloc()};
    AVFrame *const frame = holder.frame;
    if (!frame)
        return;
    int last_w = 0;
    int last_h = 0;
    int last_format = -2; // no picture has this format: the first one builds the graph
    AVRational frame_rate = AV.av_guess_frame_rate(p->FIc, p->FVideoStream, nullptr);

    for (;;) {
        if (p->FAbortRequest || Terminated())
            break;
        AVFilterContext *filt_in = p->filt_src;
        AVFilterContext *filt_out = p->filt_out;
        int ret = p->GetVideoFrame(frame);
        if (ret < 0)
            break;
        if (ret == 0) {
            // Drained after the end-of-file marker: every picture of the serial is queued.
            if (const int ended = p->viddec->input_ended())
                p->pictq->push_end(ended);
            continue;
        }

        if (last_w != frame->width || last_h != frame->height || last_format != frame->format) {
            p->ConfigureVideoFilters(frame);
            filt_in = p->filt_src;
            filt_out = p->filt_out;
            last_w = frame->width;
            last_h = frame->height;
            last_format = frame->format;
            frame_rate = AV.av_buffersink_get_frame_rate(filt_out);
        }
        frame->sample_aspect_ratio = AV.av_guess_sample_aspect_ratio(p->FIc, p->FVideoStream, frame);

        if (p->FVideoFiltersChanged) {
            p->FlushPictureQueue();
            p->ConfigureVideoFilters(frame);
            filt_in = p->filt_src;
            filt_out = p->filt_out;
            p->FVideoFiltersChanged = false;
        }

        ret = AV.av_buffersrc_add_frame(filt_in, frame);
        if (ret < 0)
            break;
        while (ret >= 0) {
            p->frame_last_returned_time = p->Now();
            ret = AV.av_buffersink_get_frame_flags(filt_out, frame, 0);
            if (ret < 0) {
                if (ret == AVERROR_EOF)
                    p->viddec->finished = p->viddec->pkt_serial.load();
                ret = 0;
                break;
            }
            double filterDelay = p->Now() - p->frame_last_returned_time;
            if (std::fabs(filterDelay) > 1.0)
                filterDelay = 0.0;
            p->frame_last_filter_delay = filterDelay;

            const AVRational tb = AV.av_buffersink_get_time_base(filt_out);
            const double duration =
                (frame_rate.num && frame_rate.den) ? av_q2d(AVRational{frame_rate.den, frame_rate.num}) : 0.0;
            const double pts = frame->pts == AV_NOPTS_VALUE ? NAN : double(frame->pts) * av_q2d(tb);
            ret = p->QueuePicture(frame, pts, duration, frame->pkt_pos, p->viddec->pkt_serial);
            AV.av_frame_unref(frame);
            if (p->FVideoQ->Serial() != p->viddec->pkt_serial)
                break;
        }
        if (ret < 0)
            break;
    }
}

bool TAVPlayer::OpenVideoComponent()
{
    FVideoStreamChanged = false;
    const int streamNumber = CurrentVideoStream();
    if (!FIc || streamNumber < 0 || streamNumber >= int(FIc->nb_streams))
        return false;
    AVStream *const st = FIc->streams[streamNumber];
    FVideoStream = st;

    // With HardwareAccelerated the decoder gets the hardware decoding hooks; the formats it
    // offers to their choice decide whether a device can serve it. A context whose open failed is
    // not opened again: the decoder is simply not available.
    AVCodecContext *ctx = nullptr;
    try {
        ctx = OpenStreamDecoder(st, codec_opts, DecoderThreads(), FThreadCount, nullptr,
                                [this](AVCodecContext *c) {
                                    if (FHardwareAccelerated)
                                        InstallHWDecodeHooks(c, &FInputStream, FHWDecodeDevices);
                                });
    } catch (...) {
        ReleaseHWDecodeHooks(&FInputStream);
        throw;
    }
    if (!ctx) {
        ReleaseHWDecodeHooks(&FInputStream);
        return false;
    }

    FVideoCodecCtx = ctx;
    st->discard = AVDISCARD_DEFAULT;
    viddec = std::make_unique<TDecoder>(this, ctx, FVideoQ.get(), continue_read_thread.get());
    viddec->start(std::make_unique<TAVVideoThread>(this));
    queue_attachments_req = true;
    return true;
}

int TAVPlayer::GetVideoFrame(AVFrame *frame)
{
    const int got = viddec->decode_frame(frame, nullptr);
    if (got < 0)
        return -1;
    if (got == 0)
        return 0;

    if (FInputStream.hwaccel_retrieve_data && frame->format == FInputStream.hwaccel_pix_fmt) {
        const int r = FInputStream.hwaccel_retrieve_data(FVideoCodecCtx, frame);
        if (r < 0) {
            // Before the first picture the software decoder can still take over; later the
            // pictures would jump, and the video ends here.
            if (HWDecodePicturesStarted(&FInputStream))
                throw std::runtime_error("init hardware acceleration failed");
            FallBackToSoftwareDecoding(frame, r);
            return 0;
        }
    }
    FInputStream.hwaccel_retrieved_pix_fmt = frame->format;

    AVStream *const st = FVideoStream;
    const double dpts = frame->pts == AV_NOPTS_VALUE ? NAN : av_q2d(st->time_base) * double(frame->pts);

    // Early drop: a picture already late against the master clock is not worth converting.
    if (FFrameDrop && frame->pts != AV_NOPTS_VALUE) {
        const double diff = dpts - get_master_clock();
        if (!std::isnan(diff) && std::fabs(diff) < AV_NOSYNC_THRESHOLD
            && diff - frame_last_filter_delay < 0 && viddec->pkt_serial == vidclk.serial
            && FVideoQ->NbPackets() != 0) {
            AV.av_frame_unref(frame);
            return 0;
        }
    }
    return 1;
}

void TAVPlayer::FallBackToSoftwareDecoding(AVFrame *frame, int error)
{
    AVStream *const st = FVideoStream;
    AV.av_log(nullptr, AV_LOG_WARNING, "Hardware decoding failed (%s); decoding in software\n",
              av_error_text(error).c_str());
    const int64_t pts = frame->pts;
    AV.av_frame_unref(frame);
    AVCodecContext *software = OpenStreamDecoder(st, codec_opts, DecoderThreads(), FThreadCount);
    if (!software)
        throw std::runtime_error("init hardware acceleration failed");
    AVCodecContext *hardware = viddec->avctx;
    if (FInputStream.hwaccel_uninit)
        FInputStream.hwaccel_uninit(hardware);
    viddec->avctx = software;
    FVideoCodecCtx = software;
    // Other threads may still hold the old context for a moment (VideoWidth): it is freed with
    // the component.
    AV.avcodec_free_context(&FRetiredVideoCodecCtx);
    FRetiredVideoCodecCtx = hardware;
    // The packets the hardware decoder took are gone: the input is read again from the key
    // picture at or before this picture (a negative offset: the seek may land before it).
    if (pts != AV_NOPTS_VALUE)
        RequestSeek(AV.av_rescale_q(pts, st->time_base, AV_TIME_BASE_Q), -3);
}

void TAVPlayer::ConfigureVideoFilters(AVFrame *frame)
{
    FreeVideoFilterGraph();
    AVStream *const st = FVideoStream;
    const AVRational fr = AV.av_guess_frame_rate(FIc, st, nullptr);
    video_graph = AV.avfilter_graph_alloc();
    if (!video_graph)
        throw std::runtime_error("Can not create filter");
    video_graph->scale_sws_opts = AV.av_strdup("");

    const int sourceFormat =
        FInputStream.hwaccel_retrieve_data ? FInputStream.hwaccel_retrieved_pix_fmt : frame->format;

    int w = frame->width;
    int h = frame->height;
    if (w > MaxPictureWidth) {
        w = MaxPictureWidth - 16;
        h = h * w / frame->width;
    }
    w = AlignedWidth(w);

    // The source takes the pictures at their decoded size; a picture that must be narrowed or
    // brought to the aligned width is scaled by the first filter of the chain, before any
    // rotation (a rotation filter given pictures of another size than it was set up for reads
    // beyond the picture's lines).
    const bool resize = w != frame->width || h != frame->height;
    const AVRational sar = st->codecpar->sample_aspect_ratio;
    std::string args = "video_size=" + std::to_string(frame->width) + "x" + std::to_string(frame->height)
        + ":pix_fmt=" + std::to_string(sourceFormat) + ":time_base=" + std::to_string(st->time_base.num)
        + "/" + std::to_string(st->time_base.den) + ":pixel_aspect=" + std::to_string(sar.num) + "/"
        + std::to_string(std::max(sar.den, 1));
    if (fr.num && fr.den)
        args += ":frame_rate=" + std::to_string(fr.num) + "/" + std::to_string(fr.den);

    AVFilterContext *source = nullptr;
    if (AV.avfilter_graph_create_filter(&source, AV.avfilter_get_by_name("buffer"), "player_buffer",
                                        args.c_str(), nullptr, video_graph)
        < 0)
        throw std::runtime_error("Can not create filter");
    filt_src = source;
    AVFilterContext *sink = nullptr;
    if (AV.avfilter_graph_create_filter(&sink, AV.avfilter_get_by_name("buffersink"), "player_buffersink",
                                        nullptr, nullptr, video_graph)
        < 0)
        throw std::runtime_error("Can not create buffersink filter");
    filt_out = sink;
    if (av_opt_set_int_list(sink, QStringLiteral("pix_fmts"), FRGBMode ? RGBPixelFormats : YUVPixelFormats,
                            sizeof(int), uint64_t(-1), AV_OPT_SEARCH_CHILDREN)
        < 0)
        throw std::runtime_error("Can not create pix format filter");

    // Autorotation from the stream's display matrix; each filter goes in front of the last one.
    AVFilterContext *last = sink;
    auto insert = [&](const char *name, const char *arg) {
        if (AVFilterContext *f = InsertFilter(QString::fromLatin1(name), arg, last))
            last = f; // a filter FFmpeg refuses is left out rather than linked half-way
    };
    const double theta = get_rotation(st);
    if (std::fabs(theta - 90) < 1.0) {
        insert("transpose", "clock");
    } else if (std::fabs(theta - 180) < 1.0) {
        insert("hflip", nullptr);
        insert("vflip", nullptr);
    } else if (std::fabs(theta - 270) < 1.0) {
        insert("transpose", "cclock");
    } else if (std::fabs(theta) > 1.0) {
        const std::string arg = QString::number(theta, 'f', 2).toStdString() + "*PI/180";
        insert("rotate", arg.c_str());
    }

    AVFilterContext *chainStart = source;
    if (resize) {
        AVFilterContext *scale = nullptr;
        const std::string size = "w=" + std::to_string(w) + ":h=" + std::to_string(h);
        if (AV.avfilter_graph_create_filter(&scale, AV.avfilter_get_by_name("scale"), "player_scale",
                                            size.c_str(), nullptr, video_graph)
                < 0
            || AV.avfilter_link(source, 0, scale, 0) < 0)
            throw std::runtime_error("Can not create filter");
        chainStart = scale;
    }
    ConfigureFilterGraph(video_graph, VideoFilters(), chainStart, last);

    // Publish the output size for the other threads before anyone is told about it.
    FVideoGraphWidth = AV.av_buffersink_get_w(sink);
    FVideoGraphHeight = AV.av_buffersink_get_h(sink);
    platform::Synchronize(this, [this] { NotifyVideoSize(); });
}

int TAVPlayer::ConfigureFilterGraph(AVFilterGraph *graph, const QString &filtergraph, AVFilterContext *source,
                                    AVFilterContext *sink)
{
    const unsigned nb_filters = graph->nb_filters;
    InOutHolder io;
    if (!IsBlankFilterText(filtergraph)) {
        io.outputs = AV.avfilter_inout_alloc();
        io.inputs = AV.avfilter_inout_alloc();
        if (!io.outputs || !io.inputs)
            throw std::runtime_error("Parse Graph Failed with Filter " + filtergraph.toStdString());
        io.outputs->name = AV.av_strdup("in");
        io.outputs->filter_ctx = source;
        io.outputs->pad_idx = 0;
        io.outputs->next = nullptr;
        io.inputs->name = AV.av_strdup("out");
        io.inputs->filter_ctx = sink;
        io.inputs->pad_idx = 0;
        io.inputs->next = nullptr;
        const QByteArray text = filtergraph.toUtf8();
        if (AV.avfilter_graph_parse_ptr(graph, text.constData(), &io.inputs, &io.outputs, nullptr) < 0)
            throw std::runtime_error("Parse Graph Failed with Filter " + filtergraph.toStdString());
    } else {
        if (AV.avfilter_link(source, 0, sink, 0) < 0)
            throw std::runtime_error("line filter failed");
    }
    // The filters the parse created go first, so that the graph is configured in chain order.
    for (unsigned i = 0; i < graph->nb_filters - nb_filters; ++i)
        std::swap(graph->filters[i], graph->filters[i + nb_filters]);
    const int ret = AV.avfilter_graph_config(graph, nullptr);
    if (ret < 0)
        throw std::runtime_error("config graph failed");
    return ret;
}

AVFilterContext *TAVPlayer::InsertFilter(const QString &name, const char *arg, AVFilterContext *last)
{
    const QByteArray filterName = name.toLatin1();
    const QByteArray instanceName = "player_" + filterName;
    AVFilterContext *filt = nullptr;
    if (AV.avfilter_graph_create_filter(&filt, AV.avfilter_get_by_name(filterName.constData()),
                                        instanceName.constData(), arg, nullptr, video_graph)
        < 0)
        return nullptr;
    if (AV.avfilter_link(filt, 0, last, 0) < 0)
        return nullptr;
    return filt;
}

int TAVPlayer::av_opt_set_int_list(void *obj, const QString &name, const void *list, int elemSize, uint64_t term,
                                   int flags)
{
    const unsigned count = AV.av_int_list_length_for_size(unsigned(elemSize), list, term);
    if (double(count) > 2147483647.0 / elemSize)
        return AVERROR(EINVAL);
    return AV.av_opt_set_bin(obj, name.toLatin1().constData(), static_cast<const uint8_t *>(list),
                             int(count) * elemSize, flags);
}

int TAVPlayer::QueuePicture(AVFrame *src, double pts, double duration, int64_t pos, int serial)
{
    TVideoFrame *vp = pictq->peek_writable();
    if (!vp)
        return -1;
    FSar = src->sample_aspect_ratio;
    const int w = AlignedWidth(VideoWidth());
    const int h = VideoHeight();
    if (vp->width != w || vp->height != h) {
        vp->width = w;
        vp->height = h;
    }
    // The slot's picture from its last round is no longer needed (it was drawn, or dropped).
    AV.av_frame_free(&vp->bmp);
    vp->bmp = AV.av_frame_clone(src);
    vp->pts = pts;
    vp->duration = duration;
    vp->pos = pos;
    vp->serial = serial;
    vp->generation = FPictGeneration;
    pictq->push();
    return 0;
}

void TAVPlayer::FreeVideoFilterGraph()
{
    if (video_graph)
        AV.avfilter_graph_free(&video_graph);
    filt_out = nullptr;
    filt_src = nullptr;
    FVideoGraphWidth = 0;
    FVideoGraphHeight = 0;
}

void TAVPlayer::FlushPictureQueue()
{
    // The pictures already queued belong to the old filter chain. The refresh thread owns the
    // reading end of the queue, so the flush is carried out there: a new generation makes every
    // older picture stale, to be dropped unshown, and restarts the frame timer.
    ++FPictGeneration;
}

} // namespace avplayer
