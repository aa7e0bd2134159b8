// The screen capture input "gdi" on a virtual X screen that the test starts and paints with
// windows of known colours: the whole screen ("0"), a capture area that moves while playing (also
// partly or wholly off the screen), a server without shared memory at another depth, the picture
// in a view, and the errors of an open (unknown numbers, areas off the screen, no display).
#include "player/AVView.h"
#include "player/extras/BitmapCap.h"
#include "player/extras/ExtrasCommon.h"
#include "player/extras/ScreenCap.h"

#include "CaptureSupport.h"
#include "VirtualScreen.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace avplayer;
using capture::DirectInput;
using capture::OpenError;
using capture::RGBA;
using capture::ScopedEnv;
using capture::VirtualScreen;
using capture::WaitUntil;

namespace {

// One painted window: a rectangle in screen pixels and an 8-bit colour. Expected treats it as
// covering x from p.x up to p.x + w - 1, and y from p.y up to p.y + h - 1.
struct Painted {
    int x, y, w, h;
    uint8_t r, g, b;
};

// The windows painted on a W x H screen, bottom first; colours a 16-bit screen keeps exactly.
std::vector<Painted> Layout(int W, int H)
{
    // The order matters: Paint draws the windows in this order and Expected lets the last match
    // win. So a later window lies on top of an earlier one. The blue and yellow rectangles follow
    // W and H, so the same layout also fits the 640 x 480 screen.
    return {
        {0, 0, W, H, 0, 255, 255},               // cyan background
        {100, 80, 200, 150, 255, 0, 0},          // red
        {W - 300, H - 200, 120, 90, 0, 0, 255},  // blue
        {W - 60, H - 50, 60, 50, 255, 255, 0},   // yellow, in the bottom-right corner
        {0, 0, 1, 1, 255, 255, 255},             // one white pixel at the origin
    };
}

// Paints bottom first, in Layout's order. This is the stacking that Expected assumes when it takes
// the last window that covers a pixel.
void Paint(VirtualScreen &screen, int W, int H)
{
    for (const Painted &p : Layout(W, H))
        screen.Window(p.x, p.y, p.w, p.h, p.r, p.g, p.b);
}

// The colour the screen shows at (x, y), opaque black off the screen.
uint32_t Expected(int W, int H, int x, int y)
{
    // Off the screen the tests expect the grab to be opaque black, with alpha 255. An area partly
    // or wholly outside is compared against this value.
    if (x < 0 || y < 0 || x >= W || y >= H)
        return RGBA(0, 0, 0);
    // Starts at black and is overwritten by each window that covers (x, y). For example, at (0, 0)
    // the cyan background matches first and then the white pixel, so white is expected. At (W -
    // 30, H - 25) the yellow corner window wins.
    uint32_t c = RGBA(0, 0, 0);
    for (const Painted &p : Layout(W, H))
        if (x >= p.x && x < p.x + p.w && y >= p.y && y < p.y + p.h)
            c = RGBA(p.r, p.g, p.b);
    return c;
}

// Pixels of the last packet (w x h, grabbed at ox, oy) that differ from the painted screen.
int Mismatches(const DirectInput &in, int W, int H, int w, int h, int ox, int oy,
               std::string &first)
{
    int n = 0;
    // Compares every pixel of the w x h packet with the screen at (ox + x, oy + y), so an area at
    // negative offsets is checked against black.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint32_t got = in.Pixel(w, x, y), want = Expected(W, H, ox + x, oy + y);
            // Only the first mismatch is described (n is still 0 there). Later ones are only
            // counted. Both values are printed as packed R | G<<8 | B<<16 | A<<24 numbers.
            if (got != want && n++ == 0)
                first = "at " + std::to_string(x) + "," + std::to_string(y) + ": " +
                        std::to_string(got) + " instead of " + std::to_string(want);
        }
    return n;
}

// An area the test moves while the input plays.
class MovingArea : public TAVCapture {
public:
    // X and Y are atomic because the player's read thread reads them while the test thread moves
    // the area. offsetCalls counts GetXOffset calls, so a test can see how often the input asks
    // for the position.
    MovingArea(int w, int h, int x, int y) : FW(w), FH(h), X(x), Y(y) {}
    int GetWidth() override { return FW; }
    int GetHeight() override { return FH; }
    int GetXOffset() override
    {
        ++offsetCalls;
        return X;
    }
    int GetYOffset() override { return Y; }

    const int FW, FH;
    std::atomic<int> X, Y;
    std::atomic<int> offsetCalls{0};
};

// An area whose width cannot be read. The open error is expected to carry the exception's text.
class ThrowingArea : public TAVCapture {
public:
    int GetWidth() override { throw std::runtime_error("the area is not ready"); }
    int GetHeight() override { return 10; }
    int GetXOffset() override { return 0; }
    int GetYOffset() override { return 0; }
};

// Screen size shared by the fixture's virtual screen and every Expected and Mismatches call.
constexpr int W = 1280, H = 1024;

