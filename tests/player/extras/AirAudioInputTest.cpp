// The "air" input on its own: the stream and decoder configuration a format line gives, the
// errors a bad record or line gives at the player's open, and a read that waits in the
// application's queue.
#include "player/AVInput.h"
#include "player/AVPlayer.h"
#include "player/extras/AirAudio.h"
#include "player/extras/ExtrasCommon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace avplayer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

using Clock = std::chrono::steady_clock;

// One "air" input opened the way the player opens its inputs.
struct OpenedAir {
    // Owns the input made for the "air" format; the destructor closes it only when one was
    // created.
    std::unique_ptr<IAVInput> input;
    // Handed to Open and Close by address, so those calls may fill in or replace the context.
    AVFormatContext *ic = nullptr;
    // Starts at -1, so a case reads as failed unless Open actually returned; the tests assert 0
    // before using the context.
    int result = -1;

    // Opens the input the way the player does: create it for "air", allocate a context, set the
    // interrupt callback, then open. The default empty callback never interrupts.
    explicit OpenedAir(const std::string &movie, AVIOInterruptCB interrupt = {})
    {
        input = CreateInput(movie, "air");
        ic = AV.avformat_alloc_context();
        // Set before Open, so the read test's flag reaches the later ReadFrame.
        ic->interrupt_callback = interrupt;
        result = input->Open(&ic, movie.c_str(), nullptr, nullptr);
    }
    ~OpenedAir()
    {
        if (input)
            input->Close(&ic);
    }
    // Valid only after a successful open with at least one stream; callers assert nb_streams is 1
    // first.
    const AVCodecParameters &par() const { return *ic->streams[0]->codecpar; }
    // Copies extradata into a vector so the whole decoder configuration compares against the table
    // byte for byte.
    std::vector<uint8_t> cookie() const
    {
        return std::vector<uint8_t>(par().extradata, par().extradata + par().extradata_size);
    }
};

// Loads the library once for the suite, before any AV call in these tests.
class AirInput : public ::testing::Test {
protected:
    static void SetUpTestSuite() { LoadAVLib(); }
};

} // namespace

