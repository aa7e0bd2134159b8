// The end of playback is reported only once the whole clip has been seen and heard: the last
// picture drawn before OnPlaybackFinished is the clip's last frame, the disk audio driver's file
// holds the whole tone by then, the report comes once and not before the clip's length has
// passed, and seeks while playing never bring an early report. Pictures that go on after the
// sound has ended (a file cut short, a shorter sound, a sound stream without packets) keep
// their own pace, and the report follows the last of them.
#include "player/AVPlayer.h"

#include "PlaybackSupport.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

using namespace avplayer;
using playback::MakeClip;
using playback::RunEvents;
using playback::WaitUntil;

namespace {

std::string gCapture; // the disk audio driver's output file: signed 16-bit stereo

size_t CaptureBytes()
{
    std::ifstream in(gCapture, std::ios::binary | std::ios::ate);
    return in ? size_t(in.tellg()) : 0;
}

// Left-channel samples of the capture between two byte offsets.
std::vector<int16_t> CaptureLeft(size_t from, size_t to)
{
    std::vector<int16_t> out;
    std::ifstream in(gCapture, std::ios::binary);
    if (!in || to <= from)
        return out;
    in.seekg(std::streamoff(from));
    std::vector<int16_t> both((to - from) / 4 * 2);
    in.read(reinterpret_cast<char *>(both.data()), std::streamsize(both.size() * 2));
    for (size_t i = 0; i + 1 < both.size(); i += 2)
        out.push_back(both[i]);
    return out;
}

// Frames from the first to the last sample louder than a quarter of the tone's amplitude.
size_t ToneLength(const std::vector<int16_t> &s)
{
    constexpr int kLoud = 4096; // the tone's peak is 16383
    size_t first = s.size(), last = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (std::abs(int(s[i])) > kLoud) {
            first = std::min(first, i);
            last = i;
        }
    }
    return first < s.size() ? last - first + 1 : 0;
}


// The first bytes of a file, as a download broken off there leaves it: percent of its size.
std::string CutShort(const std::string &path, int percent)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string out = path + ".cut" + std::to_string(percent) + ".mkv";
    std::ofstream(out, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size() * size_t(percent) / 100));
    return out;
}

// A view that keeps the number of the picture it drew last, and when the first picture and the
// latest new picture were drawn on the clock it is given (drawing runs on the main thread).
class NumberView : public IAVView {
public:
    void DrawFrame(AVFrame *frame) override
    {
        const int n = playback::FrameNumber(frame);
        const double at = clock ? double(clock->nsecsElapsed()) / 1e9 : 0;
        if (draws == 0) {
            first = n;
            firstAt = at;
        }
        if (draws == 0 || n != last)
            changedAt = at;
        last = n;
        ++draws;
    }
    void SetVideoSize(int, int) override {}
    void Clear(TAlphaColor) override {}
    const QElapsedTimer *clock = nullptr;
    int first = -1, last = -1;
    int draws = 0;
    double firstAt = -1, changedAt = -1; // seconds on clock
};

class EndPlayer : public TAVPlayer {
public:
    // Closed here, while still an EndPlayer: its threads call its virtual methods.
    ~EndPlayer() override { CloseMovie(); }
    int DeviceRate() const { return audio_tgt.freq; }
    bool SeekPending() const { return FSeekReq; }
};

// What was seen and heard when the end was reported.
struct Rig {
    Rig()
    {
        view.clock = &clock;
        player.RegisterView(&view);
        // Every picture is shown however slow the build; the end must then be the last one.
        player.SetFrameDrop(false);
        // One decoding thread per codec: the codecs' own worker threads hand buffers over in
        // ways the thread checker cannot follow inside the uninstrumented libraries.
        player.SetOptions({"threads=1"});
        player.OnPlaybackFinished = [this](QObject *) {
            if (++events > 1)
                return;
            seconds = double(clock.nsecsElapsed()) / 1e9;
            pictureAtEnd = view.last;
            lastPictureAt = view.changedAt;
            positionAtEnd = player.Position();
            captureAtEnd = CaptureBytes();
        };
    }
    ~Rig() { player.UnRegisterView(&view); }
    void Start(const std::string &path)
    {
        captureFrom = CaptureBytes();
        clock.start();
        player.OpenMovie(QString::fromStdString(path), false, true);
        player.Play();
    }

    EndPlayer player;
    NumberView view;
    QElapsedTimer clock;
    int events = 0;
    double seconds = -1;    // from the start of playback to the report
    int pictureAtEnd = -2;  // number of the picture drawn last before the report
    double lastPictureAt = -1; // when that picture was first drawn
    double positionAtEnd = -1;
    size_t captureFrom = 0, captureAtEnd = 0;
};

class PlaybackEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        gCapture = testenv::makeDir("sound") + "/out.raw";
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", gCapture.c_str(), 1);
    }
};

struct EndCase {
    const char *what;
    QStringList args;
    double seconds;
    int fps;      // 0: no video
    bool sound;
};

} // namespace

TEST_F(PlaybackEnd, TheLastPictureAndTheWholeToneComeBeforeTheSingleReport)
{
    const EndCase cases[] = {
        {"video only, B-frames", {"--audio", "none", "--bframes", "2", "--fps", "25"}, 1.2, 25, false},
        {"video and 44.1 kHz stereo sound", {"--rate", "44100", "--fps", "25"}, 1.2, 25, true},
        {"video at 10 fps and 48 kHz sound", {"--fps", "10", "--gop", "5"}, 1.5, 10, true},
        {"22 kHz mono sound only", {"--video", "none", "--rate", "22050", "--channels", "1"}, 1.2, 0, true},
    };
    int n = 0;
    for (const EndCase &c : cases) {
        SCOPED_TRACE(c.what);
        QStringList args = c.args;
        args << "--duration" << QString::number(c.seconds) << "--width" << "160" << "--height" << "120";
        const std::string path = MakeClip("end" + std::to_string(n++) + ".mp4", args);
        Rig rig;
        rig.Start(path);
        ASSERT_TRUE(WaitUntil([&] { return rig.events > 0; }, int(c.seconds * 1000) + 15000));
        // Later passes and the null packets still arriving at the end of input report nothing.
        RunEvents(700);
        EXPECT_EQ(rig.events, 1);

        const double picture = c.fps ? 1.0 / c.fps : 0.04;
        EXPECT_GE(rig.seconds, c.seconds - picture) << "reported before the clip could have played";
        if (c.fps) {
            EXPECT_EQ(rig.pictureAtEnd, int(c.seconds * c.fps + 0.5) - 1) << "the last picture drawn";
        }
        if (c.sound) {
            const int rate = rig.player.DeviceRate();
            ASSERT_GT(rate, 0);
            const size_t heard = ToneLength(CaptureLeft(rig.captureFrom, rig.captureAtEnd));
            const double expected = c.seconds * rate;
            // Within one mixer buffer (1024 frames) of the clip's sound.
            EXPECT_NEAR(double(heard), expected, 1024.0)
                << "frames of tone written to the device before the report";
        }
        rig.player.CloseMovie();
    }
}

TEST_F(PlaybackEnd, SeeksWhilePlayingAClipWithOneKeyFrameGiveOneReportAtTheRealEnd)
{
    const double seconds = 1.2;
    const int fps = 25;
    const std::string path = MakeClip("onekey.mp4", {"--duration", QString::number(seconds), "--fps", "25",
                                                     "--gop", "1000", "--width", "160", "--height", "120"});
    Rig rig;
    rig.Start(path);
    // Twenty seeks while playing. The only key frame is at the start: a seek backwards starts
    // again from there, a seek forwards finds no key frame and playback goes on.
    std::mt19937 random(12);
    std::uniform_real_distribution<double> part(0.2, 0.9);
    auto seek = [&](double to) {
        rig.player.SetPosition(to);
        // A request made while another is pending would be dropped.
        WaitUntil([&] { return !rig.player.SeekPending(); }, 2000);
        RunEvents(40);
    };
    for (int i = 0; i < 10; ++i) {
        // Near the end, once reading has reached the end of the input: one seek forwards...
        WaitUntil([&] { return rig.player.Position() > seconds - 0.3; }, 3000);
        const double at = rig.player.Position();
        seek(at + (seconds - at) * part(random));
        // ...and one backwards, before the clip can end.
        seek(at * part(random));
    }
    EXPECT_EQ(rig.events, 0) << "an end was reported while seeking";
    ASSERT_TRUE(WaitUntil([&] { return rig.events > 0; }, int(seconds * 1000) + 15000));
    RunEvents(700);
    EXPECT_EQ(rig.events, 1);
    EXPECT_EQ(rig.pictureAtEnd, int(seconds * fps + 0.5) - 1) << "the last picture drawn";
    rig.player.CloseMovie();
}

