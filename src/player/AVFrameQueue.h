#pragma once
// Bounded rings of decoded frames (one writer thread, one reader thread) and the per-stream
// decode loop.
//
//   TFrameQueue pictq(&videoQ, 4, 1);          // 4 slots, keeps the frame last shown
//   TVideoFrame *vp = pictq.peek_writable();   // writer: waits for a free slot, nullptr on abort
//   ...fill vp...; pictq.push();
//   TVideoFrame *next = pictq.peek_readable(true); // reader; then pictq.next() once shown
//
//   TDecoder dec(player, avctx, &videoQ, &continueRead);
//   dec.decode_frame(frame, nullptr);          // 1 frame, 0 drained for this serial, -1 aborted
#include "player/AVLib.h"
#include "player/AVPacketQue.h"

#include <atomic>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace platform {
class PlayerThread;
}

namespace avplayer {

class TAVPlayer;

// Condition the decoders signal when their packet queue runs dry (wakes the read thread).
struct TConditionVariableCS {
    std::mutex mutex;
    std::condition_variable cond;
    void Signal() { cond.notify_one(); }
};

// One slot of a frame queue.
struct TVideoFrame {
    AVFrame *frame = nullptr;         // allocated with the queue, unreferenced on release
    AVSubtitle sub{};                 // subtitle queue only; freed on release
    int serial = 0;
    double pts = 0;                   // seconds; NaN without a time stamp
    double duration = 0;              // seconds
    int64_t pos = 0;                  // byte position of the packet in the input
    AVFrame *bmp = nullptr;           // RGB picture for the views; not freed on release
    int width = 0;
    int height = 0;
    int generation = 0;               // picture queue: FPictGeneration when queued
};

class TFrameQueue {
public:
    static constexpr int MaxSlots = 16;
    static constexpr int AllSerials = INT_MAX;

    TFrameQueue(TAVPacketQueue *Apktq, int Amax_size, int Akeep_last);
    ~TFrameQueue();
    TFrameQueue(const TFrameQueue &) = delete;
    TFrameQueue &operator=(const TFrameQueue &) = delete;

    // Releases what a slot holds (not bmp).
    void unref_item(TVideoFrame *vp);
    // Wakes a waiter.
    void signal();
    // Reader side, no lock: the next frame to show, the one after it, the one last shown.
    TVideoFrame *peek();
    TVideoFrame *peek_next();
    TVideoFrame *peek_last();
    // Writer: waits for a free slot; nullptr when the packet queue is aborted.
    TVideoFrame *peek_writable();
    // Reader: the next frame to show, waiting for one when block; nullptr when there is none
    // (block false) or the packet queue is aborted.
    TVideoFrame *peek_readable(bool block);
    // Writer: publishes the slot filled after peek_writable.
    void push();
    // Reader: marks the next frame shown (keep last), or releases the oldest.
    void next();
    // Releases the frames still to be shown (with keep last the newest stays as the one shown).
    void flush();
    // Frames not yet shown.
    int nb_remaining() const;
    // pos of the frame last shown when it belongs to the current serial, else -1.
    int64_t last_pos();
    // Writer: no frame of `serial` follows the ones pushed so far (its input has ended and the
    // codec is drained); AllSerials when the writer has stopped for good.
    void push_end(int serial);
    // Writer: a new writer starts; an end mark for all serials no longer holds.
    void clear_end();
    // Reader: the end of `serial` has been marked and every frame pushed before the mark has
    // been taken off the queue.
    bool ended(int serial) const;

    TVideoFrame *slot(int i) { return &queue[i]; }
    TAVPacketQueue *packetQueue() const { return pktq; }

    TVideoFrame queue[MaxSlots];
    std::atomic<int> rindex{0};       // reader: slot of the oldest frame
    std::atomic<int> windex{0};       // writer: slot filled next
    std::atomic<int> size{0};         // frames in the queue, the kept one included
    int max_size = 0;                 // usable slots, at most MaxSlots
    int keep_last = 0;
    std::atomic<int> rindex_shown{0}; // 1 once the frame at rindex has been shown (keep last)
    std::mutex mutex;                 // around changes of size and the waits
    std::condition_variable cond;     // a frame was pushed or released, or signal()
    TAVPacketQueue *pktq = nullptr;   // its AbortRequest ends every wait
    std::atomic<int> end_serial{0};   // serial whose end the writer marked, 0 for none
};

// Held by a decoding thread for its whole run: the queue's end mark is cleared when the thread
// starts and set for every serial when it stops for good (an error, a refused filter text), so
// the end of playback does not wait for frames that never come. A close (closing) or a stream
// switch (the packet queue aborted) ends the thread on purpose and marks nothing.
class TFrameQueueEndOnStop {
public:
    TFrameQueueEndOnStop(TFrameQueue *frames, const std::atomic<bool> &closing)
        : FFrames(frames), FClosing(closing)
    {
        FFrames->clear_end();
    }
    ~TFrameQueueEndOnStop()
    {
        if (!FClosing && !FFrames->packetQueue()->AbortRequest())
            FFrames->push_end(TFrameQueue::AllSerials);
    }
    TFrameQueueEndOnStop(const TFrameQueueEndOnStop &) = delete;
    TFrameQueueEndOnStop &operator=(const TFrameQueueEndOnStop &) = delete;

private:
    TFrameQueue *const FFrames;
    const std::atomic<bool> &FClosing;
};

class TDecoder {
public:
    TDecoder(TAVPlayer *APlayer, AVCodecContext *Aavctx, TAVPacketQueue *Aqueue,
             TConditionVariableCS *Aempty_queue_cond);
    ~TDecoder();
    TDecoder(const TDecoder &) = delete;
    TDecoder &operator=(const TDecoder &) = delete;

    // 1 with a new frame (or, for subtitles, sub); 0 when the codec is drained for the current
    // serial; -1 when the packet queue is aborted.
    int decode_frame(AVFrame *frame, AVSubtitle *sub);
    // The serial whose input has ended: its end-of-file marker was taken and the codec then
    // drained of every frame it held; 0 while not. Called on the decoder thread.
    int input_ended() const;
    // Keeps the decoder thread (created suspended) and starts the packet queue.
    void start(std::unique_ptr<platform::PlayerThread> AThread);
    // Ends the decoder thread (a thread never started is cancelled, not waited for) and empties
    // the packet queue. The caller has aborted the packet queue before.
    void abort(TFrameQueue *fq);
    // The thread handed over by start, or nullptr.
    platform::PlayerThread *Thread() const { return FThread.get(); }

    TAVPlayer *FPlayer = nullptr;
    AVPacket *pkt = nullptr;             // the packet being decoded; owned
    TAVPacketQueue *queue = nullptr;
    AVCodecContext *avctx = nullptr;     // owned from creation on
    std::atomic<int> pkt_serial{-1};     // serial of the last packet taken
    std::atomic<int> finished{0};        // serial drained by the codec, 0 while not drained
    int eof_serial = 0;                  // serial whose end-of-file marker was taken, 0 for none
    int packet_pending = 0;              // pkt was refused for now and must be sent again
    TConditionVariableCS *empty_queue_cond = nullptr;
    int64_t start_pts = AV_NOPTS_VALUE;
    AVRational start_pts_tb{0, 1};
    int64_t next_pts = 0;
    AVRational next_pts_tb{0, 1};

private:
    std::unique_ptr<platform::PlayerThread> FThread;
};

} // namespace avplayer
