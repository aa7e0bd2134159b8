// Packet queue: serials, size accounting, abort, the end-of-file marker, blocking get.
#include "player/AVPacketQue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

using namespace avplayer;

namespace {

// The end-of-file marker's data points at this text with size 0; the tests check that the text
// still reads "EOF" after the queue has handled the marker.
const char kEof[] = "EOF";

class PacketQueueTest : public ::testing::Test {
protected:
    // Loads the AV function table once for the suite, before any AV. call is made.
    static void SetUpTestSuite() { LoadAVLib(); }

    // The marker is rebuilt for each test with data at kEof, size 0 and no buffer, so the queue
    // can only copy its pointer.
    void SetUp() override
    {
        eof = AVPacket{};
        eof.data = reinterpret_cast<uint8_t *>(const_cast<char *>(kEof));
        eof.size = 0;
    }

    // A packet owning `size` bytes, its first byte set to tag.
    static AVPacket *makePacket(int size, uint8_t tag = 0)
    {
        // av_new_packet gives the packet its own buffer of size bytes; the tag in the first byte
        // lets a test tell packets apart after a get.
        AVPacket *p = AV.av_packet_alloc();
        EXPECT_EQ(AV.av_new_packet(p, size), 0);
        if (size > 0)
            p->data[0] = tag;
        return p;
    }

    AVPacket eof{};
};

// Holds an output packet for one scope: allocated on construction and freed with av_packet_free on
// destruction.
struct Packet {
    AVPacket *p;
    Packet() : p(AV.av_packet_alloc()) {}
    ~Packet() { AV.av_packet_free(&p); }
};

} // namespace

// Each case drives a fresh queue and checks what the queue reports.
struct QueueCase {
    const char *name;
    // run receives the queue and the marker the queue was built with.
    std::function<void(TAVPacketQueue &q, AVPacket *eof)> run;
};

