// Frame queue: keep last, flush, the slot limit, a blocked writer released by abort, end marks.
#include "player/AVFrameQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace avplayer;

namespace {

class FrameQueueTest : public ::testing::Test {
protected:
    // Loads the AV library once for the whole suite, before any frame is allocated.
    static void SetUpTestSuite() { LoadAVLib(); }

    // Writes a frame whose pts identifies it.
    static void pushFrame(TFrameQueue &fq, double pts)
    {
        TVideoFrame *vp = fq.peek_writable();
        ASSERT_NE(vp, nullptr);
        vp->pts = pts;
        // Every frame gets serial 1, the serial the end-mark tests use.
        vp->serial = 1;
        // Give the slot's frame a buffer, so that releasing it is visible.
        vp->frame->format = AV_PIX_FMT_GRAY8;
        vp->frame->width = 4;
        vp->frame->height = 4;
        // With a buffer, data[0] is non-null until the slot is released, which is how the tests
        // see the release.
        ASSERT_EQ(AV.av_frame_get_buffer(vp->frame, 0), 0);
        fq.push();
    }

    // The frame queue waits and stops by this packet queue's abort state; no end-of-file marker is
    // needed here.
    TAVPacketQueue pq{nullptr};
};

} // namespace

TEST_F(FrameQueueTest, SlotsAreCappedAtSixteen)
{
    // Asking for 20 slots gives 16, and each of them has its frame allocated already.
    TFrameQueue fq(&pq, 20, 0);
    EXPECT_EQ(fq.max_size, 16);
    for (int i = 0; i < 16; ++i)
        EXPECT_NE(fq.slot(i)->frame, nullptr);
}

TEST_F(FrameQueueTest, KeepLastHoldsTheShownFrame)
{
    pq.Start();
    TFrameQueue fq(&pq, 4, 1);
    pushFrame(fq, 1.0); // A
    pushFrame(fq, 2.0); // B
    EXPECT_EQ(fq.nb_remaining(), 2);
    // With keep_last, the first next only marks A as shown; A stays in its slot with its buffer.
    fq.next(); // A shown, stays
    EXPECT_EQ(fq.peek_last()->pts, 1.0);
    EXPECT_EQ(fq.peek()->pts, 2.0);
    EXPECT_EQ(fq.nb_remaining(), 1);
    EXPECT_NE(fq.peek_last()->frame->data[0], nullptr) << "the kept frame is still whole";
    TVideoFrame *a = fq.peek_last();
    // The second next releases A's slot, and B becomes the kept, shown frame.
    fq.next(); // A released, B kept
    EXPECT_EQ(a->frame->data[0], nullptr) << "releasing a slot unreferences its frame";
    EXPECT_EQ(fq.peek_last()->pts, 2.0);
    EXPECT_EQ(fq.nb_remaining(), 0);
    // Non-blocking: when only the kept frame is left, the result is null and not a wait.
    EXPECT_EQ(fq.peek_readable(false), nullptr) << "only the shown frame is left";
    EXPECT_EQ(fq.last_pos(), fq.peek_last()->pos);
}

TEST_F(FrameQueueTest, FlushWithKeepLastLeavesTheNewestAsShown)
{
    pq.Start();
    TFrameQueue fq(&pq, 4, 1);
    pushFrame(fq, 1.0);
    fq.next(); // 1 shown
    pushFrame(fq, 2.0);
    pushFrame(fq, 3.0);
    ASSERT_EQ(fq.nb_remaining(), 2);
    // With keep_last, a flush drops the unshown frames but keeps the newest (3.0) as shown,
    // leaving a size of 1.
    fq.flush();
    EXPECT_EQ(fq.nb_remaining(), 0);
    EXPECT_EQ(fq.size, 1);
    EXPECT_EQ(fq.peek_last()->pts, 3.0);
}

TEST_F(FrameQueueTest, FlushWithoutKeepLastEmptiesTheQueue)
{
    pq.Start();
    TFrameQueue fq(&pq, 16, 0);
    for (int i = 0; i < 5; ++i)
        pushFrame(fq, i);
    fq.flush();
    EXPECT_EQ(fq.size, 0);
    EXPECT_EQ(fq.nb_remaining(), 0);
    EXPECT_EQ(fq.peek_readable(false), nullptr);
}

