// Blending palette subtitle rectangles into a small RGBA picture, byte for byte.
#include <gtest/gtest.h>

#include "player/SubtitleBlend.h"

#include <cstdint>
#include <memory>
#include <vector>

using namespace avplayer;

namespace {

// A picture of 3 x 2 RGBA pixels with rows 20 bytes apart, so each row has 8 padding bytes after
// its 12 pixel bytes.
constexpr int W = 3, H = 2, LS = 20;  // rows of 5 pixels' room for a 3-pixel-wide picture
// Fills every byte outside the picture's pixels, so any write past the width shows up as a changed
// byte.
constexpr uint8_t Pad = 0xEE;

// Palette: 0 transparent red, 1 opaque (10,20,30), 2 half-transparent white, 3 opaque (200,0,100).
const uint32_t Palette[4] = {0x00FF0000u, 0xFF0A141Eu, 0x80FFFFFFu, 0xFFC80064u};

// One destination pixel in byte order R, G, B, A.
struct Px {
    uint8_t r, g, b, a;
};
// Each starting pixel has alpha 77, and every expected pixel keeps 77, because the blend leaves
// the destination alpha unchanged.
constexpr Px Old{0, 0, 0, 77};
// Palette entry 1 is opaque, so it replaces the color outright.
constexpr Px P1{10, 20, 30, 77};
constexpr Px P2{128, 128, 128, 77};  // (0 × 127 + 255 × 128) div 255
constexpr Px P3{200, 0, 100, 77};

// One rectangle: its placement, its palette-index bytes with their row stride, and the full
// expected picture after blending.
struct Case {
    const char *name;
    int x, y, w, h;
    std::vector<uint8_t> indexes;  // w × h, rows `w` apart unless srcLinesize says otherwise
    int srcLinesize;
    Px want[H][W];
};

// Builds a fresh picture for each case: pixels set to Old and padding set to Pad.
std::vector<uint8_t> Picture()
{
    std::vector<uint8_t> pic(LS * H, Pad);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            uint8_t *p = &pic[y * LS + x * 4];
            p[0] = Old.r, p[1] = Old.g, p[2] = Old.b, p[3] = Old.a;
        }
    return pic;
}

} // namespace

