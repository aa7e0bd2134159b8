// The display stage: subtitles act on the due picture, which is then handed to the main thread
// and drawn into every registered view; inputs without video show the cover image instead.
#include "player/AVPlayer.h"
#include "platform/MainThread.h"
#include "platform/PlayerThread.h"

#include <QDateTime>

#include <cmath>
#include <cstdlib>

namespace avplayer {

void TAVPlayer::VideoDisplay()
{
    if (FVideoStream)
        VideoImageDisplay();
    else if (FAudioStream)
        DisplayCoverImage();
}

void TAVPlayer::VideoImageDisplay()
{
    TVideoFrame *vp = pictq->peek_last();
    if (FSubtitleStream && subpq && subpq->nb_remaining() > 0) {
        TVideoFrame *sp = subpq->peek();
        // A picture without a time (NaN) never makes a subtitle due.
        if (vp->pts >= sp->pts + double(sp->sub.start_display_time) / 1000.0) {
            for (unsigned i = 0; i < sp->sub.num_rects; ++i) {
                AVSubtitleRect *rect = sp->sub.rects[i];
                if (sp->sub.format == 0) {
                    if (vp->bmp)
                        BlendSubtitleRect(vp, rect);
                } else {
                    DoSubtitle(QString::fromUtf8(rect->text ? rect->text : ""),
                               QString::fromUtf8(rect->ass ? rect->ass : ""));
                }
            }
        }
    }
    FCurrentVP = vp;
    platform::Synchronize(this, [this] { ShowCurrentFrame(); });
}

void TAVPlayer::DisplayCoverImage()
{
    int width, height;
    {
        std::lock_guard<std::mutex> lock(FMutex);
        width = FCoverImage.width();
        height = FCoverImage.height();
    }
    if (width == 0 || height == 0 || !pictq)
        return;
    TVideoFrame *vp = pictq->slot(0);
    FCurrentVP = vp;
    FFrameCover = AV.av_frame_alloc();
    vp->bmp = FFrameCover;
    try {
        platform::Synchronize(this, [this] { PaintCoverFrame(); });
    } catch (...) {
        // The wrapper is freed once: by the display that showed it, else here.
        if (vp->bmp)
            AV.av_frame_free(&vp->bmp);
        FFrameCover = nullptr;
        throw;
    }
    if (vp->bmp)
        AV.av_frame_free(&vp->bmp);
    FFrameCover = nullptr;
    platform::PlayerThread::Sleep(100);
}

void TAVPlayer::ShowCurrentFrame()
{
    if (FAbortRequest)
        return;
    TVideoFrame *vp = FCurrentVP;
    if (vp && vp->bmp)
        DoVideoDisplay(vp->bmp);
    for (size_t i = 0; i < FViewList.size(); ++i) {
        if (vp && vp->bmp)
            ShowFrameInView(FViewList[i]);
    }
    // Each picture is drawn once: its RGB clone (or the cover wrapper) goes now.
    if (vp && vp->bmp)
        AV.av_frame_free(&vp->bmp);

    const double now = double(QDateTime::currentMSecsSinceEpoch());
    if (FFrameNumber == 0)
        FFPSTime = now;
    ++FFrameNumber;
    double s = std::trunc(std::fabs(now - FFPSTime) / 1000.0);
    if (s == 0)
        s = 1;
    FFps = double(FFrameNumber) / s;
}

void TAVPlayer::ShowFrameInView(IAVView *AView)
{
    if (!FAbortRequest && FCurrentVP && FCurrentVP->bmp)
        AView->DrawFrame(FCurrentVP->bmp);
}

void TAVPlayer::PaintCoverFrame()
{
    if (FAbortRequest)
        return;
    QImage cover;
    {
        std::lock_guard<std::mutex> lock(FMutex);
        cover = FCoverImage;  // shares the pixels; the setter's next change detaches
    }
    if (cover.format() != QImage::Format_RGBA8888)
        cover = cover.convertToFormat(QImage::Format_RGBA8888);
    if (cover.isNull() || !FFrameCover)
        return;  // nothing to read: the wrapper is freed by the caller
    FFrameCover->data[0] = const_cast<uint8_t *>(cover.constBits());
    FFrameCover->linesize[0] = int(cover.bytesPerLine());
    FFrameCover->width = cover.width();
    FFrameCover->height = cover.height();
    FFrameCover->format = RGBPixelFormat;
    ShowCurrentFrame();
}

void TAVPlayer::NotifyVideoSize()
{
    for (size_t i = 0; i < FViewList.size(); ++i) {
        FViewList[i]->SetVideoSize(AlignedWidth(VideoWidth()), VideoHeight());
        FViewList[i]->Clear(0xFF000000u);
    }
}

void TAVPlayer::NotifyCoverSize()
{
    int width, height;
    {
        std::lock_guard<std::mutex> lock(FMutex);
        width = FCoverImage.width();
        height = FCoverImage.height();
    }
    for (size_t i = 0; i < FViewList.size(); ++i)
        FViewList[i]->SetVideoSize(width, height);
}

} // namespace avplayer
