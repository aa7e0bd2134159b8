// The view control: the display rectangle, the copy of a picture, wrap modes on rendered pixels,
// and the tie between a view and its player in either order of destruction.
#include "player/AVView.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPointer>

#include <cstring>
#include <memory>

using namespace avplayer;

namespace {

class TestPlayer : public TAVPlayer {
public:
    using TAVPlayer::TAVPlayer;
    using TAVPlayer::FSar;
    using TAVPlayer::FViewList;
};

// An RGBA picture w x h whose pixel (x, y) is colour(x, y).
struct Picture {
    AVFrame *f;
    Picture(int w, int h, uint32_t (*colour)(int, int), int align = 32)
    {
        LoadAVLib();
        f = AV.av_frame_alloc();
        f->format = AV_PIX_FMT_RGBA;
        f->width = w;
        f->height = h;
        EXPECT_EQ(AV.av_frame_get_buffer(f, align), 0);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                setPixel(x, y, colour(x, y));
    }
    ~Picture() { AV.av_frame_free(&f); }
    void setPixel(int x, int y, uint32_t argb)
    {
        uint8_t *p = f->data[0] + y * f->linesize[0] + 4 * x;
        p[0] = uint8_t(argb >> 16);
        p[1] = uint8_t(argb >> 8);
        p[2] = uint8_t(argb);
        p[3] = uint8_t(argb >> 24);
    }
};

constexpr uint32_t kRed = 0xFFFF0000, kBlue = 0xFF0000FF, kGreen = 0xFF00FF00;

uint32_t at(const QImage &img, int x, int y)
{
    return img.pixel(x, y);
}

// A view of the given size holding a bitmap whose left half is red and right half blue.
std::unique_ptr<TAVView> viewWith(int vw, int vh, int bw, int bh)
{
    auto v = std::make_unique<TAVView>();
    v->resize(vw, vh);
    v->SetVideoSize(bw, bh);
    Picture pic(bw, bh, [](int, int) { return 0u; });
    // Fill through the view's own copy so the bitmap holds exactly the picture.
    for (int y = 0; y < bh; ++y)
        for (int x = 0; x < bw; ++x)
            pic.setPixel(x, y, x < bw / 2 ? kRed : kBlue);
    v->DrawFrame(pic.f);
    return v;
}

QImage render(TAVView &v)
{
    QImage out(v.size(), QImage::Format_ARGB32);
    out.fill(kGreen);
    v.render(&out, QPoint(), QRegion(), QWidget::DrawChildren);
    return out;
}

} // namespace

struct RectCase {
    int bw, bh;
    AVRational sar;
    double tw, th;
    QRectF expected;
};

TEST(DisplayRect, Table)
{
    const RectCase cases[] = {
        {1920, 1080, {1, 1}, 490, 379, QRectF(0, 51.5, 490, 276)},
        {1920, 1080, {0, 0}, 490, 379, QRectF(0, 51.5, 490, 276)},
        {1088, 1920, {1, 1}, 490, 379, QRectF(138, 0, 214, 379)},
        {480, 480, {1, 1}, 490, 379, QRectF(56, 0, 378, 379)},
        {640, 480, {1, 1}, 333, 333, QRectF(0, 41.5, 333, 250)},
        {100, 100, {2, 1}, 400, 100, QRectF(100, 0, 200, 100)}, // anamorphic: twice as wide
    };
    for (const RectCase &c : cases) {
        QRectF r(0, 0, c.bw, c.bh);
        calculate_display_rect(c.sar, r, QRectF(0, 0, c.tw, c.th));
        EXPECT_EQ(r, c.expected) << c.bw << "x" << c.bh << " in " << c.tw << "x" << c.th;
    }
    QRectF r(0, 0, 640, 480);
    EXPECT_FLOAT_EQ(calculate_display_rect({1, 1}, r, QRectF(0, 0, 0, 100)), 1.0f);
    EXPECT_EQ(r, QRectF(0, 0, 640, 480)) << "a target without area leaves the rectangle";
}

