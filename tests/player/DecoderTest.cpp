// decode_frame on real codecs: clips made by mediagen at test time, demuxed here, decoded through
// the packet queue as the player does.
#include "player/AVPlayer.h"
#include "platform/PlayerThread.h"

#include "TestEnv.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QStringList>

#include <algorithm>
#include <atomic>
#include <climits>
#include <chrono>
#include <future>
#include <string>
#include <vector>

using namespace avplayer;

#if defined(__SANITIZE_THREAD__)
// The clips are made by a child process that only executes mediagen; threads started here after
// that fork are fine.
extern "C" const char *__tsan_default_options()
{
    // Keeps sanitizer runs from stopping over the fork that QProcess makes to start the clip
    // generator while test threads exist.
    return "die_after_fork=0";
}
#endif

namespace {

// A player that counts end-of-playback reports (the decoders must make none).
class RecordingPlayer : public TAVPlayer {
public:
    // Counts the report, then hands it on to TAVPlayer so the base behaviour still runs.
    void SignalPlaybackFinished() override
    {
        ++reports;
        TAVPlayer::SignalPlaybackFinished();
    }
    // Atomic so that the test thread can read and reset it whichever thread makes a report.
    std::atomic<int> reports{0};
};

// Runs the generator with "--out <path>" followed by the caller's arguments, waiting up to 60 s.
// The EXPECTs let the path be returned even on failure; demux then fails on the missing or bad
// file.
std::string makeClip(const std::string &name, const QStringList &args)
{
    const std::string path = testenv::makeDir("clips") + "/" + name;
    QProcess gen;
    gen.start(QStringLiteral(ORVALEN_MEDIAGEN), QStringList{"--out", QString::fromStdString(path)} + args);
    EXPECT_TRUE(gen.waitForFinished(60000));
    EXPECT_EQ(gen.exitCode(), 0) << gen.readAllStandardError().toStdString();
    return path;
}

// Every packet of the first stream of one kind, with what a decoder needs.
struct Demuxed {
    // Owned here and freed in the destructor; each entry holds the data that put() references.
    std::vector<AVPacket *> packets;
    AVCodecParameters *par = nullptr;
    AVRational timeBase{0, 1};

