// Application bitmaps for the bitmap capture inputs, and the copies between them and raw buffers.
#include "player/extras/AVBitmap.h"

#include "player/AVLib.h"
#include "player/extras/ExtrasCommon.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace avplayer {

std::mutex BitmapCapLock;

namespace {

// Capping each side at 32768 keeps width × 4 + padding well within int.
constexpr int kMaxSide = 32768;

// Opaque black RGBA pixels.
void FillBlack(uint8_t *p, size_t pixels)
{
    // Alpha is set to 255, so the filled area is opaque.
    for (size_t i = 0; i < pixels; ++i, p += 4) {
        p[0] = 0;
        p[1] = 0;
        p[2] = 0;
        p[3] = 255;
    }
}

// Copies the top-left w x h pixels from src (rows of srcPitch bytes) to dst (rows of dstPitch).
void CopyRows(uint8_t *dst, int dstPitch, const uint8_t *src, int srcPitch, int w, int h)
{
    LoadAVLib();
    uint8_t *dstData[4] = {dst, nullptr, nullptr, nullptr};
    int dstLines[4] = {dstPitch, 0, 0, 0};
    const uint8_t *srcData[4] = {src, nullptr, nullptr, nullptr};
    const int srcLines[4] = {srcPitch, 0, 0, 0};
    // With only plane 0 set, each of the h rows copies w × 4 bytes for RGBA.
    AV.av_image_copy(dstData, dstLines, srcData, srcLines, AV_PIX_FMT_RGBA, w, h);
}

} // namespace

TBitmap::TBitmap()
{
    // Every bitmap is added to TLiveObjects on construction and removed in the destructor.
    TLiveObjects<TBitmap>::Add(this);
}

// Padding is rounded up to a multiple of 4, and a negative value counts as 0: 5 becomes 8, and -3
// becomes 0.
TBitmap::TBitmap(int width, int height, int rowPadding)
    : FPadding((std::max(rowPadding, 0) + 3) / 4 * 4)
{
    SetSize(width, height);
    TLiveObjects<TBitmap>::Add(this);
}

TBitmap::~TBitmap()
{
    TLiveObjects<TBitmap>::Remove(this);
}

void TBitmap::SetSize(int width, int height)
{
    width = std::max(width, 0);
    height = std::max(height, 0);
    if (width > kMaxSide || height > kMaxSide)
        throw std::runtime_error("Bitmap size " + std::to_string(width) + " x " +
                                 std::to_string(height) + " is too large");
    FWidth = width;
    FHeight = height;
    if (IsEmpty()) {
        FPitch = 0;
        FPixels.clear();
        FPixels.shrink_to_fit();
        return;
    }
    FPitch = width * 4 + FPadding;
    // assign replaces all pixels with zeros, so resizing discards the old picture.
    FPixels.assign(size_t(FPitch) * size_t(height), 0);
}

QImage TBitmap::Image()
{
    if (IsEmpty())
        return QImage();
    // The QImage points into FPixels without a copy, and the pointer is invalid after a resize;
    // ToImage copies instead.
    return QImage(FPixels.data(), FWidth, FHeight, FPitch, QImage::Format_RGBA8888);
}

QImage TBitmap::ToImage() const
{
    if (IsEmpty())
        return QImage();
    return QImage(FPixels.data(), FWidth, FHeight, FPitch, QImage::Format_RGBA8888).copy();
}

bool TBitmap::Map(TBitmapMap &map)
{
    if (IsEmpty())
        return false;
    map = {FPixels.data(), FPitch, FWidth, FHeight};
    return true;
}

bool TBitmap::Map(TBitmapMap &map) const
{
    return const_cast<TBitmap *>(this)->Map(map);
}

void CopyBitmapToBuffer(void *buffer, const TBitmap *bitmap, int width, int height)
{
    if (!buffer || width <= 0 || height <= 0)
        return;
    auto *dst = static_cast<uint8_t *>(buffer);
    const int rowBytes = width * 4;
    TBitmapMap map;
    // A missing or unmappable bitmap leaves the whole buffer opaque black.
    if (!bitmap || !bitmap->Map(map)) {
        FillBlack(dst, size_t(width) * size_t(height));
        return;
    }
    // The single-copy path applies only when the bitmap has the same size and no row padding.
    if (map.Width == width && map.Height == height && map.Pitch == rowBytes) {
        std::memcpy(dst, map.Data, size_t(rowBytes) * size_t(height));
        return;
    }
    // Otherwise the overlap is copied and the rest is blackened. With a 100 × 50 buffer and an 80
    // × 60 bitmap, 80 × 50 pixels are copied, and 20 black pixels end each of the 50 rows.
    const int w = std::min(width, map.Width);
    const int h = std::min(height, map.Height);
    CopyRows(dst, rowBytes, map.Data, map.Pitch, w, h);
    if (w < width)
        for (int y = 0; y < h; ++y)
            FillBlack(dst + size_t(y) * rowBytes + size_t(w) * 4, size_t(width - w));
    if (h < height)
        FillBlack(dst + size_t(h) * rowBytes, size_t(width) * size_t(height - h));
}

void CopyBufferToBitmap(const void *buffer, TBitmap *bitmap, int width, int height)
{
    if (!buffer || !bitmap || width <= 0 || height <= 0)
        return;
    const auto *src = static_cast<const uint8_t *>(buffer);
    const int rowBytes = width * 4;
    TBitmapMap map;
    if (!bitmap->Map(map))
        return;
    if (map.Width == width && map.Height == height && map.Pitch == rowBytes) {
        std::memcpy(map.Data, src, size_t(rowBytes) * size_t(height));
        return;
    }
    // Bitmap pixels beyond the buffer's width or height keep their old values.
    CopyRows(map.Data, map.Pitch, src, rowBytes, std::min(width, map.Width),
             std::min(height, map.Height));
}

void TAVBitmap::CopyDataFromBitmap(const TBitmap &ABitmap)
{
    // The bitmap's size must match the video size exactly, while CopyDataToBitmap resizes its
    // target instead of throwing.
    if (ABitmap.Width() != FVideoWidth)
        throw std::runtime_error("Bitmap Width incorrect");
    if (ABitmap.Height() != FVideoHeight)
        throw std::runtime_error("Bitmap Height incorrect");
    CopyBitmapToBuffer(FBuffer, &ABitmap, FVideoWidth, FVideoHeight);
}

void TAVBitmap::CopyDataToBitmap(TBitmap &ABitmap)
{
    if (ABitmap.Width() != FVideoWidth)
        ABitmap.SetWidth(FVideoWidth);
    if (ABitmap.Height() != FVideoHeight)
        ABitmap.SetHeight(FVideoHeight);
    CopyBufferToBitmap(FBuffer, &ABitmap, FVideoWidth, FVideoHeight);
}

} // namespace avplayer