TEST(ViewCopy, SingleCopyRowCopyAndBounds)
{
    // Equal layout: a 32-wide picture into a 32-wide bitmap.
    {
        TAVView v;
        v.SetVideoSize(32, 4);
        Picture pic(32, 4, [](int x, int y) { return 0xFF000000u | uint32_t(x * 8) << 16 | uint32_t(y * 60); });
        v.DrawFrame(pic.f);
        EXPECT_EQ(v.Bitmap().pixel(31, 3), QColor(248, 0, 180).rgba());
    }
    // A cover 100 wide: 96 pixels per row are copied, the 4 right columns keep what they held.
    {
        TAVView v;
        v.SetVideoSize(100, 2);
        v.Clear(kGreen);
        Picture pic(100, 2, [](int, int) { return kRed; }, 1);
        ASSERT_EQ(pic.f->linesize[0], 400);
        v.DrawFrame(pic.f);
        EXPECT_EQ(v.Bitmap().pixel(95, 1), kRed);
        EXPECT_EQ(v.Bitmap().pixel(96, 1), kGreen);
        EXPECT_EQ(v.Bitmap().pixel(99, 0), kGreen);
    }
    // A picture queued before a size change, larger than the bitmap: only what fits.
    {
        TAVView v;
        v.SetVideoSize(16, 4);
        Picture pic(64, 16, [](int x, int y) { return (x < 16 && y < 4) ? kBlue : kRed; });
        v.DrawFrame(pic.f); // AddressSanitizer checks that nothing is written beyond the bitmap
        EXPECT_EQ(v.Bitmap().pixel(15, 3), kBlue);
        EXPECT_EQ(v.Bitmap().size(), QSize(16, 4));
    }
    // Bottom-up rows (negative line size) are copied top row first.
    {
        TAVView v;
        v.SetVideoSize(16, 3);
        Picture pic(16, 3, [](int, int y) { return y == 0 ? kRed : kBlue; });
        AVFrame *flipped = AV.av_frame_clone(pic.f);
        flipped->data[0] += flipped->linesize[0] * 2;
        flipped->linesize[0] = -flipped->linesize[0];
        v.DrawFrame(flipped);
        EXPECT_EQ(v.Bitmap().pixel(0, 0), kBlue);
        EXPECT_EQ(v.Bitmap().pixel(0, 2), kRed);
        flipped->data[0] = pic.f->data[0];
        AV.av_frame_free(&flipped);
    }
}

TEST(ViewCopy, RGBModeOffRefusesAndLeavesTheBitmap)
{
    TestPlayer p;
    TAVView v;
    v.SetPlayer(&p);
    v.SetVideoSize(16, 2);
    v.Clear(kGreen);
    p.SetRGBMode(false);
    Picture pic(16, 2, [](int, int) { return kRed; });
    try {
        v.DrawFrame(pic.f);
        FAIL() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "TAVView only support RGB Mode");
    }
    EXPECT_EQ(v.Bitmap().pixel(0, 0), kGreen);
}

TEST(ViewCopy, SetAlphaOpaqueWalksBottomUpRows)
{
    std::vector<uint8_t> buf(400 * 3, 0);
    SetAlphaOpaque(buf.data(), 100, 3, -400); // data is the top row; rows go down in memory
    int opaque = 0;
    for (size_t i = 3; i < buf.size(); i += 4)
        opaque += buf[i] == 255;
    EXPECT_EQ(opaque, 300);
    std::vector<uint8_t> none(16, 0);
    SetAlphaOpaque(none.data(), 0, 4, 16);
    EXPECT_EQ(none[3], 0);
}

