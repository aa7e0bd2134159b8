// Audio decoding: the audio component's open, its filter graph (signed 16-bit samples out) and
// the decoding thread that fills the sample queue for the mixer's callback.
#include "player/AVPlayer.h"
#include "player/OpenStreamDecoder.h"
#include "platform/PlayerThread.h"

#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace avplayer {

namespace {

int64_t MaskOf(const AVChannelLayout &l)
{
    return l.order == AV_CHANNEL_ORDER_NATIVE ? static_cast<int64_t>(l.u.mask) : 0;
}

// Frees an AVFrame when it goes out of scope.
struct FrameGuard {
    AVFrame *frame;
    ~FrameGuard() { AV.av_frame_free(&frame); }
};

} // namespace

// Decodes the audio packet queue into the sample queue, through the audio filter graph.
class TAVAudioThread : public platform::PlayerThread {
public:
    explicit TAVAudioThread(TAVPlayer *Player) : FPlayer(Player) {}
    ~TAVAudioThread() override
    {
        Terminate();
        WaitFor();
    }

protected:
    void Execute() override;

private:
    TAVPlayer *FPlayer;
};

bool cmp_audio_fmts(AVSampleFormat fmt1, int64_t channel_count1, AVSampleFormat fmt2,
                    int64_t channel_count2)
{
    // The planar and packed forms of one mono format count as the same.
    if (channel_count1 == 1 && channel_count2 == 1)
        return AV.av_get_packed_sample_fmt(fmt1) != AV.av_get_packed_sample_fmt(fmt2);
    return channel_count1 != channel_count2 || fmt1 != fmt2;
}

int64_t get_valid_channel_layout(int64_t channel_layout, int channels)
{
    if (channel_layout && std::popcount(static_cast<uint64_t>(channel_layout)) == channels)
        return channel_layout;
    return 0;
}

bool TAVPlayer::OpenAudioComponent()
{
    AVStream *st = FIc->streams[CurrentAudioStream()];
    FAudioStream = st;
    AVCodecContext *ctx =
        OpenStreamDecoder(st, codec_opts, DecoderThreads(), FThreadCount, &FAudioCodecCtx);
    if (!ctx)
        return false;
    // Until the decoder takes the context over, a failed open frees it here.
    auto dropContext = [&] {
        FAudioCodecCtx = nullptr;
        AV.avcodec_free_context(&ctx);
    };

    audio_filter_src.freq = ctx->sample_rate;
    audio_filter_src.channels = ctx->ch_layout.nb_channels;
    audio_filter_src.channel_layout =
        get_valid_channel_layout(MaskOf(ctx->ch_layout), ctx->ch_layout.nb_channels);
    audio_filter_src.fmt = ctx->sample_fmt;

    try {
        if (ConfigureAudioFilters(false) < 0) {
            FreeAudioFilterGraph();
            dropContext();
            return false;
        }
    } catch (...) {
        FreeAudioFilterGraph();
        dropContext();
        throw;
    }

    try {
        OpenAudioOutput();
    } catch (...) {
        // No sound: the caller drops the audio stream and plays on without it.
        try {
            CloseMixerChannel();
        } catch (...) {
        }
        FreeAudioFilterGraph();
        dropContext();
        return false;
    }

    auddec = std::make_unique<TDecoder>(this, ctx, FAudioQ.get(), continue_read_thread.get());
    const AVInputFormat *ifmt = FIc->iformat;
    // An input that makes its own context may have no input format record.
    if (ifmt && (ifmt->flags & (AVFMT_NOBINSEARCH | AVFMT_NOGENSEARCH | AVFMT_NO_BYTE_SEEK)) &&
        !ifmt->read_seek) {
        auddec->start_pts = st->start_time;
        auddec->start_pts_tb = st->time_base;
    }
    // The thread enters itself into the log routing when it starts (its id is known then);
    // the decoder's abort removes it.
    auddec->start(std::make_unique<TAVAudioThread>(this));
    FAudioStreamChanged = false;
    return true;
}

