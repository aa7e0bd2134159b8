#pragma once
// The control that shows a player's pictures: a widget holding one RGBA image (its bitmap),
// painted in one of the wrap modes.
//
//   auto *view = new TAVView(window);
//   view->SetPlayer(player);      // registers with the player; each side drops the other when it goes
//   view->SetWrapMode(TImageWrapMode::Fit);
#include "player/AVPlayer.h"

#include <QImage>
#include <QMarginsF>
#include <QPointer>
#include <QRectF>
#include <QWidget>

namespace avplayer {

// How the bitmap is laid into the control.
enum class TImageWrapMode { Original, Fit, Stretch, Tile, Center, Place };

// Fits R (on entry the whole bitmap) into Target with the picture's display aspect ratio (sar is
// the sample aspect ratio), the computed side rounded to an even number of pixels, centred.
// Returns the aspect used. A Target of zero area leaves R unchanged and returns 1.
float calculate_display_rect(AVRational sar, QRectF &R, const QRectF &Target);

// Sets the alpha byte of every pixel of a 32-bit picture to 255 (negative stride: bottom-up rows).
void SetAlphaOpaque(uint8_t *data, int width, int height, int stride);

// Copies a picture (RGBA rows) into target: one block copy when the row layouts agree, else row
// by row; never beyond target's own width and height. fixAlpha makes the copied alpha opaque.
// Nothing is copied into a null target. wrapper is a frame without buffers, re-pointed here.
void CopyPicture(QImage &target, const AVFrame *frame, AVFrame *wrapper, bool fixAlpha);

enum class TOperation { opInsert, opRemove };

class TAVView : public QWidget, public IAVView {
public:
    explicit TAVView(QWidget *AOwner = nullptr);
    ~TAVView() override;

    TAVPlayer *Player() const { return FPlayer; }
    // Leaves the current player (unregisters) and registers with the new one; nothing when equal.
    void SetPlayer(TAVPlayer *Value);
    // The player tells its views that it is going.
    void Notification(QObject *AComponent, TOperation Operation);

    TImageWrapMode WrapMode() const { return FWrapMode; }
    void SetWrapMode(TImageWrapMode v);
    bool DisableInterpolation() const { return FDisableInterpolation; }
    void SetDisableInterpolation(bool v);
    QMarginsF BitmapMargins() const { return FBitmapMargins; }
    void SetBitmapMargins(const QMarginsF &v);
    int SlideshowTag() const { return FSlideTag; }
    void SetSlideshowTag(int v) { FSlideTag = v; }
    // The view's bitmap.
    const QImage &Bitmap() const { return FBitmap; }

    // IAVView
    void DrawFrame(AVFrame *frame) override;
    void SetVideoSize(int width, int height) override;
    void Clear(TAlphaColor color) override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    TAVPlayer *FPlayer = nullptr;
    int FSlideTag = 0;
    AVFrame *FFrameRGB = nullptr;   // wrapper pointed at the bitmap for each copy
    QImage FBitmap;                 // RGBA8888
    TImageWrapMode FWrapMode = TImageWrapMode::Fit;
    bool FDisableInterpolation = true;
    QMarginsF FBitmapMargins;
};

} // namespace avplayer
