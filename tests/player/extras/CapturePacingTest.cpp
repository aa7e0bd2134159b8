// The capture inputs deliver their pictures at the rate they announce, not as fast as they are
// read: "gdi" (a virtual X screen, whole and one area) 25 a second, "bmpcap" and "bmpcap2"
// 30000/1001. Read by hand as the player's read thread reads, and played into a view that counts
// the pictures it is handed; the player reports the rate; a wait for the next picture ends when
// the player wants the read to end.
#include "player/AVView.h"
#include "player/extras/BitmapCap.h"
#include "player/extras/ExtrasCommon.h"
#include "player/extras/ScreenCap.h"

#include "CaptureSupport.h"
#include "VirtualScreen.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace avplayer;
using capture::DirectInput;
using capture::ScopedEnv;
using capture::VirtualScreen;
using capture::WaitUntil;

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Long enough that a few pictures more or less stay well inside 10 % of the rate.
constexpr double kWindowSeconds = 3.0;

// Under a sanitizer a whole-screen picture can take longer than its period to make: there the
// pictures may come slower than the rate, never faster.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kMaySlowDown = true;
#else
constexpr bool kMaySlowDown = false;
#endif

// Checks that a measured rate (or a time between pictures, as its inverse) is within 10 % of
// the expected one; only that it is not faster where pictures may come slowly.
void ExpectRate(double got, double rate, const std::string &what)
{
    if (kMaySlowDown)
        EXPECT_LE(got, rate * 1.1) << what;
    else
        EXPECT_NEAR(got, rate, rate * 0.1) << what;
}

class Area : public TAVCapture {
public:
    Area(int w, int h, int x, int y) : FW(w), FH(h), FX(x), FY(y) {}
    int GetWidth() override { return FW; }
    int GetHeight() override { return FH; }
    int GetXOffset() override { return FX; }
    int GetYOffset() override { return FY; }

private:
    const int FW, FH, FX, FY;
};

// What every case plays: a bitmap, a "bmpcap2" record whose callback hands it over, a capture
// area, and the virtual screen the "gdi" cases grab.
class Pacing : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        Screen = VirtualScreen::StartOrNull(1280, 1024, 24, Why);
        if (Screen) {
            Screen->Window(0, 0, 1280, 1024, 30, 90, 160);
            Screen->Window(200, 150, 640, 480, 250, 200, 20);
        }
    }
    static void TearDownTestSuite()
    {
        Screen.reset();
    }
    void SetUp() override
    {
        bitmap.Image().fill(QColor(20, 120, 220));
        record.bmp = &bitmap;
        record.callback = [this](TBitmap *&input, bool &handled) {
            ++callbacks;
            input = &bitmap;
            handled = true;
        };
        if (Screen)
            display = std::make_unique<ScopedEnv>("DISPLAY", Screen->Display().c_str());
    }

    struct Case {
        const char *what;
        const char *format;
        std::string movie;
        AVRational rate;
    };
    // The "gdi" cases need the virtual X screen (Xvfb is one of the test's dependencies).
    std::vector<Case> Cases(bool wholeScreen)
    {
        std::vector<Case> cases;
        if (!Screen)
            ADD_FAILURE() << "no virtual X screen for the gdi cases: " << Why;
        else {
            if (wholeScreen)
                cases.push_back({"gdi, the whole screen", "gdi", "0", {25, 1}});
            cases.push_back({"gdi, an area", "gdi", ObjectNumber(&area), {25, 1}});
        }
        cases.push_back({"bmpcap", "bmpcap", ObjectNumber(&bitmap), {30000, 1001}});
        cases.push_back({"bmpcap2", "bmpcap2", ObjectNumber(&record), {30000, 1001}});
        return cases;
    }

    static std::unique_ptr<VirtualScreen> Screen;
    static std::string Why;
    std::unique_ptr<ScopedEnv> display;
    TBitmap bitmap{192, 112};
    BitmapData record;
    std::atomic<int> callbacks{0};
    Area area{192, 112, 150, 100};
};
std::unique_ptr<VirtualScreen> Pacing::Screen;
std::string Pacing::Why;

// A view that counts the pictures the player hands it.
class CountingView : public IAVView {
public:
    void DrawFrame(AVFrame *) override { ++pictures; }
    void SetVideoSize(int, int) override {}
    void Clear(TAlphaColor) override {}
    std::atomic<int> pictures{0};
};

// A player that plays a case into a view and a counting view, opened with a blocking open.
struct Played {
    TAVPlayer player;
    TAVView view;
    CountingView counter;
    Played(const char *format, const std::string &movie)
    {
        view.SetPlayer(&player);
        player.RegisterView(&counter);
        player.SetInputFormat(format);
        player.OpenMovie(QString::fromStdString(movie), false, true);
        player.Play();
    }
    ~Played()
    {
        player.CloseMovie();
        player.UnRegisterView(&counter);
    }
};

} // namespace

