// Subtitles: the subtitle component's open, its decoding thread filling the subtitle queue, the
// blend of bitmap subtitles into the shown picture and the OnSubtitle event for text subtitles.
#include "player/AVPlayer.h"
#include "player/OpenStreamDecoder.h"
#include "player/SubtitleBlend.h"
#include "platform/PlayerThread.h"

#include <stdexcept>
#include <string>

namespace avplayer {

// Decodes the subtitle packet queue into the subtitle queue.
class TAVSubtitleThread : public platform::PlayerThread {
public:
    explicit TAVSubtitleThread(TAVPlayer *Player) : FPlayer(Player) {}
    ~TAVSubtitleThread() override
    {
        Terminate();
        WaitFor();
    }

protected:
    void Execute() override;

private:
    TAVPlayer *FPlayer;
};

bool TAVPlayer::OpenSubtitleComponent()
{
    FSubtitleStreamChanged = false;
    if (FSubtitleStreamIndex == -1)
        return false;
    AVStream *st = FIc->streams[CurrentSubtitleStream()];
    FSubtitleStream = st;
    AVCodecContext *ctx = OpenStreamDecoder(st, codec_opts, DecoderThreads(), FThreadCount,
                                            &FSubtitleCodecCtx);
    if (!ctx)
        return false;
    st->discard = AVDISCARD_DEFAULT;

    subdec = std::make_unique<TDecoder>(this, ctx, FSubtitleQ.get(), continue_read_thread.get());
    auto thread = std::make_unique<TAVSubtitleThread>(this);
    FSubtitleThread = thread.get();
    // The thread enters itself into the log routing when it starts; the decoder's abort removes it.
    subdec->start(std::move(thread));
    return true;
}

void TAVSubtitleThread::Execute()
{
    TAVPlayer *p = FPlayer;
    if (TLoggerMap *map = LoggerMap())
        map->Add(std::this_thread::get_id(), p);
    for (;;) {
        TVideoFrame *sp = p->subpq->peek_writable();
        if (!sp)
            return;
        const int got = p->subdec->decode_frame(nullptr, &sp->sub);
        if (got < 0)
            return;
        if (got == 0)
            continue;
        sp->pts = sp->sub.pts != AV_NOPTS_VALUE ? double(sp->sub.pts) / double(AV_TIME_BASE) : 0.0;
        sp->serial = p->subdec->pkt_serial;
        p->subpq->push();
    }
}

void TAVPlayer::BlendSubtitleRect(TVideoFrame *vp, AVSubtitleRect *rect)
{
    AVFrame *bmp = vp ? vp->bmp : nullptr;
    if (!bmp || !rect)
        return;
    // Only the views' RGB layouts are addressed by the blend.
    if (bmp->format != AV_PIX_FMT_RGBA && bmp->format != AV_PIX_FMT_BGRA)
        return;
    // The picture may share its buffer with a frame the decoder still references.
    if (AV.av_frame_make_writable(bmp) < 0)
        return;
    BlendRectInto(bmp->data[0], bmp->linesize[0], bmp->width, bmp->height,
                  bmp->format == AV_PIX_FMT_BGRA, *rect);
}

void TAVPlayer::DoSubtitle(const QString &text, const QString &ass)
{
    if (OnSubtitle)
        OnSubtitle(this, text, ass);
}

void TAVPlayer::FlushSubtitleQueue()
{
    if (!subpq)
        return;
    // Each slot's subtitle is released by the queue with avsubtitle_free.
    while (subpq->nb_remaining() >= 1)
        subpq->next();
}

} // namespace avplayer
