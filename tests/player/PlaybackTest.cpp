// The player plays generated clips headless from start to end: the end is reported once on the
// main thread, the play range ends playback, seeks while paused show the target picture, audio
// stream switches are heard, and closing or destroying a playing player is clean.
#include "player/AVPlayer.h"
#include "player/AVView.h"

#include "PlaybackSupport.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace avplayer;
using playback::FrameNumber;
using playback::MakeClip;
using playback::RunEvents;
using playback::WaitUntil;

namespace {

constexpr int kFps = 25;

// Exposes what the tests check of the player's inner state.
class ProbePlayer : public TAVPlayer {
public:
    // Closed here, while it is still a ProbePlayer: its threads call its virtual methods.
    ~ProbePlayer() override { CloseMovie(); }
    using TAVPlayer::FAudioQ;
    using TAVPlayer::sampq;
    using TAVPlayer::FStep;
};

// A player with one view, counting end reports.
struct Rig {
    Rig()
    {
        player = std::make_unique<ProbePlayer>();
        view = std::make_unique<TAVView>();
        view->SetPlayer(player.get());
        // One decoding thread per codec: the codecs' own worker threads hand buffers over in
        // ways the thread checker cannot follow inside the uninstrumented libraries.
        player->SetOptions({"threads=1"});
        player->OnPlaybackFinished = [this](QObject *sender) {
            if (!playback::OnMainThread() || sender != player.get())
                ++offMainReports;
            ++finished;
            shownAtFinish = Shown();
            if (closeOnFinish)
                player->CloseMovie();
        };
    }
    ~Rig()
    {
        view.reset();
        player.reset();
    }
    int Shown() const { return FrameNumber(view->Bitmap()); }

