// The "air" input played for real: a tone encoded here with libavcodec's ALAC encoder is fed
// packet by packet at real-time pace into the application's queue and played by the player
// through SDL_mixer into SDL's disk audio driver, whose file holds exactly what the device
// played. The sender then pauses without ending its input, and everything it sent must have been
// heard by then. Also: closing a player whose read waits on an empty queue.
#include "player/AVInput.h"
#include "player/AVPlayer.h"
#include "player/MixerDevice.h"
#include "player/extras/AirAudio.h"
#include "player/extras/ExtrasCommon.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "TestEnv.h"

using namespace avplayer;
using Clock = std::chrono::steady_clock;

namespace {

std::string gCapture; // the disk driver's output file

// Runs the main thread's events (the player's state timer, hand-overs) for about ms milliseconds.
void Pump(int ms)
{
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The disk driver must be chosen before SDL starts, i.e. before the first player exists.
class DiskAudio : public ::testing::Environment {
public:
    void SetUp() override
    {
        gCapture = testenv::makeDir("sound") + "/out.raw";
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", gCapture.c_str(), 1);
    }
};
::testing::Environment *const gDiskAudio = ::testing::AddGlobalTestEnvironment(new DiskAudio);

struct Frame {
    int16_t l, r;
    bool silent() const { return l == 0 && r == 0; }
};

size_t CaptureSize()
{
    std::ifstream in(gCapture, std::ios::binary | std::ios::ate);
    return in ? size_t(in.tellg()) : 0;
}

std::vector<Frame> ReadCapture(size_t fromByte)
{
    std::ifstream in(gCapture, std::ios::binary);
    in.seekg(0, std::ios::end);
    const size_t size = size_t(in.tellg());
    std::vector<Frame> out;
    if (size <= fromByte)
        return out;
    in.seekg(std::streamoff(fromByte));
    out.resize((size - fromByte) / sizeof(Frame));
    in.read(reinterpret_cast<char *>(out.data()), std::streamsize(out.size() * sizeof(Frame)));
    return out;
}

// The tone: a different wave on each side, kept away from zero so that silence the device
// plays can never be mistaken for it.
constexpr int kRate = 44100;
int16_t ToneLeft(size_t n)
{
    return int16_t(3000 + std::lround(2500.0 * std::sin(2.0 * M_PI * 440.0 * double(n) / kRate)));
}
int16_t ToneRight(size_t n)
{
    return int16_t(-3000 + std::lround(2000.0 * std::sin(2.0 * M_PI * 660.0 * double(n) / kRate)));
}

// What the mixer's panning at its "both sides" setting (127 of 255) makes of a sample; at
// volume 1.0 the player itself leaves the samples as they are.
int16_t Panned(int v)
{
    return int16_t(float(v) * (127.0f / 255.0f));
}

uint32_t BE32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

struct EncodedTone {
    std::vector<AVPacket *> packets;
    std::vector<uint8_t> cookie; // the encoder's own decoder configuration
    std::string formatLine;      // the sender's description of it
    int frameSize = 0;
    size_t samples = 0;
    ~EncodedTone()
    {
        for (AVPacket *&p : packets)
            AV.av_packet_free(&p);
    }
};

// Encodes about a second of the stereo 16-bit tone with libavcodec's ALAC encoder.
void EncodeTone(EncodedTone &out)
{
    const AVCodec *codec = AV.avcodec_find_encoder(AV_CODEC_ID_ALAC);
    ASSERT_NE(codec, nullptr);
    AVCodecContext *enc = AV.avcodec_alloc_context3(codec);
    ASSERT_NE(enc, nullptr);
    enc->sample_fmt = AV_SAMPLE_FMT_S16P;
    enc->sample_rate = kRate;
    enc->time_base = AVRational{1, kRate};
    AV.av_channel_layout_default(&enc->ch_layout, 2);
    ASSERT_EQ(AV.avcodec_open2(enc, codec, nullptr), 0);
    ASSERT_EQ(enc->extradata_size, 36);
    out.cookie.assign(enc->extradata, enc->extradata + 36);
    out.frameSize = enc->frame_size;
    ASSERT_GT(out.frameSize, 0);
    const uint8_t *c = enc->extradata;
    char line[160];
    std::snprintf(line, sizeof line, "96 %u 0 %u %u %u %u %u 255 %u %u %u", BE32(c + 12), c[17],
                  c[18], c[19], c[20], c[21], BE32(c + 24), BE32(c + 28), BE32(c + 32));
    out.formatLine = line;

    // Ten whole frames and, when the encoder takes one, a short last frame.
    const bool shortLast = codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME;
    out.samples = size_t(out.frameSize) * (shortLast ? 10 : 11) + (shortLast ? 1000 : 0);
    AVFrame *frame = AV.av_frame_alloc();
    AVPacket *pkt = AV.av_packet_alloc();
    auto drain = [&] {
        while (AV.avcodec_receive_packet(enc, pkt) == 0) {
            out.packets.push_back(AV.av_packet_alloc());
            AV.av_packet_move_ref(out.packets.back(), pkt);
        }
    };
    for (size_t at = 0; at < out.samples; at += size_t(out.frameSize)) {
        AV.av_frame_unref(frame);
        frame->nb_samples = int(std::min(out.samples - at, size_t(out.frameSize)));
        frame->format = AV_SAMPLE_FMT_S16P;
        frame->sample_rate = kRate;
        AV.av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout);
        frame->pts = int64_t(at);
        ASSERT_EQ(AV.av_frame_get_buffer(frame, 0), 0);
        auto *left = reinterpret_cast<int16_t *>(frame->data[0]);
        auto *right = reinterpret_cast<int16_t *>(frame->data[1]);
        for (int i = 0; i < frame->nb_samples; ++i) {
            left[i] = ToneLeft(at + size_t(i));
            right[i] = ToneRight(at + size_t(i));
        }
        ASSERT_EQ(AV.avcodec_send_frame(enc, frame), 0);
        drain();
    }
    AV.avcodec_send_frame(enc, nullptr);
    drain();
    AV.av_packet_free(&pkt);
    AV.av_frame_free(&frame);
    AV.avcodec_free_context(&enc);
}

// What one playback of the tone gave. Capture positions are frames counted from the open.
struct TonePlayed {
    std::vector<size_t> putAt;      // the capture's length when each packet was put
    std::vector<Frame> beforeAbort; // what the device played until the application's abort
    std::vector<Frame> sound;       // every sounding frame, in order, once the input ended
    size_t gaps = 0;                // silent frames the device played inside the tone
    bool finishedBeforeAbort = false;
    bool finished = false;
};

size_t SoundingFrames(const std::vector<Frame> &frames)
{
    return size_t(std::count_if(frames.begin(), frames.end(), [](const Frame &f) { return !f.silent(); }));
}

size_t TrailingSilence(const std::vector<Frame> &frames)
{
    size_t n = 0;
    while (n < frames.size() && frames[frames.size() - 1 - n].silent())
        ++n;
    return n;
}

// Plays the tone's packets through an "air" input: the application's receiving thread puts a
// few packets at once (a sender's lead), then one per frame's duration. Then the sender pauses
// without ending its input: it waits until the device has played every sample followed by half
// a second of silence (or, if that does not come, until the device has played two seconds past
// what it was given), and only then ends the input by aborting its queue. Returns once the end
// was reported and the whole tone has come out, followed by silence.
void PlayTone(const EncodedTone &tone, const QStringList &options, TonePlayed &out)
{
    TAVPacketQueue queue(nullptr);
    queue.Start();
    AirAudioInputData input(tone.formatLine, &queue);
    const size_t from = CaptureSize();

    TAVPlayer player;
    std::atomic<bool> finished{false};
    player.OnPlaybackFinished = [&](QObject *) { finished = true; };
    player.SetInputFormat("air");
    player.SetOptions(options);
    player.OpenMovie(QString::fromStdString(ObjectNumber(&input)), false, true);
    ASSERT_EQ(player.AudioStreamCount(), 1);
    ASSERT_EQ(ProcessMixer().Rate(), kRate);

    std::thread producer([&] {
        const auto frame = std::chrono::microseconds(int64_t(tone.frameSize) * 1000000 / kRate);
        const size_t lead = 3;
        const auto start = Clock::now();
        for (size_t k = 0; k < tone.packets.size(); ++k) {
            std::this_thread::sleep_until(start + frame * int64_t(k > lead ? k - lead : 0));
            AVPacket *p = AV.av_packet_alloc();
            AV.av_packet_ref(p, tone.packets[k]);
            out.putAt.push_back((CaptureSize() - from) / sizeof(Frame));
            EXPECT_EQ(queue.Put(p), 0);
            AV.av_packet_free(&p);
        }
        const size_t giveUpAt = out.putAt.back() + tone.samples + 2 * kRate;
        const auto wallLimit = Clock::now() + std::chrono::seconds(20);
        std::vector<Frame> got;
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            got = ReadCapture(from);
        } while (!(SoundingFrames(got) >= tone.samples && TrailingSilence(got) >= kRate / 2) &&
                 got.size() < giveUpAt && Clock::now() < wallLimit);
        out.finishedBeforeAbort = finished.load();
        out.beforeAbort = std::move(got);
        queue.Abort();
    });

