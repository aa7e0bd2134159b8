// The application bitmap and the copies between it and raw RGBA buffers: padded rows, bitmaps of
// another size than the buffer (never beyond either buffer), and TAVBitmap's size rules.
#include "player/extras/AVBitmap.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QPainter>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

using namespace avplayer;

namespace {

// A distinct opaque colour for every pixel position.
uint32_t PatternRGBA(int x, int y)
{
    return uint32_t(x & 0xFF) | uint32_t(y & 0xFF) << 8 | uint32_t((x * 7 + y * 3) & 0xFF) << 16 |
           0xFF000000u;
}

// Fills the bitmap's pixels with the pattern and every padding byte with 0xAB.
void Paint(TBitmap &bmp)
{
    TBitmapMap m;
    ASSERT_TRUE(bmp.Map(m));
    for (int y = 0; y < m.Height; ++y) {
        uint8_t *row = m.Data + size_t(y) * m.Pitch;
        std::memset(row, 0xAB, size_t(m.Pitch));
        for (int x = 0; x < m.Width; ++x) {
            const uint32_t v = PatternRGBA(x, y);
            std::memcpy(row + 4 * x, &v, 4);
        }
    }
}

uint32_t BufferPixel(const std::vector<uint8_t> &buf, int width, int x, int y)
{
    uint32_t v;
    std::memcpy(&v, buf.data() + (size_t(y) * width + x) * 4, 4);
    return v;
}

constexpr uint32_t kOpaqueBlack = 0xFF000000u;

} // namespace

TEST(Bitmap, PaddedRowsAndDrawingIntoTheImage)
{
    TBitmap bmp(10, 3, 6); // padding rounds up to 8 bytes
    EXPECT_EQ(bmp.Pitch(), 48);
    {
        const QImage earlier = bmp.Image(); // an image kept from before must not divert drawing
        QImage image = bmp.Image();
        ASSERT_EQ(image.bytesPerLine(), 48);
        QPainter p(&image);
        p.fillRect(2, 1, 3, 2, QColor(10, 200, 30));
    }
    TBitmapMap m;
    ASSERT_TRUE(bmp.Map(m));
    const uint8_t *px = m.Data + 1 * m.Pitch + 2 * 4;
    EXPECT_EQ(px[0], 10);
    EXPECT_EQ(px[1], 200);
    EXPECT_EQ(px[2], 30);
    EXPECT_EQ(px[3], 255);
    EXPECT_EQ(bmp.ToImage().pixel(4, 2), QColor(10, 200, 30).rgba());
    EXPECT_EQ(bmp.ToImage().pixel(5, 2), 0u);

    TBitmap empty;
    EXPECT_FALSE(empty.Map(m));
    EXPECT_TRUE(empty.Image().isNull());
    EXPECT_THROW(empty.SetSize(40000, 2), std::runtime_error);
}

TEST(BitmapCopy, BitmapToBufferOfEverySize)
{
    // The buffer is 8 x 6; the bitmap may have padded rows or another size. The copy takes the
    // overlapping part and makes the rest opaque black; the guard bytes after the buffer stay.
    struct Case {
        const char *what;
        int bw, bh, padding;
    };
    const Case cases[] = {
        {"same size, no gaps (one block)", 8, 6, 0},
        {"same size, padded rows", 8, 6, 12},
        {"narrower and lower", 5, 4, 0},
        {"wider and higher, padded", 11, 9, 4},
        {"wider, lower", 20, 2, 0},
        {"empty", 0, 0, 0},
    };
    constexpr int W = 8, H = 6, kGuard = 64;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TBitmap bmp(c.bw, c.bh, c.padding);
        if (!bmp.IsEmpty())
            Paint(bmp);
        std::vector<uint8_t> buf(W * H * 4 + kGuard, 0x5C);
        CopyBitmapToBuffer(buf.data(), &bmp, W, H);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const uint32_t want = (x < c.bw && y < c.bh) ? PatternRGBA(x, y) : kOpaqueBlack;
                ASSERT_EQ(BufferPixel(buf, W, x, y), want) << "at " << x << "," << y;
            }
        for (int i = 0; i < kGuard; ++i)
            ASSERT_EQ(buf[W * H * 4 + i], 0x5C) << "written beyond the buffer";
    }
    // No bitmap at all: black.
    std::vector<uint8_t> buf(4 * 4 * 4, 0x11);
    CopyBitmapToBuffer(buf.data(), nullptr, 4, 4);
    EXPECT_EQ(BufferPixel(buf, 4, 3, 3), kOpaqueBlack);
}