TEST_F(AirInput, FormatLineGivesOneAlacStreamAndItsDecoderConfiguration)
{
    struct Case {
        const char *line;
        int rate, channels, frameSize, bits;
        AVSampleFormat format;
        std::vector<uint8_t> cookie;
    };
    // Per these rows, the second number gives the frame size, the fourth the bits, the eighth the
    // channels and the twelfth the rate; 8 bits map to U8, 16 to S16, and 24 and 32 to S32.
    const Case cases[] = {
        // The usual line of a stereo sender.
        {"96 352 0 16 40 10 14 2 255 0 0 44100", 44100, 2, 352, 16, AV_SAMPLE_FMT_S16,
         {0x00, 0x00, 0x00, 0x24, 0x61, 0x6C, 0x61, 0x63, 0x00, 0x00, 0x00, 0x00,
          0x00, 0x00, 0x01, 0x60, 0x00, 0x10, 0x28, 0x0A, 0x0E, 0x02, 0x00, 0x00,
          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xAC, 0x44}},
        // 24 bits are decoded to signed 32-bit samples; byte fields keep the low 8 bits of
        // their number (296 -> 0x28); compatible version and maximum run are always 0.
        {" 96\t4096 7 24 296 10 14 6 255 8192 1000000 48000 ", 48000, 6, 4096, 24,
         AV_SAMPLE_FMT_S32,
         {0x00, 0x00, 0x00, 0x24, 0x61, 0x6C, 0x61, 0x63, 0x00, 0x00, 0x00, 0x00,
          0x00, 0x00, 0x10, 0x00, 0x00, 0x18, 0x28, 0x0A, 0x0E, 0x06, 0x00, 0x00,
          0x00, 0x00, 0x20, 0x00, 0x00, 0x0F, 0x42, 0x40, 0x00, 0x00, 0xBB, 0x80}},
        {"96 4096 0 32 40 10 14 1 255 0 0 96000", 96000, 1, 4096, 32, AV_SAMPLE_FMT_S32,
         {0x00, 0x00, 0x00, 0x24, 0x61, 0x6C, 0x61, 0x63, 0x00, 0x00, 0x00, 0x00,
          0x00, 0x00, 0x10, 0x00, 0x00, 0x20, 0x28, 0x0A, 0x0E, 0x01, 0x00, 0x00,
          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x77, 0x00}},
        {"96 352 0 8 40 10 14 2 255 0 0 22050", 22050, 2, 352, 8, AV_SAMPLE_FMT_U8,
         {0x00, 0x00, 0x00, 0x24, 0x61, 0x6C, 0x61, 0x63, 0x00, 0x00, 0x00, 0x00,
          0x00, 0x00, 0x01, 0x60, 0x00, 0x08, 0x28, 0x0A, 0x0E, 0x02, 0x00, 0x00,
          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x56, 0x22}},
    };
    // Each case gets its own queue and record; the record's ObjectNumber is the movie name by
    // which the input finds it.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // Never started, so AbortRequest stays true; the check below shows the open neither
        // started it nor queued anything.
        TAVPacketQueue queue(nullptr);
        AirAudioInputData data(c.line, &queue);
        // Declared after the record and queue, so it is destroyed and closed first while both
        // still exist.
        const OpenedAir air(ObjectNumber(&data));
        ASSERT_EQ(air.result, 0);
        ASSERT_EQ(air.ic->nb_streams, 1u);
        ASSERT_STREQ(air.ic->iformat->name, "air");
        EXPECT_TRUE(air.ic->iformat->flags & AVFMT_NOFILE);
        const AVStream *st = air.ic->streams[0];
        // Microsecond time base, the unit of the av_gettime stamps the read test compares pts
        // with.
        EXPECT_EQ(st->time_base.num, 1);
        EXPECT_EQ(st->time_base.den, 1000000);
        const AVCodecParameters &par = air.par();
        EXPECT_EQ(par.codec_type, AVMEDIA_TYPE_AUDIO);
        EXPECT_EQ(par.codec_id, AV_CODEC_ID_ALAC);
        EXPECT_EQ(par.sample_rate, c.rate);
        EXPECT_EQ(par.format, int(c.format));
        EXPECT_EQ(par.frame_size, c.frameSize);
        EXPECT_EQ(par.bits_per_raw_sample, c.bits);
        // FFmpeg 5.1's layout, the default one for the count.
        AVChannelLayout want{};
        // The expected layout is the default for the channel count; compare returns 0 only when
        // the two layouts match.
        AV.av_channel_layout_default(&want, c.channels);
        EXPECT_EQ(par.ch_layout.nb_channels, c.channels);
        EXPECT_EQ(AV.av_channel_layout_compare(&par.ch_layout, &want), 0);
        EXPECT_EQ(air.cookie(), c.cookie);
        // FFmpeg reads up to AV_INPUT_BUFFER_PADDING_SIZE bytes past the end: zeroes.
        for (int i = 0; i < AV_INPUT_BUFFER_PADDING_SIZE; ++i)
            ASSERT_EQ(par.extradata[par.extradata_size + i], 0) << "padding byte " << i;
        EXPECT_EQ(queue.NbPackets(), 0);
        EXPECT_TRUE(queue.AbortRequest()) << "the open leaves the application's queue alone";
    }
}