TEST_F(PacketQueueTest, Table)
{
    // Size() counts each entry's payload plus 16 bytes: 1000 + 24 + 2 × 16 = 1056, taking the
    // 1000-byte packet leaves 24 + 16 = 40, and two size-0 marker entries give 32. Start and each
    // Flush raise the serial by one, and a get reports the serial a packet was put under. Get
    // gives 1 for a packet and -1 when none can be had.
    const QueueCase cases[] = {
        {"a new queue refuses puts and keeps size 0",
         [](TAVPacketQueue &q, AVPacket *) {
             AVPacket *p = makePacket(100);
             // Before Start the put is refused, yet the packet's data is still taken from the
             // caller.
             EXPECT_EQ(q.Put(p), -1);
             EXPECT_EQ(q.Size(), 0);
             EXPECT_EQ(q.NbPackets(), 0);
             EXPECT_EQ(p->data, nullptr) << "the refused packet was moved and freed";
             EXPECT_EQ(q.Serial(), 0);
             AV.av_packet_free(&p);
         }},
        {"after start serial 1 and puts succeed",
         [](TAVPacketQueue &q, AVPacket *) {
             q.Start();
             EXPECT_EQ(q.Serial(), 1);
             AVPacket *p = makePacket(10);
             EXPECT_EQ(q.Put(p), 0);
             EXPECT_EQ(p->data, nullptr) << "caller's packet blank after a put";
             EXPECT_EQ(q.NbPackets(), 1);
             AV.av_packet_free(&p);
         }},
        {"size accounting 1000 + 24 gives 1056, then 40 after one get",
         [](TAVPacketQueue &q, AVPacket *) {
             q.Start();
             AVPacket *a = makePacket(1000, 'A');
             AVPacket *b = makePacket(24, 'B');
             ASSERT_EQ(q.Put(a), 0);
             ASSERT_EQ(q.Put(b), 0);
             EXPECT_EQ(q.NbPackets(), 2);
             EXPECT_EQ(q.Size(), 1056);
             Packet out;
             int serial = -1;
             ASSERT_EQ(q.Get(out.p, 0, &serial), 1);
             EXPECT_EQ(out.p->size, 1000);
             EXPECT_EQ(out.p->data[0], 'A');
             EXPECT_EQ(serial, 1);
             EXPECT_EQ(q.Size(), 40);
             EXPECT_EQ(q.NbPackets(), 1);
             AV.av_packet_free(&a);
             AV.av_packet_free(&b);
         }},
        {"non-blocking get on an empty running queue gives -1 and leaves pkt untouched",
         [](TAVPacketQueue &q, AVPacket *) {
             q.Start();
             Packet out;
             out.p->stream_index = 7;
             int serial = 42;
             EXPECT_EQ(q.Get(out.p, 0, &serial), -1);
             EXPECT_EQ(out.p->stream_index, 7);
             EXPECT_EQ(serial, 42);
         }},
        {"flush at serial 5 with three packets: all dropped, serial 6, later puts carry 6",
         [](TAVPacketQueue &q, AVPacket *) {
             // Start gives serial 1, the four flushes bring it to 5, and the flush below makes it
             // 6.
             q.Start();
             for (int i = 0; i < 4; ++i)
                 q.Flush(); // serial 1 -> 5
             ASSERT_EQ(q.Serial(), 5);
             for (int i = 0; i < 3; ++i) {
                 AVPacket *p = makePacket(8);
                 ASSERT_EQ(q.Put(p), 0);
                 AV.av_packet_free(&p);
             }
             q.Flush();
             EXPECT_EQ(q.NbPackets(), 0);
             EXPECT_EQ(q.Size(), 0);
             EXPECT_EQ(q.Serial(), 6);
             EXPECT_FALSE(q.AbortRequest()) << "flush leaves the abort flag";
             AVPacket *p = makePacket(8);
             ASSERT_EQ(q.Put(p), 0);
             Packet out;
             int serial = 0;
             ASSERT_EQ(q.Get(out.p, 0, &serial), 1);
             EXPECT_EQ(serial, 6);
             AV.av_packet_free(&p);
         }},
        {"the marker put twice: both entries share its data pointer, the marker stays intact",
         [](TAVPacketQueue &q, AVPacket *eof) {
             // The same marker can be queued twice, and each entry only points at its text.
             q.Start();
             uint8_t *const text = eof->data;
             ASSERT_EQ(q.Put(eof), 0);
             ASSERT_EQ(q.Put(eof), 0);
             EXPECT_EQ(eof->data, text);
             EXPECT_EQ(q.Size(), 32) << "two entries of size 0";
             for (int i = 0; i < 2; ++i) {
                 Packet out;
                 ASSERT_EQ(q.Get(out.p, 0, nullptr), 1);
                 EXPECT_EQ(out.p->data, text);
                 EXPECT_EQ(out.p->size, 0);
                 EXPECT_EQ(out.p->buf, nullptr) << "a shallow copy owns no buffer";
                 AV.av_packet_unref(out.p); // the consumer's unref leaves the text alone
             }
             EXPECT_EQ(eof->data, text);
             EXPECT_STREQ(reinterpret_cast<const char *>(eof->data), "EOF");
         }},
        {"a marker still queued is dropped by flush without touching the marker",
         [](TAVPacketQueue &q, AVPacket *eof) {
             q.Start();
             uint8_t *const text = eof->data;
             ASSERT_EQ(q.Put(eof), 0);
             q.Flush();
             EXPECT_EQ(eof->data, text);
             EXPECT_STREQ(reinterpret_cast<const char *>(eof->data), "EOF");
         }},
        {"put_nullpacket queues a packet without data for stream 1",
         [](TAVPacketQueue &q, AVPacket *) {
             q.Start();
             Packet in;
             // The entry comes back with no data, size 0 and the stream index given here.
             ASSERT_EQ(q.put_nullpacket(in.p, 1), 0);
             Packet out;
             ASSERT_EQ(q.Get(out.p, 0, nullptr), 1);
             EXPECT_EQ(out.p->data, nullptr);
             EXPECT_EQ(out.p->size, 0);
             EXPECT_EQ(out.p->stream_index, 1);
         }},
        {"abort refuses puts and gets; start runs again with a new serial, entries kept",
         [](TAVPacketQueue &q, AVPacket *) {
             q.Start();
             AVPacket *p = makePacket(5);
             ASSERT_EQ(q.Put(p), 0);
             // The queued packet stays through the abort; a get with block 1 then returns -1
             // instead of waiting.
             q.Abort();
             Packet out;
             EXPECT_EQ(q.Get(out.p, 1, nullptr), -1);
             AVPacket *r = makePacket(5);
             EXPECT_EQ(q.Put(r), -1);
             // After the abort, Start runs the queue again with the next serial, and the packet
             // put before the abort is still there.
             q.Start();
             EXPECT_EQ(q.Serial(), 2);
             EXPECT_EQ(q.Get(out.p, 0, nullptr), 1);
             AV.av_packet_free(&p);
             AV.av_packet_free(&r);
         }},
        {"destroying a queue with packets frees them (checked under the leak checker)",
         [](TAVPacketQueue &q, AVPacket *) {
             q.Start();
             for (int i = 0; i < 5; ++i) {
                 AVPacket *p = makePacket(4096);
                 ASSERT_EQ(q.Put(p), 0);
                 AV.av_packet_free(&p);
             }
             EXPECT_EQ(q.NbPackets(), 5);
         }},
    };
    for (const QueueCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A new queue for each case, built around the test's marker; it is destroyed at the end of
        // each pass, which the last case relies on to free its five 4096-byte packets.
        TAVPacketQueue q(&eof);
        c.run(q, &eof);
    }
}