    // Frees every kept packet, then the private parameter copy with its extradata.
    ~Demuxed()
    {
        for (AVPacket *p : packets)
            AV.av_packet_free(&p);
        avcodec_parameters_free_wrapper();
    }
    void avcodec_parameters_free_wrapper()
    {
        if (par) {
            AV.av_freep(&par->extradata);
            AV.av_freep(&par);
        }
    }
};

// Keeps the packets of the best stream of the given type, in file order, and a deep copy of that
// stream's parameters and time base. It uses ASSERTs, so callers wrap it in
// ASSERT_NO_FATAL_FAILURE.
void demux(const std::string &path, AVMediaType type, Demuxed &out)
{
    AVFormatContext *ic = nullptr;
    ASSERT_EQ(AV.avformat_open_input(&ic, path.c_str(), nullptr, nullptr), 0);
    ASSERT_GE(AV.avformat_find_stream_info(ic, nullptr), 0);
    const int index = AV.av_find_best_stream(ic, type, -1, -1, nullptr, 0);
    ASSERT_GE(index, 0);
    AVStream *st = ic->streams[index];
    out.timeBase = st->time_base;
    // A private copy of the parameters (the context goes before the decoder opens).
    out.par = static_cast<AVCodecParameters *>(AV.av_mallocz(sizeof(AVCodecParameters)));
    *out.par = *st->codecpar;
    // The struct copy still points at the stream's extradata, which the format context frees; it
    // is cleared before the private copy is made so the destructor never frees that buffer.
    out.par->extradata = nullptr;
    if (st->codecpar->extradata_size > 0) {
        out.par->extradata = static_cast<uint8_t *>(
            AV.av_mallocz(size_t(st->codecpar->extradata_size) + AV_INPUT_BUFFER_PADDING_SIZE));
        memcpy(out.par->extradata, st->codecpar->extradata, size_t(st->codecpar->extradata_size));
    }
    // Cleared first because av_channel_layout_copy releases whatever the destination holds, and
    // here that is the stream's own layout.
    out.par->ch_layout = AVChannelLayout{};
    AV.av_channel_layout_copy(&out.par->ch_layout, &st->codecpar->ch_layout);
    AVPacket *pkt = AV.av_packet_alloc();
    // A kept packet goes into the vector and a fresh one is allocated; a packet of another stream
    // is unreferenced, and its AVPacket is reused for the next read.
    while (AV.av_read_frame(ic, pkt) >= 0) {
        if (pkt->stream_index == index) {
            out.packets.push_back(pkt);
            pkt = AV.av_packet_alloc();
        } else {
            AV.av_packet_unref(pkt);
        }
    }
    AV.av_packet_free(&pkt);
    AV.avformat_close_input(&ic);
}

// Sets pkt_timebase so the decoder reads packet times in stream units, which the pts checks in the
// tests compare against.
AVCodecContext *openDecoder(const Demuxed &d)
{
    const AVCodec *codec = AV.avcodec_find_decoder(d.par->codec_id);
    EXPECT_NE(codec, nullptr);
    AVCodecContext *ctx = AV.avcodec_alloc_context3(codec);
    EXPECT_GE(AV.avcodec_parameters_to_context(ctx, d.par), 0);
    ctx->pkt_timebase = d.timeBase;
    EXPECT_EQ(AV.avcodec_open2(ctx, codec, nullptr), 0);
    return ctx;
}

// Queues a new reference, so the Demuxed packet keeps its data and can be queued again, as the
// seek step does with packets[0].
void put(TAVPacketQueue &q, AVPacket *src)
{
    AVPacket *p = AV.av_packet_alloc();
    ASSERT_EQ(AV.av_packet_ref(p, src), 0);
    ASSERT_EQ(q.Put(p), 0);
    AV.av_packet_free(&p);
}

void putNull(TAVPacketQueue &q, int streamIndex)
{
    AVPacket *p = AV.av_packet_alloc();
    ASSERT_EQ(q.put_nullpacket(p, streamIndex), 0);
    AV.av_packet_free(&p);
}

class DecoderTest : public ::testing::Test {
protected:
    // A fresh player and frame for each test, so report counts and frame contents never carry
    // over.
    void SetUp() override
    {
        player = std::make_unique<RecordingPlayer>();
        frame = AV.av_frame_alloc();
    }
    void TearDown() override
    {
        AV.av_frame_free(&frame);
        player.reset();
    }

    std::unique_ptr<RecordingPlayer> player;
    AVFrame *frame = nullptr;
    TConditionVariableCS emptyCond;
};

} // namespace

struct VideoCodecCase {
    const char *codec;
    const char *bframes;
};

