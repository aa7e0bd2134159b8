#pragma once
// Pictures that an application draws and the player plays as video ("bmpcap", "bmpcap2"), and the
// helpers that copy pixels between such a picture and a raw buffer of 32-bit RGBA pixels.
//
//   TBitmap bmp(640, 480);
//   {
//       std::lock_guard lock(BitmapCapLock);   // when another thread plays it
//       QImage image = bmp.Image();
//       QPainter p(&image);
//       p.fillRect(0, 0, 640, 480, Qt::red);
//   }
//   player->SetInputFormat("bmpcap");
//   player->OpenMovie(QString::fromStdString(ObjectNumber(&bmp)), false, true);
#include <QImage>

#include <cstdint>
#include <mutex>
#include <vector>

namespace avplayer {

// Held while a "bmpcap" frame is copied out of its bitmap. An application that draws into (or
// resizes) that bitmap from another thread holds it too, so that no frame is copied half drawn.
extern std::mutex BitmapCapLock;

// The pixels of a bitmap as mapped for reading or writing: Height rows of Pitch bytes, the first
// Width x 4 bytes of each row being RGBA pixels.
struct TBitmapMap {
    uint8_t *Data = nullptr;
    int Pitch = 0;
    int Width = 0;
    int Height = 0;
};

// An RGBA8888 picture (red, green, blue, alpha bytes in that order). Its rows may carry padding
// at their end. Every bitmap is a live object that a movie name may name by its number
// (ObjectNumber) while it exists. Not thread-safe: see BitmapCapLock.
class TBitmap {
public:
    TBitmap();
    // rowPadding: extra bytes at the end of each row, rounded up to a multiple of 4.
    TBitmap(int width, int height, int rowPadding = 0);
    ~TBitmap();
    TBitmap(const TBitmap &) = delete;
    TBitmap &operator=(const TBitmap &) = delete;

    int Width() const { return FWidth; }
    int Height() const { return FHeight; }
    int Pitch() const { return FPitch; }
    bool IsEmpty() const { return FWidth <= 0 || FHeight <= 0; }
    // A new size; the pixels become transparent black. Negative sizes count as 0.
    // Throws std::runtime_error for a size beyond 32768 x 32768.
    void SetSize(int width, int height);
    void SetWidth(int width) { SetSize(width, FHeight); }
    void SetHeight(int height) { SetSize(FWidth, height); }

    // An image over the bitmap's own pixels, to draw into (a null image while the bitmap is
    // empty). Valid until the next resize; each call makes a new one, so a copy kept elsewhere
    // never makes drawing go to a private copy.
    QImage Image();
    // A copy of the pixels as an image of their own.
    QImage ToImage() const;

    // The pixels for direct access; false (and nothing mapped) for an empty bitmap.
    bool Map(TBitmapMap &map);
    bool Map(TBitmapMap &map) const;

private:
    int FWidth = 0, FHeight = 0, FPitch = 0, FPadding = 0;
    std::vector<uint8_t> FPixels;
};

// Bitmap pixels into buffer, a block of width x height RGBA pixels with rows of width x 4 bytes.
// One block copy when the bitmap has exactly that size and no row padding, else row by row
// (av_image_copy). Only the part both share is copied; the rest of the buffer becomes opaque
// black, so a bitmap of another size (or an empty one) never makes the copy leave either buffer.
void CopyBitmapToBuffer(void *buffer, const TBitmap *bitmap, int width, int height);
// Buffer pixels (width x height, rows of width x 4 bytes) into the bitmap, in the same way; the
// bitmap's pixels outside the shared part stay as they are.
void CopyBufferToBitmap(const void *buffer, TBitmap *bitmap, int width, int height);

// A raw buffer of VideoWidth x VideoHeight RGBA pixels (rows without gaps) that belongs to the
// caller, and the copies between it and bitmaps of its size.
class TAVBitmap {
public:
    TAVBitmap(void *ABuf, int VideoWidth, int VideoHeight)
        : FBuffer(ABuf), FVideoWidth(VideoWidth), FVideoHeight(VideoHeight)
    {
    }
    // Bitmap into the buffer. Throws "Bitmap Width incorrect", then "Bitmap Height incorrect",
    // when the bitmap's size differs; the buffer is then unchanged.
    void CopyDataFromBitmap(const TBitmap &ABitmap);
    // The buffer into the bitmap, which first takes the buffer's width and height.
    void CopyDataToBitmap(TBitmap &ABitmap);

private:
    void *FBuffer;
    int FVideoWidth, FVideoHeight;
};

} // namespace avplayer