TEST(ViewPaint, WrapModesOnRenderedPixels)
{
    struct Probe {
        int x, y;
        uint32_t colour;
    };
    struct ModeCase {
        TImageWrapMode mode;
        std::vector<Probe> probes;
    };
    // A 10x10 bitmap (left red, right blue) in a 40x30 view; green is the view's background.
    const ModeCase cases[] = {
        {TImageWrapMode::Original, {{2, 2, kRed}, {7, 7, kBlue}, {20, 20, kGreen}}},
        {TImageWrapMode::Stretch, {{5, 28, kRed}, {35, 1, kBlue}}},
        {TImageWrapMode::Fit, {{2, 15, kGreen}, {10, 15, kRed}, {30, 15, kBlue}, {38, 15, kGreen}}}, // 30x30 at x 5
        {TImageWrapMode::Tile, {{12, 2, kRed}, {17, 2, kBlue}, {32, 22, kRed}, {37, 28, kBlue}}},
        {TImageWrapMode::Center, {{17, 12, kRed}, {22, 17, kBlue}, {2, 2, kGreen}, {36, 26, kGreen}}},
        {TImageWrapMode::Place, {{2, 2, kGreen}, {20, 15, kGreen}}},
    };
    for (const ModeCase &c : cases) {
        SCOPED_TRACE(int(c.mode));
        auto v = viewWith(40, 30, 10, 10);
        v->SetWrapMode(c.mode);
        const QImage img = render(*v);
        for (const Probe &pr : c.probes)
            EXPECT_EQ(at(img, pr.x, pr.y), pr.colour) << "pixel " << pr.x << "," << pr.y;
    }
}

TEST(ViewPaint, FitUsesThePlayersSampleAspectRatio)
{
    TestPlayer p;
    auto v = viewWith(40, 30, 10, 10);
    v->SetPlayer(&p);
    v->SetVideoSize(10, 10); // registration with a sized player keeps the bitmap; refill it
    Picture pic(10, 10, [](int x, int) { return x < 5 ? kRed : kBlue; });
    v->DrawFrame(pic.f);
    p.FSar = AVRational{1, 2}; // pixels half as wide as high: a 10x10 bitmap shows 14x30 (even)
    const QImage img = render(*v);
    EXPECT_EQ(at(img, 11, 15), kGreen);
    EXPECT_EQ(at(img, 15, 15), kRed);
    EXPECT_EQ(at(img, 24, 15), kBlue);
    EXPECT_EQ(at(img, 28, 15), kGreen);
    v->SetPlayer(nullptr);
}

TEST(ViewPaint, EmptyBitmapPaintsNothingAndInterpolationIsOffByDefault)
{
    TAVView v;
    EXPECT_TRUE(v.DisableInterpolation());
    EXPECT_EQ(v.WrapMode(), TImageWrapMode::Fit);
    v.resize(20, 20);
    const QImage img = render(v);
    EXPECT_EQ(at(img, 10, 10), kGreen);
}

TEST(ViewPlayer, SettingTheSamePlayerTwiceRegistersOnce)
{
    TestPlayer p;
    TAVView v;
    v.SetPlayer(&p);
    v.SetPlayer(&p);
    EXPECT_EQ(p.FViewList.size(), 1u);
    v.SetPlayer(nullptr);
    EXPECT_TRUE(p.FViewList.empty());
}

TEST(ViewPlayer, PlayerAndViewsDestroyedInEitherOrder)
{
    // The player goes first: its views drop it and keep working.
    {
        auto *p = new TestPlayer;
        auto v1 = std::make_unique<TAVView>();
        auto v2 = std::make_unique<TAVView>();
        v1->SetPlayer(p);
        v2->SetPlayer(p);
        delete p;
        EXPECT_EQ(v1->Player(), nullptr);
        EXPECT_EQ(v2->Player(), nullptr);
        v1->SetVideoSize(16, 16); // the view is whole and no longer tied to a freed player
    }
    // The views go first: the player drops them and closes without touching them.
    {
        TestPlayer p;
        {
            TAVView v1, v2;
            v1.SetPlayer(&p);
            v2.SetPlayer(&p);
            EXPECT_EQ(p.FViewList.size(), 2u);
        }
        EXPECT_TRUE(p.FViewList.empty());
        p.CloseMovie();
    }
    // Qt ownership: a window owning both is torn down without either keeping the other.
    {
        auto *window = new QWidget;
        auto *p = new TestPlayer(window);
        auto *v = new TAVView(window);
        v->SetPlayer(p);
        QPointer<TAVView> view(v);
        delete window;
        EXPECT_TRUE(view.isNull());
    }
}