TEST_F(FrameQueueTest, BlockedWriterReturnsNullWhenThePacketQueueAborts)
{
    pq.Start();
    // Two slots, filled by the two pushes, so the next peek_writable has to wait.
    TFrameQueue fq(&pq, 2, 0);
    pushFrame(fq, 1.0);
    pushFrame(fq, 2.0);
    auto writer = std::async(std::launch::async, [&] { return fq.peek_writable(); });
    ASSERT_EQ(writer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "a full queue makes the writer wait";
    // Abort comes before signal, so the woken writer finds the queue aborted and returns null and
    // does not wait again.
    pq.Abort();
    fq.signal();
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(writer.get(), nullptr);
}

TEST_F(FrameQueueTest, ReaderAndWriterOnTwoThreadsSeeEveryFrameInOrder)
{
    pq.Start();
    // Three slots with keep_last make the writer wait on the reader again and again, so 300 frames
    // wrap around the ring many times.
    TFrameQueue fq(&pq, 3, 1);
    constexpr int kFrames = 300;
    std::thread writer([&] {
        for (int i = 0; i < kFrames; ++i) {
            TVideoFrame *vp = fq.peek_writable();
            ASSERT_NE(vp, nullptr);
            vp->pts = i;
            fq.push();
        }
    });
    for (int i = 0; i < kFrames; ++i) {
        // Blocking read; the frames must come out in the order they were pushed.
        TVideoFrame *vp = fq.peek_readable(true);
        ASSERT_NE(vp, nullptr);
        EXPECT_EQ(vp->pts, i);
        fq.next();
    }
    writer.join();
}

TEST_F(FrameQueueTest, EndMarkHoldsOnceEveryFrameBeforeItWasTaken)
{
    pq.Start();
    TFrameQueue fq(&pq, 4, 1);
    pushFrame(fq, 1.0);
    pushFrame(fq, 2.0);
    fq.push_end(1);
    EXPECT_FALSE(fq.ended(1)) << "two frames still to show";
    fq.next();
    EXPECT_FALSE(fq.ended(1)) << "one frame still to show";
    fq.next();
    // Both frames have been taken; the kept, shown frame does not hold the end back.
    EXPECT_TRUE(fq.ended(1)) << "the kept frame does not count";
    EXPECT_FALSE(fq.ended(2)) << "the mark of serial 1 does not end serial 2";
    // AllSerials marks an end for every serial, including ones not seen yet.
    fq.push_end(TFrameQueue::AllSerials);
    EXPECT_TRUE(fq.ended(2)) << "a writer that stopped for good ends every serial";
    fq.clear_end();
    EXPECT_FALSE(fq.ended(2)) << "a new writer starts without an end";
}

TEST_F(FrameQueueTest, AReaderThatSeesTheEndMarkHasTakenEveryFrame)
{
    pq.Start();
    TFrameQueue fq(&pq, 3, 1);
    constexpr int kRounds = 200;
    constexpr int kFrames = 5;
    // Each round is a serial: the writer queues its frames and marks its end; the reader polls
    // as the refresh thread does and must never see the end before the last frame. The next
    // serial starts once the reader is done (in the player, after a seek).
    std::atomic<int> done{0};
    std::thread writer([&] {
        for (int s = 1; s <= kRounds; ++s) {
            // The writer starts serial s only after the reader has finished serial s-1, so each
            // serial's frames and end mark follow the previous end.
            while (done < s - 1)
                std::this_thread::yield();
            for (int i = 0; i < kFrames; ++i) {
                TVideoFrame *vp = fq.peek_writable();
                ASSERT_NE(vp, nullptr);
                vp->serial = s;
                vp->pts = i;
                fq.push();
            }
            fq.push_end(s);
        }
    });
    for (int s = 1; s <= kRounds; ++s) {
        int taken = 0;
        // Polls without blocking, and takes frames until the end mark shows; an end seen too early
        // would leave taken below kFrames.
        while (!fq.ended(s)) {
            if (TVideoFrame *vp = fq.peek_readable(false)) {
                ASSERT_EQ(vp->serial, s);
                EXPECT_EQ(vp->pts, taken);
                ++taken;
                fq.next();
            } else {
                std::this_thread::yield();
            }
        }
        ASSERT_EQ(taken, kFrames) << "serial " << s << " ended early";
        // Lets the writer start the next serial.
        done = s;
    }
    writer.join();
}