TEST_F(AirInput, BadRecordsAndFormatLinesFailThePlayersOpenWithAClearMessage)
{
    // One number short; adding the rate makes the valid twelve-number line.
    const std::string eleven = "96 352 0 16 40 10 14 2 255 0 0";
    const std::string good = eleven + " 44100";
    struct Case {
        const char *name;
        std::string line;     // the record's format line
        int movie;            // 0: the record's number, 1: a freed record's, 2: not a number
        bool queue;
        const char *reason;
    };
    const Case cases[] = {
        {"movie name not a number", good, 2, true, "needs the number of an AirAudioInputData"},
        {"number of a freed record", good, 1, true, "No AirAudioInputData has the number"},
        {"record without a queue", good, 0, false, "has no packet queue"},
        {"first number not 96", "97 352 0 16 40 10 14 2 255 0 0 44100", 0, true,
         "the first number must be 96"},
        {"eleven numbers", eleven, 0, true, "must hold twelve unsigned decimal numbers"},
        {"thirteen numbers", good + " 1", 0, true, "must hold twelve unsigned decimal numbers"},
        {"a negative number", "96 352 0 16 40 10 14 -2 255 0 0 44100", 0, true,
         "must hold twelve unsigned decimal numbers"},
        {"a number beyond 32 bits", "96 352 0 16 40 10 14 2 255 0 0 4294967296", 0, true,
         "must hold twelve unsigned decimal numbers"},
        {"text in the line", "96 352 0 16 40 10 14 2x 255 0 0 44100", 0, true,
         "must hold twelve unsigned decimal numbers"},
        {"empty line", "", 0, true, "must hold twelve unsigned decimal numbers"},
        {"sample rate 0", "96 352 0 16 40 10 14 2 255 0 0 0", 0, true, "the sample rate"},
        {"no channels", "96 352 0 16 40 10 14 0 255 0 0 44100", 0, true, "the channel count"},
        {"nine channels", "96 352 0 16 40 10 14 9 255 0 0 44100", 0, true, "the channel count"},
        {"20 bits per sample", "96 352 0 20 40 10 14 2 255 0 0 44100", 0, true,
         "the bits per sample"},
        {"no samples per frame", "96 0 0 16 40 10 14 2 255 0 0 44100", 0, true,
         "the samples per frame"},
    };
    // One player serves all cases; CloseMovie after each lets the next open start fresh.
    TAVPlayer player;
    // Forces the "air" input whatever the movie name looks like.
    player.SetInputFormat("air");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TAVPacketQueue queue(nullptr);
        // Started, so the final check can see whether the failed open aborted it.
        queue.Start();
        // Held by unique_ptr so the freed-record case can destroy it while keeping its number.
        auto data = std::make_unique<AirAudioInputData>(c.line, c.queue ? &queue : nullptr);
        std::string movie = ObjectNumber(data.get());
        // Case 1 keeps a number that names no record; case 2 prefixes the number so it no longer
        // reads as a record's number.
        if (c.movie == 1)
            data.reset(); // its number names nothing any more
        else if (c.movie == 2)
            movie = "0x" + movie;
        std::string message;
        // A failing open throws; with no throw the message stays empty and both expectations below
        // fail.
        try {
            player.OpenMovie(QString::fromStdString(movie), false, true);
        } catch (const std::exception &e) {
            message = e.what();
        }
        // Closed even after a failed open, so the reused player holds nothing from the last case.
        player.CloseMovie();
        EXPECT_THAT(message, StartsWith("Failed to open the file:Can not open file " + movie));
        EXPECT_THAT(message, HasSubstr(c.reason));
        EXPECT_FALSE(queue.AbortRequest()) << "the application's queue is not aborted";
    }
}