TEST(SubtitleBlend, TableOfRectanglesOnASmallPicture)
{
    const Case cases[] = {
        {"alpha 255 replaces, alpha 128 mixes", 0, 0, 2, 1, {1, 2}, 2,
         {{P1, P2, Old}, {Old, Old, Old}}},
        {"alpha 0 leaves the pixel", 1, 1, 2, 1, {0, 0}, 2, {{Old, Old, Old}, {Old, Old, Old}}},
        {"past the right edge is moved inside", 2, 0, 2, 1, {3, 1}, 2,
         {{Old, P3, P1}, {Old, Old, Old}}},
        {"past the bottom is moved inside", 0, 5, 1, 1, {3}, 1, {{Old, Old, Old}, {P3, Old, Old}}},
        {"negative position starts at the corner", -4, -1, 1, 1, {1}, 1,
         {{P1, Old, Old}, {Old, Old, Old}}},
        {"larger than the picture is cut to it", 0, 0, 5, 3,
         {1, 3, 2, 1, 1,  //
          3, 0, 1, 1, 1,  //
          1, 1, 1, 1, 1},
         5, {{P1, P3, P2}, {P3, Old, P1}}},
        {"source rows wider than the rectangle", 0, 0, 2, 2,
         {3, 1, 9, 9,  //
          1, 3, 9, 9},
         4, {{P3, P1, Old}, {P1, P3, Old}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> pic = Picture();
        // The index bytes in an allocation of their own, so a read past them is caught.
        auto idx = std::make_unique<uint8_t[]>(c.indexes.size());
        std::copy(c.indexes.begin(), c.indexes.end(), idx.get());
        auto pal = std::make_unique<uint32_t[]>(256);
        std::copy(std::begin(Palette), std::end(Palette), pal.get());
        // Zero-initialised, so only the plane and field values set below are in effect.
        AVSubtitleRect rect{};
        rect.x = c.x, rect.y = c.y, rect.w = c.w, rect.h = c.h;
        rect.data[0] = idx.get();
        rect.linesize[0] = c.srcLinesize;
        rect.data[1] = reinterpret_cast<uint8_t *>(pal.get());
        rect.linesize[1] = 4;

        // false selects RGB byte order; the BGR test below passes true.
        BlendRectInto(pic.data(), LS, W, H, false, rect);

        for (int y = 0; y < H; ++y) {
            for (int x = 0; x < W; ++x) {
                const uint8_t *p = &pic[y * LS + x * 4];
                const Px &w = c.want[y][x];
                EXPECT_EQ(p[0], w.r) << "pixel " << x << "," << y;
                EXPECT_EQ(p[1], w.g) << "pixel " << x << "," << y;
                EXPECT_EQ(p[2], w.b) << "pixel " << x << "," << y;
                EXPECT_EQ(p[3], w.a) << "alpha of pixel " << x << "," << y;
            }
            // The bytes past the 3 pixels of each row must still be Pad.
            for (int i = W * 4; i < LS; ++i)
                EXPECT_EQ(pic[y * LS + i], Pad) << "padding byte " << i << " of row " << y;
        }
    }
}

// With the BGR flag, palette entry 3 (r 200, g 0, b 100) is written as 100, 0, 200, and alpha 77
// is kept.
TEST(SubtitleBlend, BgrPictureGetsRedAndBlueSwapped)
{
    std::vector<uint8_t> pic = Picture();
    uint8_t index = 3;
    uint32_t pal[4];
    std::copy(std::begin(Palette), std::end(Palette), pal);
    AVSubtitleRect rect{};
    rect.w = rect.h = 1;
    rect.data[0] = &index;
    rect.linesize[0] = 1;
    rect.data[1] = reinterpret_cast<uint8_t *>(pal);
    BlendRectInto(pic.data(), LS, W, H, true, rect);
    EXPECT_EQ(pic[0], 100);
    EXPECT_EQ(pic[1], 0);
    EXPECT_EQ(pic[2], 200);
    EXPECT_EQ(pic[3], 77);
}

// The rectangle at x 7 with width 8 lies past the claimed width of 8, so it is moved to x 0. Only
// the 5 pixels that fit in 20 bytes may be written, and each of them takes opaque entry 1, giving
// 10 and 30.
TEST(SubtitleBlend, PictureNarrowerThanItsClaimedWidthIsNotOverrun)
{
    // A claimed width of 8 pixels in rows of 20 bytes: only 5 pixels fit a row.
    std::vector<uint8_t> pic(LS * 1, 0);
    std::vector<uint8_t> idx(8, 1);
    uint32_t pal[4];
    std::copy(std::begin(Palette), std::end(Palette), pal);
    AVSubtitleRect rect{};
    rect.x = 7, rect.w = 8, rect.h = 1;
    rect.data[0] = idx.data();
    rect.linesize[0] = 8;
    rect.data[1] = reinterpret_cast<uint8_t *>(pal);
    BlendRectInto(pic.data(), LS, 8, 1, false, rect);
    for (int x = 0; x < 5; ++x) {
        EXPECT_EQ(pic[x * 4 + 0], 10) << x;
        EXPECT_EQ(pic[x * 4 + 2], 30) << x;
    }
}

// The last argument of ALPHA_BLEND doubles the divisor. av_clip bounds a start position, for
// example a 50-wide rectangle at 1900 on a 1920-wide picture moves to 1870.
TEST(SubtitleBlend, Helpers)
{
    EXPECT_EQ(ALPHA_BLEND(128, 0, 255, 0), 128);
    EXPECT_EQ(ALPHA_BLEND(255, 17, 99, 0), 99);
    EXPECT_EQ(ALPHA_BLEND(0, 17, 99, 0), 17);
    EXPECT_EQ(ALPHA_BLEND(128, 0, 255, 1), 64);  // (0 + 255 × 128) div 510
    EXPECT_EQ(avplayer::av_clip(-3, 0, 10), 0);
    EXPECT_EQ(avplayer::av_clip(11, 0, 10), 10);
    EXPECT_EQ(avplayer::av_clip(5, 0, 10), 5);
    EXPECT_EQ(avplayer::av_clip(1900, 0, 1920 - 50), 1870);
}