    std::unique_ptr<ProbePlayer> player;
    std::unique_ptr<TAVView> view;
    int finished = 0;
    int offMainReports = 0;
    int shownAtFinish = -1;
    bool closeOnFinish = false;
};

struct EndCase {
    const char *what;
    QStringList args;
    double seconds;
    bool video;
};

TEST(Playback, EachKindOfClipEndsOnce)
{
    const EndCase cases[] = {
        {"audio and video", {"--duration", "2"}, 2.0, true},
        {"video only", {"--duration", "2", "--audio", "none"}, 2.0, true},
        {"audio only", {"--duration", "2", "--video", "none"}, 2.0, false},
    };
    int n = 0;
    for (const EndCase &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = MakeClip("end" + std::to_string(n++) + ".mp4", c.args);
        Rig rig;
        QElapsedTimer t;
        t.start();
        rig.player->OpenMovie(QString::fromStdString(path), false, true);
        rig.player->Play();
        ASSERT_TRUE(WaitUntil([&] { return rig.finished > 0; }, int(c.seconds * 1000) + 8000));
        const double elapsed = t.elapsed() / 1000.0;
        // Played at its own pace, not faster: the end comes after most of the clip's length.
        EXPECT_GT(elapsed, c.seconds * 0.75);
        EXPECT_LT(elapsed, c.seconds + 4.0);
        // No second report follows.
        RunEvents(800);
        EXPECT_EQ(rig.finished, 1);
        EXPECT_EQ(rig.offMainReports, 0);
        if (c.video) {
            // The pictures reached the view (frame dropping is on: the last few may have been
            // dropped as late under load).
            const int last = int(c.seconds * kFps) - 1;
            EXPECT_GE(rig.Shown(), last - 6);
            EXPECT_LE(rig.Shown(), last);
        }
        rig.player->CloseMovie();
        EXPECT_FALSE(rig.player->Playing());
    }
}

TEST(Playback, EndTimeEndsPlaybackThere)
{
    const std::string path = MakeClip("range.mp4", {"--duration", "5"});
    Rig rig;
    rig.closeOnFinish = true; // as a window does
    rig.player->SetEndTime(1'500'000);
    QElapsedTimer t;
    t.start();
    rig.player->OpenMovie(QString::fromStdString(path), false, true);
    EXPECT_NEAR(rig.player->Duration(), 1.5, 1e-9);
    rig.player->Play();
    ASSERT_TRUE(WaitUntil([&] { return rig.finished > 0; }, 8000));
    const double elapsed = t.elapsed() / 1000.0;
    EXPECT_GT(elapsed, 1.1);
    EXPECT_LT(elapsed, 3.5);
    const int shown = rig.shownAtFinish;
    // The picture shown last lies at the end of the range, not at the clip's end (frame
    // dropping is on here: the range's last pictures may have been dropped as late).
    EXPECT_GE(shown, int(1.5 * kFps) - 3);
    EXPECT_LE(shown, int(1.5 * kFps) + 1);
    RunEvents(300);
    EXPECT_EQ(rig.finished, 1);
}

TEST(Playback, SeekWhilePausedShowsTheTargetAndStaysPaused)
{
    // Every picture a key frame, so that a seek lands on the exact picture.
    const std::string path =
        MakeClip("seek.mp4", {"--duration", "4", "--gop", "1", "--bframes", "0"});
    Rig rig;
    rig.player->OpenMovie(QString::fromStdString(path), true, true);
    ASSERT_TRUE(WaitUntil([&] { return rig.Shown() == 0 && rig.player->Paused(); }, 5000))
        << "first picture " << rig.Shown();
    for (int i = 0; i < 20; ++i) {
        const int target = (i * 37 + 11) % 90; // frames spread over the clip, back and forth
        SCOPED_TRACE("seek " + std::to_string(i) + " to frame " + std::to_string(target));
        rig.player->SetPosition(double(target) / kFps);
        ASSERT_TRUE(WaitUntil([&] { return rig.Shown() == target; }, 5000))
            << "shows " << rig.Shown();
        // The step that showed it has ended and paused the player again.
        ASSERT_TRUE(WaitUntil([&] { return rig.player->Paused() && rig.player->FStep == 0; }, 3000));
        RunEvents(120);
        EXPECT_TRUE(rig.player->Paused());
        EXPECT_EQ(rig.Shown(), target);
    }
    EXPECT_EQ(rig.finished, 0);
}

// Sound as the mixer received it, left channel.
struct Capture {
    std::mutex lock;
    std::vector<int16_t> left;
    void Add(const void *buf, int bytes)
    {
        const auto *s = static_cast<const int16_t *>(buf);
        std::lock_guard<std::mutex> g(lock);
        for (int i = 0; i + 1 < bytes / 2; i += 2)
            left.push_back(s[i]);
    }
    size_t Size()
    {
        std::lock_guard<std::mutex> g(lock);
        return left.size();
    }
    // Sign changes per sample over the loud blocks of [from, to), median of 2048-sample blocks;
    // a tone of f Hz at rate r gives 2f/r.
    double CrossingRate(size_t from, size_t to)
    {
        std::lock_guard<std::mutex> g(lock);
        to = std::min(to, left.size());
        std::vector<double> rates;
        for (size_t b = from; b + 2048 <= to; b += 2048) {
            int peak = 0, crossings = 0;
            for (size_t i = b; i < b + 2048; ++i) {
                peak = std::max(peak, std::abs(int(left[i])));
                if (i > b && ((left[i - 1] < 0) != (left[i] < 0)))
                    ++crossings;
            }
            if (peak > 2000)
                rates.push_back(crossings / 2048.0);
        }
        if (rates.empty())
            return 0;
        std::sort(rates.begin(), rates.end());
        return rates[rates.size() / 2];
    }
};

TEST(Playback, AudioStreamSwitchIsHeard)
{
    const std::string path =
        MakeClip("tones.mp4", {"--duration", "8", "--tone", "440", "--tone2", "1000"});
    for (bool whilePaused : {false, true}) {
        SCOPED_TRACE(whilePaused ? "switched while paused" : "switched while playing");
        Rig rig;
        Capture capture;
        rig.player->OnAudioBuffer = [&](QObject *, void *buf, int size) { capture.Add(buf, size); };
        rig.player->OpenMovie(QString::fromStdString(path), false, true);
        ASSERT_EQ(rig.player->AudioStreamCount(), 2);
        ASSERT_EQ(rig.player->AudioStreamIndex(), 0);
        rig.player->Play();
        RunEvents(1500);
        const size_t before = capture.Size();
        const TAVPacketQueue *queue = rig.player->FAudioQ.get();
        const int serialBefore = queue->Serial();

        if (whilePaused)
            rig.player->Pause();
        rig.player->SetAudioStreamIndex(1);
        // Served by the read thread even while paused (and with full queues).
        ASSERT_TRUE(WaitUntil([&] { return queue->Serial() > serialBefore + 1; }, 3000));
        if (whilePaused) {
            RunEvents(300);
            EXPECT_TRUE(rig.player->Paused());
            rig.player->Play();
        }
        const size_t switched = capture.Size();
        RunEvents(2000);
        const size_t after = capture.Size();

        // The same queue object, restarted in place: its serial kept rising.
        EXPECT_EQ(rig.player->FAudioQ.get(), queue);
        EXPECT_EQ(rig.player->AudioStreamIndex(), 1);

        const double low = capture.CrossingRate(before / 4, before);
        const double high = capture.CrossingRate(switched + (after - switched) / 2, after);
        ASSERT_GT(low, 0.0);
        EXPECT_NEAR(high / low, 1000.0 / 440.0, 0.25) << "low " << low << " high " << high;
        rig.player->CloseMovie();
    }
}

// The bytes of a file, with a stretch in the middle that cannot be read: reads touching it fail
// with an I/O error, and so does seeking into it.
class DamagedFile : public IAVByteSource {
public:
    DamagedFile(std::string bytes, double badFrom, double badTo)
        : FBytes(std::move(bytes)), FBadFrom(int64_t(FBytes.size() * badFrom)),
          FBadTo(int64_t(FBytes.size() * badTo))
    {
    }
    int Read(uint8_t *buf, int size) override
    {
        if (FPos >= int64_t(FBytes.size()))
            return AVERROR_EOF;
        const int64_t n = std::min<int64_t>(size, int64_t(FBytes.size()) - FPos);
        if (FPos < FBadTo && FPos + n > FBadFrom)
            return AVERROR(EIO);
        std::memcpy(buf, FBytes.data() + FPos, size_t(n));
        FPos += n;
        return int(n);
    }
    int64_t Seek(int64_t offset, int whence) override
    {
        const int64_t size = int64_t(FBytes.size());
        int64_t to;
        switch (whence & ~AVSEEK_FORCE) {
        case AVSEEK_SIZE:
            return size;
        case SEEK_SET:
            to = offset;
            break;
        case SEEK_CUR:
            to = FPos + offset;
            break;
        case SEEK_END:
            to = size + offset;
            break;
        default:
            return AVERROR(EINVAL);
        }
        if (to < 0 || to > size)
            return AVERROR(EINVAL);
        if (to >= FBadFrom && to < FBadTo)
            return AVERROR(EIO);
        FPos = to;
        return to;
    }
    bool Seekable() const override { return true; }

private:
    std::string FBytes;
    int64_t FBadFrom, FBadTo;
    int64_t FPos = 0;
};

// FFmpeg's demuxer whose I/O context reports an error after some packets, without reaching the
// end of the input (as an input that makes its packets itself may).
class FailingInput : public TFFmpegInput {
public:
    int ReadFrame(AVFormatContext *ic, AVPacket *pkt) override
    {
        if (++FCount > 60) {
            ic->pb->error = AVERROR(EIO);
            return AVERROR(EIO);
        }
        return TFFmpegInput::ReadFrame(ic, pkt);
    }

private:
    int FCount = 0;
};

TEST(Playback, ReadErrorStillEndsPlaybackOnce)
{
    const std::string path = MakeClip("damaged.mp4", {"--duration", "6"});
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_GT(bytes.size(), 10000u);
    RegisterByteSourceOpener("damaged:", [bytes](const TByteSourceOpen &) {
        return std::make_unique<DamagedFile>(bytes, 0.35, 0.45);
    });
    RegisterInputFactory("failing", [] { return std::make_unique<FailingInput>(); });

    struct Case {
        const char *what;
        QString url;
        QString inputFormat;
    };
    const Case cases[] = {
        {"bytes that cannot be read", QStringLiteral("damaged:clip.mp4"), QString()},
        {"input error without end of input", QString::fromStdString(path), QStringLiteral("failing")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.player->SetInputFormat(c.inputFormat);
        QElapsedTimer t;
        t.start();
        rig.player->OpenMovie(c.url, false, true);
        rig.player->Play();
        ASSERT_TRUE(WaitUntil([&] { return rig.finished > 0; }, 10000));
        // It ends where reading stopped, well before the clip's own end.
        EXPECT_LT(t.elapsed(), 5000);
        RunEvents(800);
        EXPECT_EQ(rig.finished, 1);
        EXPECT_GE(rig.shownAtFinish, 0);
        rig.player->CloseMovie();
    }
}

TEST(Playback, OpenThenCloseAtOnce)
{
    const std::string path = MakeClip("quick.mp4", {"--duration", "2"});
    Rig rig;
    int errors = 0;
    rig.player->OnConnectionError = [&](QObject *, const QString &) { ++errors; };
    for (int i = 0; i < 50; ++i) {
        const bool block = i % 2 == 0;
        SCOPED_TRACE(std::string(block ? "blocking" : "not blocking") + " open " +
                     std::to_string(i));
        rig.player->OpenMovie(QString::fromStdString(path), false, block);
        if (i % 5 == 4)
            RunEvents(30); // now and then let it get going first
        rig.player->CloseMovie();
        EXPECT_FALSE(rig.player->Playing());
    }
    RunEvents(100);
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(rig.view->Bitmap().width() * rig.view->Bitmap().height(), 0);
}

TEST(Playback, PlayerDestroyedWhilePlaying)
{
    const std::string path = MakeClip("destroy.mp4", {"--duration", "3"});
    for (int i = 0; i < 3; ++i) {
        auto player = std::make_unique<TAVPlayer>();
        player->SetOptions({"threads=1"});
        auto view = std::make_unique<TAVView>();
        view->SetPlayer(player.get());
        player->OpenMovie(QString::fromStdString(path), false, i == 1);
        player->Play();
        if (i == 1) // well into playback, pictures drawn
            EXPECT_TRUE(WaitUntil([&] { return FrameNumber(view->Bitmap()) >= 5; }, 8000));
        else
            RunEvents(100 + 150 * i);
        player.reset();
        EXPECT_EQ(view->Player(), nullptr);
    }
}

TEST(Playback, StreamIndexSettersRacingTheClose)
{
    // A setter stores an index while its component is open and the movie closes before the read
    // thread has served it: the close must still stop that decoder before its queues go. Once
    // CloseMovie has returned, no sound, subtitle or picture reaches the application any more.
    const std::string path = MakeClip(
        "subs.mp4", {"--duration", "3", "--tone2", "660", "--subtitles", "text", "--cue",
                     "0.0-1.0:one", "--cue", "1.0-2.0:two"});
    enum Kind { kSound, kSubtitle, kPicture, kKinds };
    const char *const names[kKinds] = {"sound (OnAudioBuffer)", "subtitle (OnSubtitle)",
                                       "picture (OnVideoDisplay)"};
    // Callbacks while the movie is open, and after CloseMovie has returned.
    std::atomic<bool> closed{false};
    std::atomic<int> whileOpen[kKinds] = {}, afterClose[kKinds] = {};
    const auto count = [&](Kind k) { ++(closed ? afterClose : whileOpen)[k]; };
    Rig rig;
    rig.player->OnAudioBuffer = [&](QObject *, void *, int) { count(kSound); };
    rig.player->OnSubtitle = [&](QObject *, const QString &, const QString &) { count(kSubtitle); };
    rig.player->OnVideoDisplay = [&](QObject *, AVFrame *) { count(kPicture); };
    // The last round plays until every kind of callback has come, so that the count after its
    // close is known to see each kind.
    constexpr int kRounds = 13;
    for (int i = 0; i < kRounds; ++i) {
        SCOPED_TRACE("round " + std::to_string(i));
        const bool everyKind = i == kRounds - 1;
        closed = false;
        for (auto &n : whileOpen)
            n = 0;
        rig.player->OpenMovie(QString::fromStdString(path), false, true);
        rig.player->Play();
        if (everyKind) {
            const auto everyKindCame = [&] {
                return whileOpen[kSound] > 0 && whileOpen[kSubtitle] > 0 && whileOpen[kPicture] > 0;
            };
            ASSERT_TRUE(WaitUntil(everyKindCame, 10000))
                << "sound " << whileOpen[kSound] << ", subtitles " << whileOpen[kSubtitle]
                << ", pictures " << whileOpen[kPicture];
        } else {
            RunEvents(40 + 10 * (i % 4));
            switch (i % 3) {
            case 0:
                rig.player->SetSubtitleStreamIndex(-1);
                break;
            case 1:
                rig.player->SetAudioStreamIndex(-1);
                break;
            case 2:
                rig.player->SetVideoStreamIndex(5);
                break;
            }
            if (i % 2)
                RunEvents(30);
        }
        rig.player->CloseMovie();
        closed = true;
        EXPECT_FALSE(rig.player->Playing());
        // Events and time pass: the mixer asks for sound many times over, and a picture or a
        // subtitle still on its way would have come.
        RunEvents(300);
        for (int k = 0; k < kKinds; ++k)
            EXPECT_EQ(afterClose[k].exchange(0), 0) << names[k] << " after CloseMovie returned";
    }
}

} // namespace
