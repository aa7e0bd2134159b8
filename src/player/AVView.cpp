// The view control: its bitmap, the copy of a picture into it, and its painting.
#include "player/AVView.h"

#include <QPainter>
#include <QPaintEvent>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace avplayer {

// ---- Free routines ----

float calculate_display_rect(AVRational sar, QRectF &R, const QRectF &Target)
{
    // A zero numerator or any non-positive ratio falls back to square pixels (aspect 1).
    double aspect = sar.num == 0 ? 0.0 : double(sar.num) / double(sar.den);
    if (!(aspect > 0))
        aspect = 1.0;
    const double tw = Target.width();
    const double th = Target.height();
    // An empty target leaves R unchanged and returns 1.
    if (tw * th == 0)
        return 1.0f;
    // The display aspect is the sample aspect times the bitmap's width over height. For example,
    // sar 1:1, R 1920x1080 and a target of 800x600 give 1.7778 and a width of 1066, which is over
    // 800, so the result is 800x450 at left 0, top 75.
    aspect = aspect * R.width() / R.height();
    // Rounded to the nearest integer, ties to even, then made even.
    auto evenRound = [](double x) { return double(int64_t(std::nearbyint(x)) & ~int64_t(1)); };
    double height = th;
    double width = evenRound(th * aspect);
    if (width > tw) {
        width = tw;
        height = evenRound(tw / aspect);
    }
    const float left = float(Target.left()) + float(tw) / 2.0f - float(width) / 2.0f;
    const float top = float(Target.top()) + float(th) / 2.0f - float(height) / 2.0f;
    R = QRectF(left, top, width, height);
    return float(aspect);
}

// Pixels are 4 bytes with alpha in byte 3. With a negative stride, data is taken as the lowest row
// in memory: the walk starts at the highest row and steps back by stride.
void SetAlphaOpaque(uint8_t *data, int width, int height, int stride)
{
    if (width <= 0 || height <= 0)
        return;
    if (stride < 0)
        data += ptrdiff_t(height - 1) * -ptrdiff_t(stride);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x)
            data[4 * x + 3] = 255;
        data += stride;
    }
}

void CopyPicture(QImage &target, const AVFrame *frame, AVFrame *wrapper, bool fixAlpha)
{
    if (target.isNull() || !frame || !frame->data[0])
        return;
    uint8_t *bits = target.bits(); // the map for writing
    if (!bits)
        return;
    const int pitch = int(target.bytesPerLine());
    const int bw = target.width();
    const int bh = target.height();
    const int A = AlignedWidth(frame->width);
    // Never beyond the bitmap: a picture queued before a size change may be larger.
    const int rows = std::min(frame->height, bh);
    // The wrapper's planes are aimed at the bitmap's own bits at A by the frame height, with a
    // line alignment of 1. Nothing is copied.
    if (wrapper)
        AV.av_image_fill_arrays(wrapper->data, wrapper->linesize, bits, AVPixelFormat(RGBPixelFormat),
                                A, frame->height, 1);
    // One block copy serves only when the bitmap's pitch equals the frame's line size and its
    // width equals A.
    if (pitch == frame->linesize[0] && bw == A) {
        std::memcpy(bits, frame->data[0], size_t(A) * size_t(rows) * 4);
    } else {
        // Otherwise rows are copied c pixels wide, the smallest of the frame row, A and the bitmap
        // width. For example, linesize 7680, A 1920 and bw 1280 give 1280.
        const int c = std::min({std::abs(frame->linesize[0] / 4), A, bw});
        uint8_t *dst[4] = {bits, nullptr, nullptr, nullptr};
        int dstLines[4] = {pitch, 0, 0, 0};
        AV.av_image_copy(dst, dstLines, const_cast<const uint8_t **>(frame->data), frame->linesize,
                         AVPixelFormat(RGBPixelFormat), c, rows);
    }
    // Alpha is forced to 255 over exactly the area that was copied.
    if (fixAlpha)
        SetAlphaOpaque(bits, std::min(A, bw), rows, pitch);
}

// ---- TAVView ----

TAVView::TAVView(QWidget *AOwner) : QWidget(AOwner)
{
    // The library is loaded before the first AV call below.
    LoadAVLib();
    FFrameRGB = AV.av_frame_alloc();
    if (!FFrameRGB)
        throw std::runtime_error("Could not allocate a frame");
}

TAVView::~TAVView()
{
    // The view leaves its player's view list and notifications before its frame is freed.
    SetPlayer(nullptr);
    if (FFrameRGB)
        AV.av_frame_free(&FFrameRGB);
}

// Assigning the same player does nothing. Otherwise the old player drops this view and the new one
// registers it.
void TAVView::SetPlayer(TAVPlayer *Value)
{
    if (Value == FPlayer)
        return;
    if (FPlayer) {
        FPlayer->RemoveFreeNotification(this);
        FPlayer->UnRegisterView(this);
    }
    FPlayer = Value;
    if (Value) {
        Value->RegisterView(this);
        Value->FreeNotification(this);
    }
}

void TAVView::Notification(QObject *AComponent, TOperation)
{
    // Only the player's own destruction clears the pointer, so no dangling player is kept.
    if (AComponent && AComponent == static_cast<QObject *>(FPlayer))
        SetPlayer(nullptr);
}

void TAVView::SetWrapMode(TImageWrapMode v)
{
    FWrapMode = v;
    update();
}