TEST_F(Pacing, ReadsTakeOnePictureEachPeriod)
{
    for (const Case &c : Cases(true)) {
        SCOPED_TRACE(c.what);
        const double rate = av_q2d(c.rate);
        DirectInput in;
        ASSERT_EQ(in.Open(c.format, c.movie), 0);
        const AVStream *st = in.ic->streams[0];
        EXPECT_EQ(av_cmp_q(st->r_frame_rate, c.rate), 0)
            << st->r_frame_rate.num << "/" << st->r_frame_rate.den;
        EXPECT_EQ(av_cmp_q(st->avg_frame_rate, c.rate), 0);

        // After the first picture, as many as the rate gives in the window.
        ASSERT_EQ(in.Read(), 0);
        int pictures = 0;
        auto t = Clock::now();
        int64_t firstPts = AV_NOPTS_VALUE, lastPts = 0;
        while (SecondsSince(t) < kWindowSeconds) {
            ASSERT_EQ(in.Read(), 0);
            ++pictures;
            if (firstPts == AV_NOPTS_VALUE)
                firstPts = in.pkt->pts;
            lastPts = in.pkt->pts;
        }
        const double seconds = SecondsSince(t);
        ExpectRate(pictures / seconds, rate,
                   std::to_string(pictures) + " pictures in " + std::to_string(seconds) + " s");
        // The timestamps are the times the pictures were taken, a period apart on average.
        ASSERT_GT(pictures, 1);
        const double spacing = double(lastPts - firstPts) / 1e6 / (pictures - 1);
        ExpectRate(1 / spacing, rate, "pictures " + std::to_string(spacing) + " s apart");

        // A reader that stops for a while (its queue was full) gets the pictures after the
        // pause a period apart again, not a burst that makes up for it.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_EQ(in.Read(), 0);
        t = Clock::now();
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(in.Read(), 0);
        EXPECT_GE(SecondsSince(t), 3 * 0.9 / rate) << "a burst of pictures after the pause";
    }
}

TEST_F(Pacing, PlayedIntoAViewAtTheRateThePlayerReports)
{
    for (const Case &c : Cases(false)) {
        SCOPED_TRACE(c.what);
        const double rate = av_q2d(c.rate);
        Played p(c.format, c.movie);
        EXPECT_NEAR(p.player.VideoFrameRate(), rate, 1e-9);
        const std::atomic<int> &counter = p.counter.pictures;
        ASSERT_TRUE(WaitUntil([&] { return counter > 0; }, 10000));
        WaitUntil([] { return false; }, 500); // past the start
        const int before = counter;
        const auto t = Clock::now();
        WaitUntil([&] { return SecondsSince(t) >= kWindowSeconds; }, 60000);
        const int shown = counter - before;
        const double seconds = SecondsSince(t);
        ExpectRate(shown / seconds, rate,
                   std::to_string(shown) + " pictures in " + std::to_string(seconds) + " s");
        EXPECT_EQ(p.view.Bitmap().size(), QSize(192, 112));
    }
}

TEST_F(Pacing, AWaitForTheNextPictureEndsWhenTheReadMustEnd)
{
    for (const Case &c : Cases(false)) {
        SCOPED_TRACE(c.what);
        const double period = 1 / av_q2d(c.rate);
        // By hand: the read waits for the next picture, looking at the interrupt callback now
        // and then; the second look asks it to end, and it ends without taking the picture.
        {
            DirectInput in;
            ASSERT_EQ(in.Open(c.format, c.movie), 0);
            ASSERT_EQ(in.Read(), 0);
            struct Looks {
                std::atomic<int> count{0};
            } looks;
            in.ic->interrupt_callback.callback = [](void *opaque) -> int {
                return ++static_cast<Looks *>(opaque)->count >= 2 ? 1 : 0;
            };
            in.ic->interrupt_callback.opaque = &looks;
            const int calls = callbacks;
            const auto t = Clock::now();
            EXPECT_EQ(in.Read(), AVERROR_EXIT);
            EXPECT_LT(SecondsSince(t), period) << "the wait ran to the picture's time";
            EXPECT_EQ(looks.count, 2);
            EXPECT_EQ(in.pkt->size, 0);
            EXPECT_EQ(callbacks, calls) << "a picture was asked for after the interrupt";
        }
        // Played: closing while the read thread waits returns promptly.
        Played p(c.format, c.movie);
        ASSERT_TRUE(WaitUntil([&] { return p.counter.pictures > 2; }, 10000));
        const auto t = Clock::now();
        p.player.CloseMovie();
        EXPECT_LT(SecondsSince(t), 1.0);
        EXPECT_FALSE(p.player.Playing());
    }
}