TEST_F(PacketQueueTest, AllocationFailureNeverEmptiesTheMarker)
{
    TAVPacketQueue q(&eof);
    q.Start();
    const auto realAlloc = AV.av_packet_alloc;
    // Swapping the table's alloc pointer makes the queue's own allocation inside Put fail; it is
    // restored right after each put, before any other allocation.
    AV.av_packet_alloc = []() -> AVPacket * { return nullptr; };
    uint8_t *const text = eof.data;
    const int r = q.Put(&eof);
    AVPacket *ordinary = nullptr;
    AV.av_packet_alloc = realAlloc;
    EXPECT_EQ(r, -1);
    // On that failure the marker keeps its data pointer, while the ordinary packet below is
    // emptied and nothing is queued.
    EXPECT_EQ(eof.data, text) << "the marker's data pointer must survive a failed put";

    // An ordinary packet is emptied on the same failure.
    ordinary = makePacket(64);
    AV.av_packet_alloc = []() -> AVPacket * { return nullptr; };
    const int r2 = q.Put(ordinary);
    AV.av_packet_alloc = realAlloc;
    EXPECT_EQ(r2, -1);
    EXPECT_EQ(ordinary->data, nullptr);
    EXPECT_EQ(q.NbPackets(), 0);
    AV.av_packet_free(&ordinary);
}

TEST_F(PacketQueueTest, BlockedGetReturnsWithinASecondOfAbort)
{
    TAVPacketQueue q(&eof);
    q.Start();
    std::promise<void> started;
    auto result = std::async(std::launch::async, [&] {
        Packet out;
        // started is signalled just before Get; the 50 ms sleep below lets the thread enter the
        // wait, and a result still not ready then shows that Get blocks.
        started.set_value();
        return q.Get(out.p, 1, nullptr);
    });
    started.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(result.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "a get on an empty queue blocks";
    const auto t0 = std::chrono::steady_clock::now();
    // The abort must wake the blocked Get, which then returns -1 within a second.
    q.Abort();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    EXPECT_EQ(result.get(), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

TEST_F(PacketQueueTest, BoundedGetTellsATimeOutFromAPacketAndFromAnAbort)
{
    using namespace std::chrono_literals;
    TAVPacketQueue q(&eof);
    q.Start();
    Packet out;
    int serial = 0;
    // Empty: 0 after about the time asked for, pkt untouched.
    const auto t0 = std::chrono::steady_clock::now();
    // GetWithin returns 0 when the time runs out with nothing queued, 1 for a packet and -1 once
    // the queue is aborted; on a timeout the data pointer stays null.
    EXPECT_EQ(q.GetWithin(out.p, 30ms, &serial), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
    EXPECT_EQ(out.p->data, nullptr);
    // A packet put while it waits is taken at once, with its serial.
    std::thread producer([&] {
        std::this_thread::sleep_for(50ms);
        AVPacket *p = makePacket(24, 7);
        EXPECT_EQ(q.Put(p), 0);
        AV.av_packet_free(&p);
    });
    const auto t1 = std::chrono::steady_clock::now();
    // The producer puts after 50 ms, so this get must return well before its 5 s limit, carrying
    // serial 1 from Start.
    EXPECT_EQ(q.GetWithin(out.p, 5s, &serial), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t1, 2s);
    producer.join();
    ASSERT_EQ(out.p->size, 24);
    EXPECT_EQ(out.p->data[0], 7);
    EXPECT_EQ(serial, 1);
    EXPECT_EQ(q.Size(), 0);
    AV.av_packet_unref(out.p);
    // An abort while it waits, and every later call: -1.
    std::thread aborter([&] {
        std::this_thread::sleep_for(50ms);
        q.Abort();
    });
    const auto t2 = std::chrono::steady_clock::now();
    EXPECT_EQ(q.GetWithin(out.p, 5s, &serial), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - t2, 2s);
    aborter.join();
    // After the abort, even a zero wait returns -1 rather than 0.
    EXPECT_EQ(q.GetWithin(out.p, 0ms, nullptr), -1);
}

// One producer and one consumer thread: 2000 packets, each carrying its index, must come out in
// the order they were put and with the serial from Start.
TEST_F(PacketQueueTest, ProducerAndConsumerKeepOrderAndSerials)
{
    TAVPacketQueue q(&eof);
    q.Start();
    constexpr int kCount = 2000;
    std::thread producer([&] {
        for (int i = 0; i < kCount; ++i) {
            AVPacket *p = makePacket(4);
            // The index is copied as raw int bytes into the 4-byte payload and read back the same
            // way below.
            std::memcpy(p->data, &i, sizeof(i));
            ASSERT_EQ(q.Put(p), 0);
            AV.av_packet_free(&p);
        }
    });
    int expected = 0;
    Packet out;
    while (expected < kCount) {
        int serial = 0;
        // With block 1 the consumer waits whenever it gets ahead of the producer.
        ASSERT_EQ(q.Get(out.p, 1, &serial), 1);
        int got = -1;
        std::memcpy(&got, out.p->data, sizeof(got));
        EXPECT_EQ(got, expected);
        EXPECT_EQ(serial, 1);
        // Unref releases the buffer before out.p is filled by the next Get.
        AV.av_packet_unref(out.p);
        ++expected;
    }
    producer.join();
    // Every entry has been taken, so the size, overhead included, is back to 0.
    EXPECT_EQ(q.Size(), 0);
}