class Gdi : public ::testing::Test {
protected:
    // One virtual screen for the whole suite, painted once. StartOrNull gives null and fills Why
    // when the server cannot start, and SetUp then fails each test.
    static void SetUpTestSuite()
    {
        Screen = VirtualScreen::StartOrNull(W, H, 24, Why);
        if (Screen)
            Paint(*Screen, W, H);
    }
    static void TearDownTestSuite()
    {
        Screen.reset();
    }
    void SetUp() override
    {
        // Xvfb is one of the test's dependencies: without it the capture is not tested at all.
        if (!Screen)
            GTEST_FAIL() << "no virtual X screen: " << Why;
        // Points DISPLAY at the virtual screen for this test only; the ScopedEnv is dropped with
        // the fixture.
        Display = std::make_unique<ScopedEnv>("DISPLAY", Screen->Display().c_str());
    }

    static std::unique_ptr<VirtualScreen> Screen;
    static std::string Why;
    std::unique_ptr<ScopedEnv> Display;
};
std::unique_ptr<VirtualScreen> Gdi::Screen;
std::string Gdi::Why;

} // namespace

TEST_F(Gdi, WholeScreenAtItsSize)
{
    DirectInput in;
    ASSERT_EQ(in.Open("gdi", "0"), 0);
    ASSERT_EQ(in.ic->nb_streams, 1u);
    const AVStream *st = in.ic->streams[0];
    EXPECT_EQ(st->codecpar->codec_type, AVMEDIA_TYPE_VIDEO);
    EXPECT_EQ(st->codecpar->codec_id, AV_CODEC_ID_RAWVIDEO);
    EXPECT_EQ(st->codecpar->format, AV_PIX_FMT_RGBA);
    EXPECT_EQ(st->codecpar->bits_per_coded_sample, 32);
    EXPECT_EQ(st->codecpar->width, W);
    EXPECT_EQ(st->codecpar->height, H);
    EXPECT_EQ(st->avg_frame_rate.num, 25);
    EXPECT_EQ(st->avg_frame_rate.den, 1);
    EXPECT_EQ(st->time_base.den, 1000000);
    // Two reads, to show the second grab is as correct as the first. Each pts lies between
    // av_gettime before and after the read, so timestamps are wall-clock microseconds, matching
    // the 1/1000000 time base.
    for (int i = 0; i < 2; ++i) {
        const int64_t before = AV.av_gettime();
        ASSERT_EQ(in.Read(), 0);
        EXPECT_EQ(in.pkt->size, W * H * 4);
        EXPECT_GE(in.pkt->pts, before);
        EXPECT_LE(in.pkt->pts, AV.av_gettime());
        std::string first;
        EXPECT_EQ(Mismatches(in, W, H, W, H, 0, 0, first), 0) << first;
    }
}

// The size is fixed at open (200 x 150). Each step moves the area before a read and expects a
// packet of that same size, with black where it leaves the screen. At (-1000, 3000) every pixel is
// black.
TEST_F(Gdi, AMovingAreaKeepsItsSizeAndIsBlackOffTheScreen)
{
    MovingArea area(200, 150, 100, 80);
    DirectInput in;
    ASSERT_EQ(in.Open("gdi", ObjectNumber(&area)), 0);
    EXPECT_EQ(in.ic->streams[0]->codecpar->width, 200);
    EXPECT_EQ(in.ic->streams[0]->codecpar->height, 150);
    struct Step {
        const char *what;
        int x, y;
    };
    const Step steps[] = {
        {"on the red window", 100, 80},
        {"over the blue window", W - 340, H - 230},
        {"partly off the bottom-right corner", W - 50, H - 40},
        {"partly off the top-left corner", -150, -100},
        {"wholly off the screen", -1000, 3000},
        {"back on the red window", 120, 90},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        area.X = s.x;
        area.Y = s.y;
        const int calls = area.offsetCalls;
        ASSERT_EQ(in.Read(), 0);
        EXPECT_EQ(area.offsetCalls, calls + 1) << "the offsets are asked at every frame";
        ASSERT_EQ(in.pkt->size, 200 * 150 * 4);
        std::string first;
        EXPECT_EQ(Mismatches(in, W, H, 200, 150, s.x, s.y, first), 0) << first;
    }
}