void TAVView::SetDisableInterpolation(bool v)
{
    FDisableInterpolation = v;
    update();
}

void TAVView::SetBitmapMargins(const QMarginsF &v)
{
    FBitmapMargins = v;
    update();
}

void TAVView::DrawFrame(AVFrame *frame)
{
    // Without a player the picture is taken as RGB.
    if (FPlayer && !FPlayer->FRGBMode)
        throw std::runtime_error("TAVView only support RGB Mode");
    // Alpha is made opaque only when the player reports that its decoder gives RGB.
    CopyPicture(FBitmap, frame, FFrameRGB, FPlayer && FPlayer->DecoderGivesRGB());
    update();
}

void TAVView::SetVideoSize(int width, int height)
{
    if (width > 0 && height > 0) {
        // A new size discards the previous picture; the new bitmap starts out transparent. A
        // non-positive size leaves a null image that paints nothing.
        FBitmap = QImage(width, height, QImage::Format_RGBA8888);
        FBitmap.fill(Qt::transparent);
    } else {
        FBitmap = QImage();
    }
    update();
}

void TAVView::Clear(TAlphaColor color)
{
    if (!FBitmap.isNull())
        FBitmap.fill(QColor::fromRgba(color));
    update();
}

void TAVView::paintEvent(QPaintEvent *)
{
    const QImage &B = FBitmap;
    if (B.isNull() || B.width() == 0 || B.height() == 0)
        return;
    QPainter p(this);
    const double BW = B.width();
    const double BH = B.height();
    const QRectF local(0, 0, width(), height());
    const QRectF whole(0, 0, BW, BH);
    auto draw = [&](const QRectF &dst, const QRectF &src, bool highSpeed) {
        p.setRenderHint(QPainter::SmoothPixmapTransform, !highSpeed);
        p.drawImage(dst, B, src);
    };

    const QMarginsF &m = FBitmapMargins;
    // With margins the bitmap is drawn as nine slices. The corners keep their size, the edges
    // stretch one way, and the centre stretches both ways, all without smoothing.
    if (!m.isNull()) {
        const double L = m.left(), T = m.top(), Rm = m.right(), Bm = m.bottom();
        const double W = local.width(), H = local.height();
        auto box = [](double l, double t, double r, double b) { return QRectF(QPointF(l, t), QPointF(r, b)); };
        draw(box(0, 0, L, T), box(0, 0, L, T), true);
        draw(box(L, 0, W - Rm, T), box(L, 0, BW - Rm, T), true);
        draw(box(W - Rm, 0, W, T), box(BW - Rm, 0, BW, T), true);
        draw(box(0, T, L, H - Bm), box(0, T, L, BH - Bm), true);
        draw(box(L, T, W - Rm, H - Bm), box(L, T, BW - Rm, BH - Bm), true);
        draw(box(W - Rm, T, W, H - Bm), box(BW - Rm, T, BW, BH - Bm), true);
        draw(box(0, H - Bm, L, H), box(0, BH - Bm, L, BH), true);
        draw(box(L, H - Bm, W - Rm, H), box(L, BH - Bm, BW - Rm, BH), true);
        draw(box(W - Rm, H - Bm, W, H), box(BW - Rm, BH - Bm, BW, BH), true);
        return;
    }

    switch (FWrapMode) {
    case TImageWrapMode::Original:
        p.save();
        p.setClipRect(local);
        // In Original mode the bitmap sits at its own size at the top left, cut to the control.
        draw(whole, whole, true);
        p.restore();
        break;
    case TImageWrapMode::Fit: {
        QRectF R = whole;
        // Without a player the ratio is {0,0}, so Fit assumes square pixels.
        const AVRational sar = FPlayer ? FPlayer->FSar.load() : AVRational{0, 0};
        calculate_display_rect(sar, R, local);
        draw(R, whole, FDisableInterpolation);
        break;
    }
    case TImageWrapMode::Stretch:
        draw(local, whole, FDisableInterpolation);
        break;
    case TImageWrapMode::Tile: {
        p.save();
        p.setClipRect(local);
        // The counts are rounded, and the loops run through ni and nj inclusive so the remainder
        // is covered. For example, a width of 1000 over 300 gives 3, and tiles at 0, 300, 600 and
        // 900 reach 1200; the clip cuts off the overflow.
        const int ni = int(std::nearbyint(local.width() / BW));
        const int nj = int(std::nearbyint(local.height() / BH));
        for (int i = 0; i <= ni; ++i)
            for (int j = 0; j <= nj; ++j)
                draw(QRectF(i * BW, j * BH, BW, BH), whole, true);
        p.restore();
        break;
    }
    case TImageWrapMode::Center: {
        // The bitmap at its own size centred in the control, cut to the control: one draw.
        const QRectF R(local.left() + (local.width() - BW) / 2, local.top() + (local.height() - BH) / 2, BW, BH);
        // The source is the visible part shifted into bitmap coordinates. For example, a 200x100
        // control and a 400x50 bitmap give R (-100,25,400,50), C (0,25,200,50) and source
        // (100,0,200,50).
        const QRectF C = local.intersected(R);
        if (!C.isEmpty())
            draw(C, C.translated(-R.topLeft()), true);
        break;
    }
    // Place paints nothing.
    case TImageWrapMode::Place:
        break;
    }
}

} // namespace avplayer
