// Frame queues and the per-stream decode loop.
#include "player/AVFrameQueue.h"

#include "player/AVPlayer.h"
#include "platform/PlayerThread.h"

#include <algorithm>

namespace avplayer {

// ---- TFrameQueue ----

TFrameQueue::TFrameQueue(TAVPacketQueue *Apktq, int Amax_size, int Akeep_last)
    : max_size(std::clamp(Amax_size, 0, MaxSlots)), keep_last(Akeep_last), pktq(Apktq)
{
    for (int i = 0; i < max_size; ++i)
        queue[i].frame = AV.av_frame_alloc();
}

TFrameQueue::~TFrameQueue()
{
    for (int i = 0; i < max_size; ++i) {
        unref_item(&queue[i]);
        AV.av_frame_free(&queue[i].frame);
    }
}

void TFrameQueue::unref_item(TVideoFrame *vp)
{
    if (vp->frame)
        AV.av_frame_unref(vp->frame);
    // A subtitle owns its rectangles: avsubtitle_free releases them all.
    AV.avsubtitle_free(&vp->sub);
}

void TFrameQueue::signal()
{
    std::lock_guard<std::mutex> lock(mutex);
    cond.notify_one();
}

TVideoFrame *TFrameQueue::peek()
{
    return &queue[(rindex + rindex_shown) % max_size];
}

TVideoFrame *TFrameQueue::peek_next()
{
    return &queue[(rindex + rindex_shown + 1) % max_size];
}

TVideoFrame *TFrameQueue::peek_last()
{
    return &queue[rindex];
}

TVideoFrame *TFrameQueue::peek_writable()
{
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (size >= max_size && !pktq->AbortRequest())
            cond.wait(lock);
    }
    if (pktq->AbortRequest())
        return nullptr;
    return &queue[windex];
}

TVideoFrame *TFrameQueue::peek_readable(bool block)
{
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (block) {
            while (size - rindex_shown <= 0 && !pktq->AbortRequest())
                cond.wait(lock);
        } else if (size - rindex_shown <= 0 && !pktq->AbortRequest()) {
            return nullptr;
        }
    }
    if (pktq->AbortRequest())
        return nullptr;
    return peek();
}

void TFrameQueue::push()
{
    int w = windex + 1;
    if (w == max_size)
        w = 0;
    windex = w;
    std::lock_guard<std::mutex> lock(mutex);
    ++size;
    cond.notify_one();
}

void TFrameQueue::next()
{
    if (keep_last && !rindex_shown) {
        rindex_shown = 1;
        return;
    }
    unref_item(&queue[rindex]);
    int r = rindex + 1;
    if (r == max_size)
        r = 0;
    rindex = r;
    std::lock_guard<std::mutex> lock(mutex);
    --size;
    cond.notify_one();
}

void TFrameQueue::flush()
{
    while (size - rindex_shown > 0 && !pktq->AbortRequest())
        next();
}

int TFrameQueue::nb_remaining() const
{
    return size - rindex_shown;
}

int64_t TFrameQueue::last_pos()
{
    TVideoFrame *fp = &queue[rindex];
    if (rindex_shown && fp->serial == pktq->Serial())
        return fp->pos;
    return -1;
}

void TFrameQueue::push_end(int serial)
{
    // Stored after the pushes it follows: a reader that sees the mark sees every frame before it.
    end_serial.store(serial, std::memory_order_release);
    signal();
}

void TFrameQueue::clear_end()
{
    end_serial.store(0, std::memory_order_release);
}

bool TFrameQueue::ended(int serial) const
{
    const int end = end_serial.load(std::memory_order_acquire);
    return (end == serial || end == AllSerials) && nb_remaining() == 0;
}

// ---- TDecoder ----

TDecoder::TDecoder(TAVPlayer *APlayer, AVCodecContext *Aavctx, TAVPacketQueue *Aqueue,
                   TConditionVariableCS *Aempty_queue_cond)
    : FPlayer(APlayer), pkt(AV.av_packet_alloc()), queue(Aqueue), avctx(Aavctx),
      empty_queue_cond(Aempty_queue_cond)
{
}

TDecoder::~TDecoder()
{
    if (FThread) {
        // A thread still here was never ended by abort: stop it before its decoder goes.
        FThread->Cancel();
        FThread->Terminate();
        FThread->WaitFor();
        FThread.reset();
    }
    AV.av_packet_free(&pkt);
    AV.avcodec_free_context(&avctx);
}

int TDecoder::input_ended() const
{
    const int drained = finished;
    return eof_serial != 0 && drained == eof_serial ? eof_serial : 0;
}