TEST_F(Gdi, PlayedIntoAView)
{
    MovingArea area(256, 160, W - 340, H - 230);
    TAVPlayer player;
    TAVView view;
    view.SetPlayer(&player);
    player.SetInputFormat("gdi");
    player.OpenMovie(QString::fromStdString(ObjectNumber(&area)), false, true);
    player.Play();
    // Samples every third pixel, which gives 54 rows of 86 columns. It answers false until the
    // view's picture has the area's 256 x 160 size, so early or empty bitmaps simply mean "not
    // yet".
    const auto shows = [&](int ox, int oy) {
        const QImage &b = view.Bitmap();
        if (b.width() != 256 || b.height() != 160)
            return false;
        for (int y = 0; y < 160; y += 3)
            for (int x = 0; x < 256; x += 3) {
                const uint32_t want = Expected(W, H, ox + x, oy + y);
                const QRgb p = b.pixel(x, y);
                if (RGBA(uint8_t(qRed(p)), uint8_t(qGreen(p)), uint8_t(qBlue(p)),
                         uint8_t(qAlpha(p))) != want)
                    return false;
            }
        return true;
    };
    // Generous waits: the first picture reaches the view only after the open, the play start and
    // the read thread's first period.
    EXPECT_TRUE(WaitUntil([&] { return shows(W - 340, H - 230); }, 15000))
        << "the view never showed the blue window";
    area.X = 90;
    area.Y = 70;
    EXPECT_TRUE(WaitUntil([&] { return shows(90, 70); }, 15000))
        << "the view never followed the area to the red window";
    player.CloseMovie();
}

TEST_F(Gdi, OpenErrorsNameTheFault)
{
    // offRight starts at x = 1180, and 1180 + 200 = 1380 passes 1280. offTop is off by a single
    // row. empty has width 0. freedNumber names an object that no longer exists, and bitmap is an
    // object that is not a capture area.
    MovingArea offRight(200, 150, W - 100, 0);
    MovingArea offTop(200, 150, 10, -1);
    MovingArea empty(0, 10, 0, 0);
    ThrowingArea throwing;
    TBitmap bitmap(4, 4);
    auto freed = std::make_unique<MovingArea>(10, 10, 0, 0);
    const std::string freedNumber = ObjectNumber(freed.get());
    freed.reset();
    struct Case {
        std::string movie;
        std::string error;
    };
    const Case cases[] = {
        {"screen", "gdi: the movie name \"screen\" is neither 0 nor the number of a capture area"},
        {"", "is neither 0 nor the number"},
        {"77", "gdi: no capture area has the number 77"},
        {freedNumber, "gdi: no capture area has the number " + freedNumber},
        {ObjectNumber(&bitmap), "gdi: no capture area has the number"},
        {ObjectNumber(&offRight),
         "gdi: the capture area 200 x 150 at (1180, 0) leaves the screen of 1280 x 1024"},
        {ObjectNumber(&offTop), "at (10, -1) leaves the screen"},
        {ObjectNumber(&empty), "gdi: the capture area 0 x 10 is empty"},
        {ObjectNumber(&throwing), "the area is not ready"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.movie);
        const std::string error = OpenError("gdi", QString::fromStdString(c.movie));
        // Whatever the cause, the message starts with the player's open-failure prefix; the cause
        // follows it.
        EXPECT_EQ(error.rfind("Failed to open the file:Can not open file ", 0), 0u) << error;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

// Started per test, not from the Gdi fixture, because it needs its own depth and server options.
TEST(GdiWithoutSharedMemory, SixteenBitScreen)
{
    // A server without MIT-SHM, 5-6-5 pixels: the pixels come in the replies and are widened.
    VirtualScreen screen;
    std::string why;
    if (!screen.Start(640, 480, 16, why, {"-extension", "MIT-SHM"}))
        GTEST_FAIL() << "no virtual X screen: " << why;
    ASSERT_EQ(screen.Depth(), 16);
    // The layout's colours use only 0 and 255 per channel, so widening from 5 or 6 bits back to 8
    // reproduces them exactly.
    Paint(screen, 640, 480);
    ScopedEnv display("DISPLAY", screen.Display().c_str());
    DirectInput in;
    ASSERT_EQ(in.Open("gdi", "0"), 0);
    ASSERT_EQ(in.ic->streams[0]->codecpar->width, 640);
    ASSERT_EQ(in.Read(), 0);
    std::string first;
    EXPECT_EQ(Mismatches(in, 640, 480, 640, 480, 0, 0, first), 0) << first;
    // 600 + 100 = 700 passes 640 and 450 + 60 = 510 passes 480, so this area must be refused at
    // open on the smaller screen.
    MovingArea area(100, 60, 600, 450);
    DirectInput part;
    ASSERT_NE(part.Open("gdi", ObjectNumber(&area)), 0) << "an area off the screen opens";
}

TEST(GdiWithoutDisplay, ClearErrors)
{
    struct Case {
        const char *display; // nullptr: not set
        const char *error;
    };
    // An unset and an empty DISPLAY give the same message. ":59999" is set but has no server to
    // connect to.
    const Case cases[] = {
        {nullptr, "gdi: no X display to capture (DISPLAY is not set)"},
        {"", "gdi: no X display to capture (DISPLAY is not set)"},
        {":59999", "gdi: cannot connect to the X display \":59999\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.display ? c.display : "(not set)");
        ScopedEnv display("DISPLAY", c.display);
        const std::string error = OpenError("gdi", "0");
        EXPECT_EQ(error.rfind("Failed to open the file:Can not open file 0 with error! ", 0), 0u)
            << error;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}