TEST_F(DecoderTest, MarkerDrainsTheCodecAndEndsTheInputOfItsSerial)
{
    // h264 with two B-frames reorders and holds pictures back; mpeg4 with none does not, so
    // draining is checked both with and without held-back pictures.
    const VideoCodecCase cases[] = {{"h264", "2"}, {"mpeg4", "0"}};
    for (const VideoCodecCase &c : cases) {
        SCOPED_TRACE(c.codec);
        const std::string clip = makeClip(std::string("marker-") + c.codec + ".mp4",
                                          {"--video", c.codec, "--audio", "none", "--bframes", c.bframes,
                                           "--width", "64", "--height", "48", "--fps", "25", "--duration", "1"});
        Demuxed d;
        ASSERT_NO_FATAL_FAILURE(demux(clip, AVMEDIA_TYPE_VIDEO, d));
        // One second at 25 fps gives 25 packets.
        ASSERT_EQ(d.packets.size(), 25u);
        // The queue is given the player's own end marker, and that same packet is queued below.
        TAVPacketQueue q(player->EofPkt());
        player->reports = 0;
        TDecoder dec(player.get(), openDecoder(d), &q, &emptyCond);
        q.Start();
        for (AVPacket *p : d.packets)
            put(q, p);
        // The marker alone, no null packet behind it: the decoder drains the codec itself.
        ASSERT_EQ(q.Put(player->EofPkt()), 0);

        std::vector<int64_t> pts;
        int r;
        // decode_frame gives 1 for each picture and 0 once the codec is drained.
        while ((r = dec.decode_frame(frame, nullptr)) == 1) {
            pts.push_back(frame->pts);
            EXPECT_EQ(dec.input_ended(), 0) << "ended while pictures were still coming";
            AV.av_frame_unref(frame);
        }
        EXPECT_EQ(r, 0) << "drained after the marker";
        // finished equal to pkt_serial shows the codec was drained for the serial it was decoding.
        EXPECT_EQ(dec.finished, dec.pkt_serial);
        EXPECT_EQ(dec.input_ended(), q.Serial());
        EXPECT_EQ(q.NbPackets(), 0);
        EXPECT_EQ(player->reports, 0) << "the decoder does not report the end of playback itself";
        EXPECT_EQ(pts.size(), d.packets.size()) << "every real packet was decoded";
        // The shared marker's data must survive its trip through the queue and the decoder.
        EXPECT_STREQ(reinterpret_cast<const char *>(player->EofPkt()->data), "EOF");
        for (size_t i = 1; i < pts.size(); ++i)
            EXPECT_GT(pts[i], pts[i - 1]) << "pictures come out in display order";

        // Null packets that follow at the end of input drain again and keep the end.
        putNull(q, 0);
        // Nothing is left in the codec, so this drain yields no picture, only 0.
        EXPECT_EQ(dec.decode_frame(frame, nullptr), 0);
        EXPECT_EQ(dec.input_ended(), q.Serial());
        // Packets of a new serial (a seek) end nothing until their own marker.
        q.Flush();
        put(q, d.packets[0]);
        putNull(q, 0);
        // packets[0] is the first packet and a key frame, so it alone decodes to one picture
        // before the null packet drains.
        EXPECT_EQ(dec.decode_frame(frame, nullptr), 1);
        AV.av_frame_unref(frame);
        EXPECT_EQ(dec.decode_frame(frame, nullptr), 0);
        EXPECT_EQ(dec.input_ended(), 0) << "a drain without the marker is not the end of the input";
        // Aborting before dec goes out of scope leaves no decode_frame waiting on the queue.
        q.Abort();
    }
}

TEST_F(DecoderTest, FramesOfAStaleSerialAreDroppedAfterAFlush)
{
    const std::string clip =
        makeClip("serial.mp4", {"--video", "h264", "--audio", "none", "--bframes", "2", "--gop", "10",
                                "--width", "64", "--height", "48", "--fps", "25", "--duration", "1.2"});
    Demuxed d;
    ASSERT_NO_FATAL_FAILURE(demux(clip, AVMEDIA_TYPE_VIDEO, d));
    // 1.2 s at 25 fps gives 30 packets; with --gop 10 a second key frame is looked for from index
    // 10 on.
    ASSERT_EQ(d.packets.size(), 30u);
    TAVPacketQueue q(player->EofPkt());
    TDecoder dec(player.get(), openDecoder(d), &q, &emptyCond);
    q.Start();
    // The first group of pictures, without its end: the codec holds pictures back.
    for (int i = 0; i < 8; ++i)
        put(q, d.packets[size_t(i)]);
    // At least one picture comes out of the first 8 packets; with two B-frames the codec still
    // holds others when the flush comes.
    ASSERT_EQ(dec.decode_frame(frame, nullptr), 1);
    AV.av_frame_unref(frame);
    const int oldSerial = dec.pkt_serial;

    // A seek: flush, then the input from a later key frame on.
    q.Flush();
    ASSERT_GT(q.Serial(), oldSerial);
    size_t key = d.packets.size();
    for (size_t i = 10; i < d.packets.size(); ++i) {
        if (d.packets[i]->flags & AV_PKT_FLAG_KEY) {
            key = i;
            break;
        }
    }
    ASSERT_LT(key, d.packets.size()) << "the clip has a second key frame";
    // The new input's smallest pts is taken over all of its packets, because with B-frames decode
    // order is not display order.
    int64_t newStart = INT64_MAX;
    for (size_t i = key; i < d.packets.size(); ++i) {
        newStart = std::min(newStart, d.packets[i]->pts);
        put(q, d.packets[i]);
    }
    putNull(q, 0);
    int frames = 0;
    int r;
    while ((r = dec.decode_frame(frame, nullptr)) == 1) {
        // Any pts below newStart can only be a picture held from before the flush.
        EXPECT_GE(frame->pts, newStart) << "a picture from before the flush came out";
        ++frames;
        AV.av_frame_unref(frame);
    }
    EXPECT_EQ(r, 0);
    // One picture per packet put after the flush and none of the 8 earlier ones: if key is 10,
    // that is 20 pictures.
    EXPECT_EQ(frames, int(d.packets.size() - key));
    EXPECT_EQ(dec.pkt_serial, q.Serial());
    q.Abort();
}