TEST(BitmapCopy, BufferToBitmapKeepsPaddingAndTheRest)
{
    constexpr int W = 6, H = 4;
    std::vector<uint8_t> buf(W * H * 4);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const uint32_t v = PatternRGBA(x + 100, y);
            std::memcpy(buf.data() + (y * W + x) * 4, &v, 4);
        }
    struct Case {
        const char *what;
        int bw, bh, padding;
    };
    const Case cases[] = {
        {"same size, no gaps", W, H, 0},
        {"same size, padded rows", W, H, 8},
        {"smaller", 3, 2, 4},
        {"larger", 9, 7, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TBitmap bmp(c.bw, c.bh, c.padding);
        Paint(bmp);
        CopyBufferToBitmap(buf.data(), &bmp, W, H);
        TBitmapMap m;
        ASSERT_TRUE(bmp.Map(m));
        for (int y = 0; y < c.bh; ++y) {
            const uint8_t *row = m.Data + size_t(y) * m.Pitch;
            for (int x = 0; x < c.bw; ++x) {
                uint32_t got;
                std::memcpy(&got, row + 4 * x, 4);
                const uint32_t want =
                    (x < W && y < H) ? PatternRGBA(x + 100, y) : PatternRGBA(x, y);
                ASSERT_EQ(got, want) << "at " << x << "," << y;
            }
            for (int i = c.bw * 4; i < m.Pitch; ++i)
                ASSERT_EQ(row[i], 0xAB) << "padding byte " << i << " of row " << y << " written";
        }
    }
}

TEST(AVBitmap, SizeErrorsInOrderAndTheResizeOfAnEmptyBitmap)
{
    constexpr int W = 4, H = 3;
    std::vector<uint8_t> buf(W * H * 4, 0x22);
    TAVBitmap avb(buf.data(), W, H);

    struct Case {
        int bw, bh;
        const char *error; // nullptr: copies
    };
    const Case cases[] = {
        {5, 2, "Bitmap Width incorrect"}, // both wrong: the width is tested first
        {5, 3, "Bitmap Width incorrect"},
        {4, 2, "Bitmap Height incorrect"},
        {0, 0, "Bitmap Width incorrect"},
        {4, 3, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.bw) + "x" + std::to_string(c.bh));
        TBitmap bmp(c.bw, c.bh);
        if (!bmp.IsEmpty())
            Paint(bmp);
        const std::vector<uint8_t> before = buf;
        if (c.error) {
            try {
                avb.CopyDataFromBitmap(bmp);
                ADD_FAILURE() << "no error";
            } catch (const std::runtime_error &e) {
                EXPECT_STREQ(e.what(), c.error);
            }
            EXPECT_EQ(buf, before) << "the buffer changed";
        } else {
            avb.CopyDataFromBitmap(bmp);
            EXPECT_EQ(BufferPixel(buf, W, 3, 2), PatternRGBA(3, 2));
        }
    }

    // To an empty bitmap: it takes the buffer's size, then the pixels.
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const uint32_t v = PatternRGBA(x + 50, y + 9);
            std::memcpy(buf.data() + (y * W + x) * 4, &v, 4);
        }
    TBitmap empty;
    avb.CopyDataToBitmap(empty);
    ASSERT_EQ(empty.Width(), W);
    ASSERT_EQ(empty.Height(), H);
    std::vector<uint8_t> back(W * H * 4, 0);
    CopyBitmapToBuffer(back.data(), &empty, W, H);
    EXPECT_EQ(back, buf);

    // Only the height differs: the width is kept, the height follows the buffer.
    TBitmap tall(W, 10);
    avb.CopyDataToBitmap(tall);
    EXPECT_EQ(tall.Width(), W);
    EXPECT_EQ(tall.Height(), H);
}
