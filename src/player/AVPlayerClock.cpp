// Clocks of the player, the choice of the master clock, pausing and single steps.
#include "player/AVPlayer.h"

#include <cerrno>
#include <cmath>

namespace avplayer {

double TAVPlayer::Now()
{
    if (FNowSource)
        return FNowSource();
    return double(AV.av_gettime_relative()) / 1000000.0;
}

void TAVPlayer::init_clock(TClock &c, const std::atomic<int> *queue_serial)
{
    avplayer::init_clock(c, queue_serial, Now());
}

void TAVPlayer::set_clock_at(TClock &c, double pts, int serial, double time)
{
    avplayer::set_clock_at(c, pts, serial, time);
}

void TAVPlayer::set_clock(TClock &c, double pts, int serial)
{
    avplayer::set_clock(c, pts, serial, Now());
}

double TAVPlayer::get_clock(const TClock &c)
{
    return avplayer::get_clock(c, Now());
}

void TAVPlayer::set_clock_speed(TClock &c, double speed)
{
    avplayer::set_clock_speed(c, speed, Now());
}

void TAVPlayer::sync_clock_to_slave(TClock &c, const TClock &slave)
{
    avplayer::sync_clock_to_slave(c, slave, Now());
}

int TAVPlayer::get_master_sync_type()
{
    switch (FClockType.load()) {
    case TAVClock::clVideo:
        return FVideoStream.load() ? AV_SYNC_VIDEO_MASTER : AV_SYNC_AUDIO_MASTER;
    case TAVClock::clAudio:
        if (!FAudioStream.load())
            return AV_SYNC_EXTERNAL_CLOCK;
        // Once the sound has been played out, its clock stands still at its end: the pictures
        // that go on after it lead, or each would be held back (a long one by up to 10 s).
        if (FVideoStream.load() && SoundEndedSerial())
            return AV_SYNC_VIDEO_MASTER;
        return AV_SYNC_AUDIO_MASTER;
    case TAVClock::clExternal:
        break;
    }
    return AV_SYNC_EXTERNAL_CLOCK;
}

int TAVPlayer::SoundEndedSerial() const
{
    if (!FAudioQ)
        return 0;
    const int serial = FAudioQ->Serial();
    return FAudioEndSerial == serial ? serial : 0;
}

double TAVPlayer::get_master_clock()
{
    switch (get_master_sync_type()) {
    case AV_SYNC_VIDEO_MASTER:
        return get_clock(vidclk);
    case AV_SYNC_AUDIO_MASTER:
        return get_clock(audclk);
    default:
        return get_clock(extclk);
    }
}

void TAVPlayer::stream_toggle_pause()
{
    std::lock_guard guard(FPauseLock);
    const double now = Now();
    if (FPaused) {
        // Resuming: the paused time does not count as lateness of the shown picture.
        frame_timer = frame_timer + now - vidclk.LastUpdated();
        if (FReadPauseReturn != AVERROR(ENOSYS))
            vidclk.SetPaused(false);
        avplayer::set_clock(vidclk, avplayer::get_clock(vidclk, now), vidclk.serial, now);
    }
    avplayer::set_clock(extclk, avplayer::get_clock(extclk, now), extclk.serial, now);
    const bool paused = !FPaused;
    FPaused = paused;
    extclk.SetPaused(paused);
    vidclk.SetPaused(paused);
    audclk.SetPaused(paused);
}

bool TAVPlayer::TogglePauseWhen(bool paused)
{
    std::lock_guard guard(FPauseLock);
    if (FPaused != paused)
        return false;
    stream_toggle_pause();
    return true;
}

bool TAVPlayer::UpdateStepState(bool isVideo)
{
    int bit = 0;
    if (isVideo && FVideoStream.load())
        bit = 2;
    else if (!isVideo && FAudioStream.load())
        bit = 1;
    if (!bit)
        return false;
    const int old = FStep.fetch_and(~bit);
    // Only the call that took the last pending bit ends the step, so two threads finishing
    // their parts at once pause the player once, never twice (which would play on).
    if ((old & bit) == 0 || (old & ~bit) != 0)
        return false;
    TogglePauseWhen(false);
    return true;
}

void TAVPlayer::CheckExternalClockSpeed()
{
    const double speed = extclk.Speed();
    const double next = external_clock_speed_step(
        speed, FVideoStreamIndex >= 0, FVideoQ ? FVideoQ->NbPackets() : 0, FAudioStreamIndex >= 0,
        FAudioQ ? FAudioQ->NbPackets() : 0);
    if (next != speed)
        set_clock_speed(extclk, next);
}

double TAVPlayer::compute_target_delay(double delay)
{
    if (get_master_sync_type() == AV_SYNC_VIDEO_MASTER)
        return delay;
    const double diff = get_clock(vidclk) - get_master_clock();
    return avplayer::compute_target_delay(delay, diff, max_frame_duration);
}

double TAVPlayer::vp_duration(TVideoFrame *vp, TVideoFrame *nextvp)
{
    // Pictures of different generations follow each other like different serials.
    if (vp->generation != nextvp->generation)
        return 0.0;
    return vp_duration_of(vp->serial, vp->pts, vp->duration, nextvp->serial, nextvp->pts,
                          max_frame_duration);
}

void TAVPlayer::update_video_pts(double pts, int64_t /*pos*/, int serial)
{
    set_clock(vidclk, pts, serial);
    sync_clock_to_slave(extclk, vidclk);
}

} // namespace avplayer