TEST_F(DecoderTest, AudioPtsIsSynthesisedFromThePreviousFrame)
{
    const std::string clip = makeClip("tone.mov", {"--video", "none", "--audio", "pcm", "--rate", "48000",
                                                   "--channels", "1", "--duration", "0.5"});
    Demuxed d;
    ASSERT_NO_FATAL_FAILURE(demux(clip, AVMEDIA_TYPE_AUDIO, d));
    ASSERT_GE(d.packets.size(), 2u);
    // With a 1/48000 time base, one sample is one pts unit, so sample counts add directly to pts.
    ASSERT_EQ(d.timeBase.den, 48000);
    // Only the first packet keeps a time stamp: 1000 in units of 1/48000 s.
    d.packets[0]->pts = 1000;
    d.packets[0]->dts = 1000;
    for (size_t i = 1; i < d.packets.size(); ++i) {
        d.packets[i]->pts = AV_NOPTS_VALUE;
        d.packets[i]->dts = AV_NOPTS_VALUE;
    }
    TAVPacketQueue q(player->EofPkt());
    TDecoder dec(player.get(), openDecoder(d), &q, &emptyCond);
    q.Start();
    for (AVPacket *p : d.packets)
        put(q, p);
    putNull(q, 0);
    // Each frame's pts is the previous frame's pts plus its sample count: starting at 1000, a
    // frame of n samples makes the next one 1000 + n.
    int64_t expected = 1000;
    int frames = 0;
    while (dec.decode_frame(frame, nullptr) == 1) {
        EXPECT_EQ(frame->pts, expected) << "frame " << frames;
        expected += frame->nb_samples;
        ++frames;
        AV.av_frame_unref(frame);
    }
    // One frame per PCM packet.
    EXPECT_EQ(frames, int(d.packets.size()));
    // 0.5 s at 48000 Hz is 24000 samples.
    EXPECT_EQ(expected - 1000, 24000) << "half a second of samples";
    q.Abort();
}

TEST_F(DecoderTest, AbortedQueueEndsDecodeFrameAndANeverStartedThreadIsCancelled)
{
    TAVPacketQueue q(player->EofPkt());
    AVCodecContext *ctx = AV.avcodec_alloc_context3(AV.avcodec_find_decoder(AV_CODEC_ID_MPEG4));
    // No codec is passed, so the one given to avcodec_alloc_context3 is used.
    ASSERT_EQ(AV.avcodec_open2(ctx, nullptr, nullptr), 0);
    TDecoder dec(player.get(), ctx, &q, &emptyCond);
    std::atomic<bool> ran{false};
    // The body only records whether it ran; the checks at the end expect that it never does.
    dec.start(std::make_unique<platform::PlayerThread>([&](platform::PlayerThread &) { ran = true; }));
    EXPECT_FALSE(q.AbortRequest()) << "start starts the packet queue";

    // A blocked decode_frame returns -1 when the queue is aborted.
    auto decoding = std::async(std::launch::async, [&] { return dec.decode_frame(frame, nullptr); });
    ASSERT_EQ(decoding.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    q.Abort();
    ASSERT_EQ(decoding.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(decoding.get(), -1);

    // The thread was never started (an error came between creation and start): abort must not
    // wait for it.
    const int serial = q.Serial();
    // Run on another thread so that a hang shows up as a failed 2 s wait.
    auto aborting = std::async(std::launch::async, [&] { dec.abort(nullptr); });
    ASSERT_EQ(aborting.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_FALSE(ran);
    EXPECT_EQ(dec.Thread(), nullptr);
    EXPECT_EQ(q.Serial(), serial + 1) << "abort flushes the packet queue";
}
