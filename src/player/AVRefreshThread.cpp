// The refresh thread and its pass: decides when the next picture is due, drops late and stale
// pictures, retires expired subtitles, ends steps and hands the picture to the display.
#include "player/AVPlayer.h"
#include "platform/PlayerThread.h"

#include <cmath>

namespace avplayer {

// Calls VideoRefresh every few milliseconds until the player closes.
class TAVRefreshThread final : public platform::PlayerThread {
public:
    explicit TAVRefreshThread(TAVPlayer *Player) : FPlayer(Player) {}
    ~TAVRefreshThread() override
    {
        Terminate();
        WaitFor();
    }

protected:
    void Execute() override
    {
        while (!Terminated() && !FPlayer->FAbortRequest) {
            if (!FPlayer->FPaused) {
                FPlayer->VideoRefresh();
                FPlayer->CheckPlaybackEnd();
            }
            // Sound without pictures needs no fine timing.
            const bool soundOnly = FPlayer->FAudioStream.load() && !FPlayer->FVideoStream.load();
            Sleep(soundOnly ? 20 : 5);
        }
    }

private:
    TAVPlayer *const FPlayer;
};

std::unique_ptr<platform::PlayerThread> TAVPlayer::NewRefreshThread()
{
    return std::make_unique<TAVRefreshThread>(this);
}

namespace {
// A picture whose packet serial or generation is no longer current must never be shown:
// it is dropped unshown and its picture freed, so that even as the kept "last shown" slot
// nothing of it is drawn.
bool IsStale(const TVideoFrame *vp, int queueSerial, int generation)
{
    return vp->serial != queueSerial || vp->generation != generation;
}
} // namespace

void TAVPlayer::VideoRefresh()
{
    FRefresh = true;
    struct ResetFlag {
        std::atomic<bool> &flag;
        ~ResetFlag() { flag = false; }
    } resetFlag{FRefresh};

    auto display = [this] {
        if (FDisplayHook)
            FDisplayHook();
        else
            VideoDisplay();
    };

    if (!FPaused && get_master_sync_type() == AV_SYNC_EXTERNAL_CLOCK && FIsRealTime)
        CheckExternalClockSpeed();

    if (!FVideoStream.load()) {
        if (FAudioStream.load())
            display();
        return;
    }
    TFrameQueue &q = *pictq;
    bool reachedEnd = false; // left the picture loop with a picture made current

    for (;;) {
        if (q.nb_remaining() == 0)
            break;
        TVideoFrame *lastvp = q.peek_last();
        TVideoFrame *vp = q.peek();
        const int generation = FPictGeneration;
        if (IsStale(vp, FVideoQ->Serial(), generation)) {
            AV.av_frame_free(&vp->bmp);
            q.next();
            continue;
        }
        if (lastvp->serial != vp->serial || lastvp->generation != vp->generation)
            frame_timer = Now();
        if (FPaused)
            break;

        const double last_duration = vp_duration(lastvp, vp);
        const double delay = compute_target_delay(last_duration);
        const double time = Now();
        if (time < frame_timer + delay)
            return; // not due yet: the next pass tries again
        frame_timer = frame_timer + delay;
        if (delay > 0 && time - frame_timer > AV_SYNC_FRAME_TIMER_RESET)
            frame_timer = time;

        {
            std::lock_guard guard(q.mutex);
            if (!std::isnan(vp->pts))
                update_video_pts(vp->pts, vp->pos, vp->serial);
        }

        if (q.nb_remaining() > 1) {
            TVideoFrame *nextvp = q.peek_next();
            const double duration = vp_duration(vp, nextvp);
            if (!(FStep & 2) && FFrameDrop && time > frame_timer + duration) {
                q.next(); // late: dropped unshown
                continue;
            }
        }
        reachedEnd = true;
        break;
    }

    if (reachedEnd) {
        if (FSubtitleStream.load() && subpq) {
            const double videoPts = vidclk.Pts();
            while (subpq->nb_remaining() > 0) {
                TVideoFrame *sp = subpq->peek();
                TVideoFrame *sp2 = subpq->nb_remaining() > 1 ? subpq->peek_next() : nullptr;
                if (sp->serial != FSubtitleQ->Serial()
                    || videoPts > sp->pts + sp->sub.end_display_time / 1000.0
                    || (sp2 && videoPts > sp2->pts + sp2->sub.start_display_time / 1000.0))
                    subpq->next();
                else
                    break;
            }
        }
        q.next();
        if (FStep != 0 && !FPaused)
            UpdateStepState(true);
    }

    if (q.rindex_shown != 0)
        display();
}

bool TAVPlayer::VideoPlayedOut(int serial)
{
    TFrameQueue &q = *pictq;
    if (!q.ended(serial))
        return false;
    // The picture shown last belongs to this serial: it stays for its own duration first.
    const TVideoFrame *last = q.peek_last();
    if (!q.rindex_shown || last->serial != serial || last->generation != FPictGeneration)
        return true;
    double shownFor = last->duration;
    if (!(shownFor > 0) || shownFor > max_frame_duration)
        shownFor = 0;
    return Now() >= frame_timer + shownFor;
}

void TAVPlayer::CheckPlaybackEnd()
{
    const bool video = FVideoStream.load() && pictq && FVideoQ;
    const bool audio = FAudioStream.load() && sampq && FAudioQ;
    if (!video && !audio)
        return;
    const int videoSerial = video ? FVideoQ->Serial() : 0;
    const int audioSerial = audio ? FAudioQ->Serial() : 0;
    // One report per playback: a seek or a stream switch starts a new one with new serials.
    if (FEndVideoSerial == videoSerial && FEndAudioSerial == audioSerial)
        return;
    if (video && !VideoPlayedOut(videoSerial))
        return;
    if (audio && (FAudioEndSerial != audioSerial || AV.av_gettime_relative() < FAudioEndTime))
        return;
    FEndVideoSerial = videoSerial;
    FEndAudioSerial = audioSerial;
    SignalPlaybackFinished();
}

} // namespace avplayer