void TDecoder::start(std::unique_ptr<platform::PlayerThread> AThread)
{
    FThread = std::move(AThread);
    queue->Start();
}

void TDecoder::abort(TFrameQueue *fq)
{
    if (fq)
        fq->signal();
    if (FThread) {
        if (TLoggerMap *map = LoggerMap())
            map->Remove(FThread->ThreadID());
        // A thread created suspended and never started is cancelled; WaitFor then returns at once.
        FThread->Cancel();
        FThread->WaitFor();
        FThread.reset();
    }
    queue->Flush();
}

int TDecoder::decode_frame(AVFrame *frame, AVSubtitle *sub)
{
    int ret = AVERROR(EAGAIN);
    for (;;) {
        // 1. Receive what the codec has for the current serial.
        if (queue->Serial() == pkt_serial) {
            do {
                if (queue->AbortRequest())
                    return -1;
                switch (avctx->codec_type) {
                case AVMEDIA_TYPE_VIDEO:
                    ret = AV.avcodec_receive_frame(avctx, frame);
                    if (ret >= 0)
                        frame->pts = frame->best_effort_timestamp;
                    break;
                case AVMEDIA_TYPE_AUDIO:
                    ret = AV.avcodec_receive_frame(avctx, frame);
                    if (ret >= 0) {
                        const AVRational tb{1, frame->sample_rate};
                        if (frame->pts != AV_NOPTS_VALUE)
                            frame->pts = AV.av_rescale_q(frame->pts, avctx->pkt_timebase, tb);
                        else if (next_pts != AV_NOPTS_VALUE)
                            frame->pts = AV.av_rescale_q(next_pts, next_pts_tb, tb);
                        if (frame->pts != AV_NOPTS_VALUE) {
                            next_pts = frame->pts + frame->nb_samples;
                            next_pts_tb = tb;
                        }
                    }
                    break;
                default:
                    break; // subtitles: the decode step below sets ret
                }
                if (ret == AVERROR_EOF) {
                    finished = pkt_serial.load();
                    AV.avcodec_flush_buffers(avctx);
                    return 0;
                }
                if (ret >= 0)
                    return 1;
            } while (ret != AVERROR(EAGAIN));
        }

        // 2. Fetch a packet of the current serial.
        for (;;) {
            if (queue->NbPackets() == 0 && empty_queue_cond)
                empty_queue_cond->Signal();
            if (packet_pending) {
                packet_pending = 0;
            } else {
                const int old = pkt_serial;
                int serial = 0;
                if (queue->Get(pkt, 1, &serial) < 0)
                    return -1;
                pkt_serial = serial;
                if (serial != old) {
                    AV.avcodec_flush_buffers(avctx);
                    finished = 0;
                    eof_serial = 0;
                    next_pts = start_pts;
                    next_pts_tb = start_pts_tb;
                }
            }
            if (queue->Serial() == pkt_serial)
                break;
            AV.av_packet_unref(pkt); // from before a flush
        }

        // 3. The end-of-file marker: every earlier packet went to the codec. The codec is drained
        // now (it may hold pictures back for reordering or in its frame threads); once it has
        // given its last frame, input_ended() names this serial. The end of playback itself is
        // judged where the frames are presented.
        if (queue->EofPkt() && pkt->data == queue->EofPkt()->data &&
            (avctx->codec_type == AVMEDIA_TYPE_VIDEO || avctx->codec_type == AVMEDIA_TYPE_AUDIO)) {
            AV.av_packet_unref(pkt); // a copy without a buffer: the marker's text is not freed
            eof_serial = pkt_serial;
            // AVERROR_EOF here means the codec is draining already; the receive step ends it.
            AV.avcodec_send_packet(avctx, nullptr);
            continue;
        }

        // 4. Decode the packet.
        if (avctx->codec_type == AVMEDIA_TYPE_SUBTITLE) {
            int got = 0;
            const int r = AV.avcodec_decode_subtitle2(avctx, sub, &got, pkt);
            if (r < 0) {
                ret = AVERROR(EAGAIN);
            } else {
                if (got && !pkt->data)
                    packet_pending = 1; // drained one subtitle at a time
                ret = got ? 0 : (pkt->data ? AVERROR(EAGAIN) : AVERROR_EOF);
            }
            AV.av_packet_unref(pkt); // a null packet stays a null packet for the next send
        } else {
            if (AV.avcodec_send_packet(avctx, pkt) == AVERROR(EAGAIN))
                packet_pending = 1; // the codec must first give frames back
            else
                AV.av_packet_unref(pkt);
        }
    }
}

} // namespace avplayer