// A clip whose pictures go on after its sound: the sound's clock must not hold them back (it
// stopped with the sound, and each picture of 0.2 s then waited for 10 s; shorter pictures
// played at half speed). With sound or without, the same pictures are shown at their own pace,
// and the end is reported within one picture's time after the last one.
TEST_F(PlaybackEnd, PicturesAfterTheEndOfTheSoundKeepTheirPaceAndTheEndFollowsTheLastOne)
{
    struct Case {
        const char *what;
        QStringList args;
        int fps;
        int cutPercent; // 0: the whole file
    };
    const Case cases[] = {
        {"640x480 at 25 fps cut at 10 %", {"--width", "640", "--height", "480", "--duration", "2"}, 25, 10},
        {"5 fps cut at 10 %", {"--fps", "5", "--duration", "2"}, 5, 10},
        {"5 fps cut at 15 %", {"--fps", "5", "--duration", "2"}, 5, 15},
        {"sound for 0.4 s of 2 s at 5 fps", {"--fps", "5", "--duration", "2", "--audio-duration", "0.4"}, 5, 0},
        {"sound for 0.5 s of 4 s at 25 fps", {"--duration", "4", "--audio-duration", "0.5"}, 25, 0},
        {"a sound stream without packets", {"--duration", "1.2", "--audio-duration", "0"}, 25, 0},
    };
    // Room for a loaded machine; a picture held back by the stopped clock overruns it many times.
    constexpr double kSlack = 2.0;
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = MakeClip("aftersound" + std::to_string(n++) + ".mkv", c.args);
        if (c.cutPercent)
            path = CutShort(path, c.cutPercent);
        const double picture = 1.0 / c.fps;
        int silentLast = -2;
        for (const bool sound : {false, true}) {
            SCOPED_TRACE(sound ? "with sound" : "sound disabled");
            Rig rig;
            rig.player.SetDisableAudio(!sound);
            rig.Start(path);
            if (!WaitUntil([&] { return rig.events > 0; }, 15000)) {
                ADD_FAILURE() << "no end within 15 s; the last picture drawn was " << rig.view.last;
                continue;
            }
            if (rig.view.draws == 0) {
                ADD_FAILURE() << "no picture shown";
                continue;
            }
            const int shown = rig.pictureAtEnd - rig.view.first + 1;
            EXPECT_LE(rig.seconds - rig.view.firstAt, shown * picture + kSlack)
                << "from the first picture (" << rig.view.first << ") to the end, " << shown
                << " pictures of " << picture << " s";
            EXPECT_LE(rig.seconds - rig.lastPictureAt, picture + kSlack)
                << "from the last picture (" << rig.pictureAtEnd << ") to the end";
            // The position has followed the pictures to the end of the last one.
            EXPECT_NEAR(rig.positionAtEnd, (rig.pictureAtEnd + 1) * picture, picture + 0.5)
                << "the position when the end was reported";
            if (!sound) {
                silentLast = rig.pictureAtEnd;
            } else {
                EXPECT_EQ(rig.player.AudioStreamCount(), 1) << "the clip has its sound stream";
                EXPECT_EQ(rig.pictureAtEnd, silentLast) << "the last picture shown with sound";
            }
            if (!c.cutPercent) {
                const QString seconds = c.args[c.args.indexOf("--duration") + 1];
                EXPECT_EQ(rig.pictureAtEnd, int(seconds.toDouble() * c.fps + 0.5) - 1);
            }
            rig.player.CloseMovie();
        }
    }
}

// A pause after the sound has ended: the position stops with the pictures (at most back to the
// one on the screen) and goes on from there without jumping over the pause, and the rest of the
// video still takes its own time.
TEST_F(PlaybackEnd, APauseAfterTheEndOfTheSoundStopsAndResumesTheClock)
{
    const std::string path = MakeClip("pause-after-sound.mkv", {"--fps", "5", "--duration", "2", "--audio-duration", "0.4"});
    Rig rig;
    rig.Start(path);
    ASSERT_TRUE(WaitUntil([&] { return rig.player.Position() > 0.9; }, 8000)) << "position " << rig.player.Position();
    const double before = rig.player.Position();
    rig.player.Pause();
    const double pausedAt = rig.player.Position();
    EXPECT_GE(pausedAt, before - 0.25) << "the position fell back at the pause by more than a picture";
    RunEvents(1000);
    EXPECT_NEAR(rig.player.Position(), pausedAt, 0.05) << "the position moved while paused";
    QElapsedTimer resumed;
    resumed.start();
    rig.player.Play();
    const double playedAt = rig.player.Position();
    EXPECT_NEAR(playedAt, pausedAt, 0.2) << "the position jumped at the resume";
    ASSERT_TRUE(WaitUntil([&] { return rig.events > 0; }, 10000));
    const double rest = double(resumed.nsecsElapsed()) / 1e9;
    // The rest of the video plays out at its pace: not at once (a clock that jumped over the
    // pause shows it without waiting), and not held back.
    EXPECT_GE(rest, 2.0 - pausedAt - 0.3) << "the rest of the video took " << rest << " s";
    EXPECT_LE(rest, 2.0 - pausedAt + 2.0) << "the rest of the video took " << rest << " s";
    EXPECT_EQ(rig.pictureAtEnd, 9) << "the last picture drawn";
}