    std::vector<Frame> got;
    const auto limit = Clock::now() + std::chrono::seconds(60);
    for (;;) {
        Pump(50);
        got = ReadCapture(from);
        if ((finished && SoundingFrames(got) >= tone.samples && TrailingSilence(got) > kRate / 10) ||
            Clock::now() > limit)
            break;
    }
    producer.join();
    player.CloseMovie();
    out.finished = finished;

    // The sound between the first and the last sounding frame, without the silence the device
    // plays whenever the stream runs late (the tone itself is never silent).
    size_t first = 0, last = got.size();
    while (first < last && got[first].silent())
        ++first;
    while (last > first && got[last - 1].silent())
        --last;
    for (size_t i = first; i < last; ++i) {
        if (got[i].silent())
            ++out.gaps;
        else
            out.sound.push_back(got[i]);
    }
}

// How much later than it could have been each packet was heard, in frames the device played:
// packet k can be heard in full at the earliest n_k frames after both its put and the end of
// the packet before it. SIZE_MAX for a packet not heard in full before the abort. lastAfterPut:
// how long after its put the last packet was heard in full.
std::vector<size_t> HeardLate(const EncodedTone &tone, const TonePlayed &p, size_t &lastAfterPut)
{
    std::vector<size_t> late;
    lastAfterPut = SIZE_MAX;
    size_t heard = 0, at = 0, end = 0, prevEnd = 0;
    for (size_t k = 0; k < tone.packets.size(); ++k) {
        const size_t n = std::min(size_t(tone.frameSize), tone.samples - size_t(tone.frameSize) * k);
        const size_t want = heard + n;
        for (; at < p.beforeAbort.size() && heard < want; ++at)
            if (!p.beforeAbort[at].silent() && ++heard == want)
                end = at + 1;
        if (heard < want) {
            late.push_back(SIZE_MAX);
            continue;
        }
        const size_t due = std::max(p.putAt[k], prevEnd) + n;
        late.push_back(end > due ? end - due : 0);
        lastAfterPut = end - p.putAt[k];
        prevEnd = end;
    }
    return late;
}

} // namespace