int TAVPlayer::ConfigureAudioFilters(bool force_output_format)
{
    FreeAudioFilterGraph();
    agraph = AV.avfilter_graph_alloc();
    if (!agraph)
        return AVERROR(ENOMEM);
    AV.av_opt_set(agraph, "aresample_swr_opts", "", 0);

    char args[256];
    int n = std::snprintf(args, sizeof args, "sample_rate=%d:sample_fmt=%s:channels=%d:time_base=%d/%d",
                          audio_filter_src.freq, AV.av_get_sample_fmt_name(audio_filter_src.fmt),
                          audio_filter_src.channels, 1, audio_filter_src.freq);
    if (audio_filter_src.channel_layout && n > 0 && size_t(n) < sizeof args)
        std::snprintf(args + n, sizeof args - size_t(n), ":channel_layout=0x%" PRIx64,
                      static_cast<uint64_t>(audio_filter_src.channel_layout));

    AVFilterContext *source = nullptr;
    AVFilterContext *sink = nullptr;
    if (AV.avfilter_graph_create_filter(&source, AV.avfilter_get_by_name("abuffer"), "player_abuffer",
                                        args, nullptr, agraph) < 0)
        throw std::runtime_error("Can not create filter");
    if (AV.avfilter_graph_create_filter(&sink, AV.avfilter_get_by_name("abuffersink"),
                                        "player_abuffersink", nullptr, nullptr, agraph) < 0)
        throw std::runtime_error("Can not create filter");

    static const int sample_fmts[] = {AV_SAMPLE_FMT_S16, -1};
    if (av_opt_set_int_list(sink, "sample_fmts", sample_fmts, sizeof(int), uint64_t(-1),
                            AV_OPT_SEARCH_CHILDREN) < 0)
        throw std::runtime_error("Can not create filter");
    if (AV.av_opt_set_int(sink, "all_channel_counts", 1, AV_OPT_SEARCH_CHILDREN) < 0)
        throw std::runtime_error("Can not create filter");

    if (force_output_format) {
        if (AV.av_opt_set_int(sink, "all_channel_counts", 0, AV_OPT_SEARCH_CHILDREN) < 0)
            throw std::runtime_error("Can not create filter");
        // The sink's layout list in FFmpeg 5.1's form: a text of layouts (or "<n>c" for a count).
        char layouts[64] = {0};
        if (audio_tgt.channel_layout) {
            AVChannelLayout l{};
            AV.av_channel_layout_from_mask(&l, uint64_t(audio_tgt.channel_layout));
            AV.av_channel_layout_describe(&l, layouts, sizeof layouts);
            AV.av_channel_layout_uninit(&l);
        } else {
            std::snprintf(layouts, sizeof layouts, "%dc", audio_tgt.channels);
        }
        if (AV.av_opt_set(sink, "ch_layouts", layouts, AV_OPT_SEARCH_CHILDREN) < 0)
            throw std::runtime_error("Can not create filter");
        const int sample_rates[] = {audio_tgt.freq, -1};
        if (av_opt_set_int_list(sink, "sample_rates", sample_rates, sizeof(int), uint64_t(-1),
                                AV_OPT_SEARCH_CHILDREN) < 0)
            throw std::runtime_error("Can not create filter");
    }

    const int result = ConfigureFilterGraph(agraph, AudioFilters(), source, sink);
    in_audio_filter = source;
    out_audio_filter = sink;
    return result;
}

void TAVPlayer::FreeAudioFilterGraph()
{
    if (agraph)
        AV.avfilter_graph_free(&agraph);
    out_audio_filter = nullptr;
    in_audio_filter = nullptr;
}

void TAVPlayer::FlushSampleQueue()
{
    if (!sampq)
        return;
    // Under the lock the audio callback tries for: it is not reading a frame meanwhile, and the
    // frame it was writing out (which the flush releases) is not used again.
    std::lock_guard<std::mutex> lock(FSampleLock);
    sampq->flush();
    FAudioBufSize = 0;
    audio_buf_index = 0;
}

void TAVAudioThread::Execute()
{
    TAVPlayer *p = FPlayer;
    if (TLoggerMap *map = LoggerMap())
        map->Add(std::this_thread::get_id(), p);
    FrameGuard guard{AV.av_frame_alloc()};
    AVFrame *frame = guard.frame;
    if (!frame)
        return;
    struct GraphGuard {
        TAVPlayer *p;
        ~GraphGuard() { p->FreeAudioFilterGraph(); }
    } graphGuard{p};
    TFrameQueueEndOnStop endMark(p->sampq.get(), p->FAbortRequest);

    int ret = 0;
    do {
        const int got = p->auddec->decode_frame(frame, nullptr);
        if (got < 0)
            break;
        if (!got) {
            // Drained after the end-of-file marker: every sample frame of the serial is queued.
            if (const int ended = p->auddec->input_ended())
                p->sampq->push_end(ended);
        } else {
            const int channels = frame->ch_layout.nb_channels;
            const auto format = static_cast<AVSampleFormat>(frame->format);
            const int64_t dec_channel_layout =
                get_valid_channel_layout(MaskOf(frame->ch_layout), channels);
            const bool reconfigure =
                cmp_audio_fmts(p->audio_filter_src.fmt, p->audio_filter_src.channels, format, channels) ||
                p->audio_filter_src.channel_layout != dec_channel_layout ||
                p->audio_filter_src.freq != frame->sample_rate || p->FAudioFiltersChanged;
            if (reconfigure) {
                if (p->FAudioFiltersChanged)
                    p->FlushSampleQueue();
                p->audio_filter_src.fmt = format;
                p->audio_filter_src.channels = channels;
                p->audio_filter_src.channel_layout = dec_channel_layout;
                p->audio_filter_src.freq = frame->sample_rate;
                p->FAudioFiltersChanged = false;
                ret = p->ConfigureAudioFilters(true);
                if (ret < 0)
                    break;
            }
            ret = AV.av_buffersrc_add_frame(p->in_audio_filter, frame);
            if (ret < 0)
                break;
            while ((ret = AV.av_buffersink_get_frame_flags(p->out_audio_filter, frame, 0)) >= 0) {
                const AVRational tb = AV.av_buffersink_get_time_base(p->out_audio_filter);
                TVideoFrame *af = p->sampq->peek_writable();
                if (!af)
                    return;
                af->pts = frame->pts == AV_NOPTS_VALUE ? NAN : double(frame->pts) * av_q2d(tb);
                af->pos = frame->pkt_pos;
                af->serial = p->auddec->pkt_serial;
                af->duration = double(frame->nb_samples) / double(frame->sample_rate);
                AV.av_frame_move_ref(af->frame, frame);
                p->sampq->push();
                if (p->FAudioQ->Serial() != p->auddec->pkt_serial)
                    break;
            }
            if (ret == AVERROR_EOF)
                p->auddec->finished = p->auddec->pkt_serial.load();
        }
    } while (ret >= 0 || ret == AVERROR(EAGAIN) || ret == AVERROR_EOF);
}

} // namespace avplayer
