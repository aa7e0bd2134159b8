// The end of playback is reported only once the whole clip has been seen and heard: the last
// picture drawn before OnPlaybackFinished is the clip's last frame, the disk audio driver's file
// holds the whole tone by then, the report comes once and not before the clip's length has
// passed, and seeks while playing never bring an early report.
#include "player/AVPlayer.h"

#include "PlaybackSupport.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <cstdlib>
#include <fstream>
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


// A view that keeps the number of the picture it drew last (drawing runs on the main thread).
class NumberView : public IAVView {
public:
    void DrawFrame(AVFrame *frame) override
    {
        last = playback::FrameNumber(frame);
        ++draws;
    }
    void SetVideoSize(int, int) override {}
    void Clear(TAlphaColor) override {}
    int last = -1;
    int draws = 0;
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