TEST(AirPlayback, EncodedToneFedAtRealTimePaceComesOutSampleForSample)
{
    LoadAVLib();
    EncodedTone tone;
    ASSERT_NO_FATAL_FAILURE(EncodeTone(tone));
    ASSERT_EQ(tone.packets.size(),
              (tone.samples + size_t(tone.frameSize) - 1) / size_t(tone.frameSize));
    {
        // The configuration built from the sender's line is the encoder's own, byte for byte.
        TAVPacketQueue queue(nullptr);
        AirAudioInputData input(tone.formatLine, &queue);
        const std::string movie = ObjectNumber(&input);
        std::unique_ptr<IAVInput> air = CreateInput(movie, "air");
        AVFormatContext *ic = AV.avformat_alloc_context();
        ASSERT_EQ(air->Open(&ic, movie.c_str(), nullptr, nullptr), 0);
        const AVCodecParameters *par = ic->streams[0]->codecpar;
        EXPECT_EQ(std::vector<uint8_t>(par->extradata, par->extradata + par->extradata_size),
                  tone.cookie);
        air->Close(&ic);
    }

    // Each packet is heard within 0.3 s of device time after it could first be heard, while
    // the sender is still open.
    constexpr size_t kMaxLate = kRate * 3 / 10;
    struct Case {
        const char *name;
        QStringList options;
        bool live; // every packet is heard promptly before the application ends its input
    };
    const Case cases[] = {
        {"the player's default options", {}, true},
        {"one decoder thread", {"threads=1"}, true},
        // Options that name a thread count still decide it: a frame-threaded decoder holds one
        // packet back per extra thread until the input ends.
        {"four decoder threads", {"threads=4"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TonePlayed p;
        ASSERT_NO_FATAL_FAILURE(PlayTone(tone, c.options, p));
        ASSERT_EQ(p.putAt.size(), tone.packets.size());
        size_t lastAfterPut = 0;
        const std::vector<size_t> late = HeardLate(tone, p, lastAfterPut);
        const size_t unheard = size_t(std::count(late.begin(), late.end(), SIZE_MAX));
        size_t worst = 0, worstAt = 0;
        for (size_t k = 0; k < late.size(); ++k)
            if (late[k] != SIZE_MAX && late[k] > worst)
                worst = late[k], worstAt = k;
        std::printf("%s: %zu samples in %zu packets; before the abort %zu heard, %zu packets not "
                    "heard, the latest heard %.0f ms after it could be (packet %zu), the last "
                    "packet %.0f ms after its put; %zu silent frames inside the tone\n",
                    c.name, tone.samples, tone.packets.size(), SoundingFrames(p.beforeAbort),
                    unheard, 1000.0 * double(worst) / kRate, worstAt,
                    unheard ? -1.0 : 1000.0 * double(lastAfterPut) / kRate, p.gaps);
        EXPECT_FALSE(p.finishedBeforeAbort) << "an empty queue is not the end of the input";
        EXPECT_TRUE(p.finished) << "the end was reported once the application aborted its queue";
        if (c.live) {
            EXPECT_EQ(unheard, 0u) << "packets held back while the sender pauses";
            EXPECT_LE(worst, kMaxLate) << "packet " << worstAt << " heard "
                                       << 1000.0 * double(worst) / kRate << " ms late";
            EXPECT_EQ(p.gaps, 0u) << "silence inside the sound";
        } else {
            EXPECT_GT(unheard, 0u) << "the named thread count was not used";
        }
        ASSERT_EQ(p.sound.size(), tone.samples) << "every sample of the tone, once";
        size_t bad = 0;
        for (size_t n = 0; n < p.sound.size(); ++n) {
            const int16_t wantL = Panned(ToneLeft(n)), wantR = Panned(ToneRight(n));
            if (p.sound[n].l != wantL || p.sound[n].r != wantR) {
                if (bad++ < 5)
                    ADD_FAILURE() << "sample " << n << ": " << p.sound[n].l << "," << p.sound[n].r
                                  << " instead of " << wantL << "," << wantR;
            }
        }
        EXPECT_EQ(bad, 0u);
    }
}

TEST(AirPlayback, ClosingWhileTheReadWaitsOnAnEmptyQueueReturnsWithinASecond)
{
    struct Case {
        const char *name;
        bool destroy; // close by destroying the player instead of CloseMovie
    };
    for (const Case c : {Case{"CloseMovie", false}, Case{"destroying the player", true}}) {
        SCOPED_TRACE(c.name);
        TAVPacketQueue queue(nullptr);
        queue.Start();
        AirAudioInputData input("96 352 0 16 40 10 14 2 255 0 0 44100", &queue);
        auto player = std::make_unique<TAVPlayer>();
        player->SetInputFormat("air");
        player->OpenMovie(QString::fromStdString(ObjectNumber(&input)), false, true);
        ASSERT_EQ(player->AudioStreamCount(), 1);
        Pump(300); // the read thread waits in the queue by now
        const auto t = Clock::now();
        if (c.destroy)
            player.reset();
        else
            player->CloseMovie();
        const auto took = Clock::now() - t;
        EXPECT_LT(took, std::chrono::seconds(1))
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        // The queue is still the application's, running as it left it.
        EXPECT_FALSE(queue.AbortRequest());
        AVPacket *p = AV.av_packet_alloc();
        AV.av_new_packet(p, 4);
        EXPECT_EQ(queue.Put(p), 0);
        AV.av_packet_free(&p);
        EXPECT_EQ(queue.NbPackets(), 1);
        player.reset();
    }
}