TEST_F(AirInput, ReadWaitingOnAnEmptyQueueEndsWithAPacketAnAbortOrTheInterrupt)
{
    std::atomic<bool> interrupt{false};
    // A captureless lambda, so it converts to the callback's function pointer; the opaque argument
    // is the flag's address and a true flag returns 1.
    const AVIOInterruptCB cb{[](void *flag) { return int(static_cast<std::atomic<bool> *>(flag)->load()); },
                             &interrupt};
    struct Case {
        const char *name;
        std::function<void(TAVPacketQueue &)> act; // done while the read waits
        int result;
    };
    const Case cases[] = {
        {"a packet comes",
         [](TAVPacketQueue &q) {
             // The packet carries its own pts, dts and stream index so the test can see the input
             // replace them with stream 0 and a wall-clock stamp.
             AVPacket *p = AV.av_packet_alloc();
             AV.av_new_packet(p, 5);
             std::memcpy(p->data, "ALAC!", 5);
             p->pts = 123; // the producer's own time is replaced
             p->dts = 7;
             p->stream_index = 3;
             EXPECT_EQ(q.Put(p), 0);
             // Freed right after Put; the read still returns the five bytes, as checked below.
             AV.av_packet_free(&p);
         },
         0},
        {"the application aborts its queue", [](TAVPacketQueue &q) { q.Abort(); }, AVERROR_EOF},
        {"the player interrupts", [&](TAVPacketQueue &) { interrupt = true; }, AVERROR_EXIT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, since the interrupt case leaves it set.
        interrupt = false;
        TAVPacketQueue queue(nullptr);
        queue.Start();
        AirAudioInputData data("96 352 0 16 40 10 14 2 255 0 0 44100", &queue);
        // Opened with the callback, and declared after the record so it closes before the record
        // goes away.
        OpenedAir air(ObjectNumber(&data), cb);
        ASSERT_EQ(air.result, 0);

        AVPacket *pkt = AV.av_packet_alloc();
        std::atomic<bool> done{false};
        // 1 matches none of the expected results, so a read that never stored one is caught.
        int result = 1;
        int64_t before = 0, after = 0;
        Clock::time_point returned;
        // av_gettime just before and after the read bounds the pts stamp it should give.
        std::thread reader([&] {
            before = AV.av_gettime();
            result = air.input->ReadFrame(air.ic, pkt);
            after = AV.av_gettime();
            returned = Clock::now();
            done = true;
        });
        // The pause lets the read reach its wait; done still false shows it blocks on the empty
        // queue.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_FALSE(done) << "the read waits while the queue is empty";
        // Taken just before acting, so the check below measures from the action to the read's
        // return.
        const Clock::time_point acted = Clock::now();
        c.act(queue);
        // Joined before result, pkt and the times are read, so the reader's writes are visible
        // here.
        reader.join();
        EXPECT_EQ(result, c.result);
        EXPECT_LT(returned - acted, std::chrono::milliseconds(500)) << "the read ends promptly";
        if (c.result == 0) {
            ASSERT_EQ(pkt->size, 5);
            EXPECT_EQ(std::memcmp(pkt->data, "ALAC!", 5), 0);
            EXPECT_EQ(pkt->stream_index, 0);
            EXPECT_GE(pkt->pts, before) << "stamped with the wall-clock time it left the queue";
            EXPECT_LE(pkt->pts, after);
            EXPECT_EQ(pkt->dts, pkt->pts);
        } else {
            // An aborted or interrupted read leaves the packet empty.
            EXPECT_EQ(pkt->size, 0);
        }
        // After an abort the end is lasting: a second read fails at once instead of waiting.
        if (c.result == AVERROR_EOF) {
            // Every later read ends at once as well.
            const auto t = Clock::now();
            EXPECT_EQ(air.input->ReadFrame(air.ic, pkt), AVERROR_EOF);
            EXPECT_LT(Clock::now() - t, std::chrono::milliseconds(100));
        }
        // An interrupt ends only the read: the queue is not aborted and still accepts a packet.
        if (c.result == AVERROR_EXIT) {
            EXPECT_FALSE(queue.AbortRequest()) << "the queue stays the application's to abort";
            AVPacket *p = AV.av_packet_alloc();
            AV.av_new_packet(p, 1);
            EXPECT_EQ(queue.Put(p), 0);
            AV.av_packet_free(&p);
        }
        // Freed once per case; every case, failed or not, ends here.
        AV.av_packet_free(&pkt);
    }
}
