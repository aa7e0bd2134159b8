// The refresh pass with an injected clock and a picture queue filled by the test: when a
// picture is due, how the master clock stretches or shortens its delay, late and stale
// pictures, steps, pause toggles and the choice of the master clock.
#include "player/AVPlayer.h"
#include "platform/PlayerThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

using namespace avplayer;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// A player whose refresh pass runs on the test's time and "draws" into a list: the stand-in
// display does what the real one does with the picture last taken from the queue (draws its
// picture when it still has one, then frees it).
class RefreshPlayer : public TAVPlayer {
public:
    using TAVPlayer::audclk;
    using TAVPlayer::extclk;
    using TAVPlayer::FAudioStream;
    using TAVPlayer::FClockType;
    using TAVPlayer::FFrameDrop;
    using TAVPlayer::FPaused;
    using TAVPlayer::FPictGeneration;
    using TAVPlayer::FReadPauseReturn;
    using TAVPlayer::FStep;
    using TAVPlayer::frame_timer;
    using TAVPlayer::FVideoQ;
    using TAVPlayer::FVideoStream;
    using TAVPlayer::get_master_sync_type;
    using TAVPlayer::pictq;
    using TAVPlayer::set_clock;
    using TAVPlayer::stream_toggle_pause;
    using TAVPlayer::TogglePauseWhen;
    using TAVPlayer::UpdateStepState;
    using TAVPlayer::vidclk;
    using TAVPlayer::FAbortRequest;
    using TAVPlayer::NewRefreshThread;
    using TAVPlayer::VideoRefresh;
    using TAVPlayer::CheckPlaybackEnd;
    using TAVPlayer::FAudioEndSerial;
    using TAVPlayer::FAudioEndTime;
    using TAVPlayer::FAudioQ;
    using TAVPlayer::FReadThread;
    using TAVPlayer::sampq;
    using TAVPlayer::StateTimerTick;

    void SignalPlaybackFinished() override
    {
        ++reports;
        TAVPlayer::SignalPlaybackFinished();
    }
    // One pass of the refresh thread at `at`.
    void PassAt(double at)
    {
        now = at;
        VideoRefresh();
        CheckPlaybackEnd();
    }
    int reports = 0;

    RefreshPlayer()
    {
        FNowSource = [this] { return now; };
        FVideoQ = std::make_unique<TAVPacketQueue>(EofPkt());
        FAudioQ = std::make_unique<TAVPacketQueue>(EofPkt());
        FVideoQ->Start();
        FAudioQ->Start();
        pictq = std::make_unique<TFrameQueue>(FVideoQ.get(), 4, 1);
        max_frame_duration = 10.0;
        init_clock(vidclk, FVideoQ->SerialPtr());
        init_clock(audclk, FAudioQ->SerialPtr());
        init_clock(extclk, &extclk.serial);
        FDisplayHook = [this] {
            TVideoFrame *vp = pictq->peek_last();
            ++displays;
            if (vp->bmp) {
                drawn.push_back(int(vp->pos));
                AV.av_frame_free(&vp->bmp);
            }
        };
    }

    // Queues a picture; its id travels in pos.
    void Queue(int id, double pts, int serial, int generation = 0, double duration = 0.04)
    {
        TVideoFrame *vp = pictq->peek_writable();
        ASSERT_NE(vp, nullptr);
        AV.av_frame_free(&vp->bmp);
        vp->bmp = AV.av_frame_alloc();
        vp->pts = pts;
        vp->duration = duration;
        vp->pos = id;
        vp->serial = serial;
        vp->generation = generation;
        pictq->push();
    }

    // Picture 0 at `pts` has been shown at `at`, with the video clock set from it and the audio
    // clock `videoAhead` seconds behind it (NaN: the audio clock has no value).
    void ShowFirst(double pts, double at, double videoAhead)
    {
        now = at;
        Queue(0, pts, FVideoQ->Serial());
        pictq->next();
        AV.av_frame_free(&pictq->peek_last()->bmp);
        frame_timer = at;
        set_clock(vidclk, pts, FVideoQ->Serial());
        if (!std::isnan(videoAhead))
            set_clock(audclk, pts - videoAhead, FAudioQ->Serial());
    }

    double now = 0;
    std::atomic<int> displays{0};
    std::vector<int> drawn;
    AVStream fakeVideo{};
    AVStream fakeAudio{};
};

struct Pic {
    int id;
    double pts;
    int serialOffset = 0; // relative to the queue's serial when queued
    int generation = 0;
};

struct Pass {
    double now;
    std::vector<Pic> queueBefore;
};

enum class Change { None, Seek, FilterChange };

struct RefreshCase {
    const char *name;
    double firstPts;
    double videoAhead;   // video clock minus audio clock (audio is the master)
    bool frameDrop;
    int step;
    Change change;       // made after the first queued pictures, before the passes
    std::vector<Pic> pics;
    std::vector<Pass> passes;
    std::vector<std::vector<int>> drawnAfterPass;
    double frameTimerAfter; // once the video clock lags the master, delays shrink to 0
    bool pausedAfter;
};

} // namespace

TEST(VideoRefresh, TimingTable)
{
    const RefreshCase cases[] = {
        {"on time: not before the picture's due time, then shown", 0.0, 0.0, true, 0, Change::None,
         {{1, 0.04}}, {{10.035, {}}, {10.045, {}}}, {{}, {1}}, 10.04, false},
        {"video ahead by the threshold: delay doubled", 0.0, 0.05, true, 0, Change::None,
         {{1, 0.04}}, {{10.075, {}}, {10.085, {}}}, {{}, {1}}, 10.08, false},
        {"exact 0.1 s picture ahead by 0.2: lengthened to 0.3, not doubled to 0.2", 0.0, 0.2, true, 0,
         Change::None, {{1, 0.1}}, {{10.25, {}}, {10.305, {}}}, {{}, {1}}, 10.3, false},
        {"0.5 s picture ahead by 0.2 lasts 0.7", 0.0, 0.2, true, 0, Change::None,
         {{1, 0.5}}, {{10.65, {}}, {10.705, {}}}, {{}, {1}}, 10.7, false},
        {"video behind by 0.5: due at once", 0.0, -0.5, true, 0, Change::None,
         {{1, 0.04}}, {{10.0, {}}}, {{1}}, 10.0, false},
        {"master clock unknown: nominal duration", 0.0, NaN, true, 0, Change::None,
         {{1, 0.04}}, {{10.035, {}}, {10.045, {}}}, {{}, {1}}, 10.04, false},
        {"a stall makes the frame timer jump to now", 0.0, 0.0, true, 0, Change::None,
         {{1, 0.04}}, {{10.5, {}}}, {{1}}, 10.5, false},
        {"late picture dropped when the next is due", 0.0, 0.0, true, 0, Change::None,
         {{1, 0.04}, {2, 0.08}}, {{10.09, {}}}, {{2}}, 10.04, false},
        {"late picture shown with frame dropping off", 0.0, 0.0, false, 0, Change::None,
         {{1, 0.04}, {2, 0.08}}, {{10.09, {}}, {10.09, {}}}, {{1}, {1, 2}}, 10.04, false},
        {"late picture shown while a video step is pending; the step then pauses", 0.0, 0.0, true, 2,
         Change::None, {{1, 0.04}, {2, 0.08}}, {{10.09, {}}}, {{1}}, 10.04, true},
        {"after a seek: stale pictures never drawn, the new one due at once", 0.0, 0.0, true, 0, Change::Seek,
         {{1, 0.04}, {2, 0.08}}, {{10.1, {}}, {10.5, {{3, 5.0}}}}, {{}, {3}}, 10.5, false},
        {"after a filter change: older pictures never drawn", 0.0, 0.0, true, 0, Change::FilterChange,
         {{1, 0.04, 0, 0}, {2, 0.08, 0, 0}}, {{10.1, {}}, {10.5, {{3, 0.12, 0, 1}}}}, {{}, {3}}, 10.5, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RefreshPlayer p;
        p.FVideoStream = &p.fakeVideo;
        p.FAudioStream = &p.fakeAudio;
        p.FClockType = TAVClock::clAudio;
        p.FFrameDrop = c.frameDrop;
        p.ShowFirst(c.firstPts, 10.0, c.videoAhead);
        const int serial = p.FVideoQ->Serial();
        for (const Pic &pic : c.pics)
            p.Queue(pic.id, pic.pts, serial + pic.serialOffset, pic.generation);
        if (c.change == Change::Seek)
            p.FVideoQ->Flush(); // the pictures queued so far belong to the serial now gone
        else if (c.change == Change::FilterChange)
            p.FPictGeneration = 1;
        p.FStep = c.step;
        ASSERT_EQ(c.passes.size(), c.drawnAfterPass.size());
        for (size_t i = 0; i < c.passes.size(); ++i) {
            for (const Pic &pic : c.passes[i].queueBefore)
                p.Queue(pic.id, pic.pts, p.FVideoQ->Serial() + pic.serialOffset, pic.generation);
            p.now = c.passes[i].now;
            p.VideoRefresh();
            EXPECT_EQ(p.drawn, c.drawnAfterPass[i]) << "after pass " << i;
        }
        EXPECT_NEAR(p.frame_timer, c.frameTimerAfter, 1e-9);
        EXPECT_EQ(bool(p.FPaused), c.pausedAfter);
        if (c.pausedAfter) {
            EXPECT_EQ(p.FStep, 0);
        }
    }
}

TEST(VideoRefresh, ShownPictureSetsTheVideoClock)
{
    RefreshPlayer p;
    p.FVideoStream = &p.fakeVideo;
    p.FClockType = TAVClock::clVideo;
    p.ShowFirst(0.0, 10.0, NaN);
    p.Queue(1, 0.04, p.FVideoQ->Serial());
    p.Queue(2, NaN, p.FVideoQ->Serial());
    p.now = 10.045;
    p.VideoRefresh();
    ASSERT_EQ(p.drawn, std::vector<int>{1});
    EXPECT_NEAR(avplayer::get_clock(p.vidclk, 10.045), 0.04, 1e-9);
    // The external clock follows the video clock when it has no value.
    EXPECT_NEAR(avplayer::get_clock(p.extclk, 10.045), 0.04, 1e-9);
    // A picture without a time stamp does not move the clock.
    p.now = 10.2;
    p.VideoRefresh();
    ASSERT_EQ(p.drawn, (std::vector<int>{1, 2}));
    EXPECT_NEAR(avplayer::get_clock(p.vidclk, 10.2), 0.04 + 0.155, 1e-9);
}

TEST(VideoRefresh, RepeatedPassWithoutNewPictureDrawsNothingAgain)
{
    RefreshPlayer p;
    p.FVideoStream = &p.fakeVideo;
    p.ShowFirst(0.0, 10.0, NaN);
    p.Queue(1, 0.04, p.FVideoQ->Serial());
    p.now = 10.05;
    p.VideoRefresh();
    p.VideoRefresh();
    p.VideoRefresh();
    EXPECT_EQ(p.drawn, std::vector<int>{1});
    EXPECT_EQ(p.displays, 3);
}

TEST(VideoRefresh, SoundWithoutPicturesCallsTheDisplayEveryPass)
{
    RefreshPlayer p;
    p.FAudioStream = &p.fakeAudio;
    p.VideoRefresh();
    p.VideoRefresh();
    EXPECT_EQ(p.displays, 2);
    RefreshPlayer none;
    none.VideoRefresh();
    EXPECT_EQ(none.displays, 0);
}

TEST(PlaybackEnd, ReportedOnceTheLastPictureHasBeenShownForItsTime)
{
    RefreshPlayer p;
    p.FVideoStream = &p.fakeVideo;
    p.FReadThread = std::make_unique<platform::PlayerThread>(); // counts as playing
    int raised = 0;
    p.OnPlaybackFinished = [&](QObject *) { ++raised; };
    p.ShowFirst(0.0, 10.0, NaN);
    const int serial = p.FVideoQ->Serial();
    p.Queue(1, 0.04, serial);
    p.Queue(2, 0.08, serial);
    // The queue runs empty before the decoder has drained its codec: not the end.
    p.PassAt(10.045);
    p.PassAt(10.085);
    p.PassAt(10.5);
    EXPECT_EQ(p.drawn, (std::vector<int>{1, 2}));
    EXPECT_EQ(p.reports, 0) << "no end mark yet: the codec may still hold pictures";

    // The decoder drains and queues the picture it held back, then marks the end.
    p.Queue(3, 0.12, serial);
    p.pictq->push_end(serial);
    p.PassAt(10.505); // picture 3 is due at once (the frame timer lagged) and shown
    EXPECT_EQ(p.drawn, (std::vector<int>{1, 2, 3}));
    p.PassAt(10.54);
    EXPECT_EQ(p.reports, 0) << "the last picture has not had its 0.04 s yet";
    p.PassAt(10.546);
    EXPECT_EQ(p.reports, 1);
    p.PassAt(10.6);
    p.PassAt(11.0);
    EXPECT_EQ(p.reports, 1) << "one report per playback";
    p.StateTimerTick();
    p.StateTimerTick();
    EXPECT_EQ(raised, 1);

    // A seek after the end was found but before the state timer saw it: nothing is raised,
    // and the new serial ends on its own.
    p.FVideoQ->Flush();
    const int next = p.FVideoQ->Serial();
    p.Queue(4, 5.0, next);
    p.pictq->push_end(next);
    p.PassAt(12.0);
    p.PassAt(12.05);
    EXPECT_EQ(p.reports, 2);
    p.FVideoQ->Flush();
    p.StateTimerTick();
    EXPECT_EQ(raised, 1) << "the seek cancelled the end it came after";
    p.Queue(5, 1.0, p.FVideoQ->Serial());
    p.pictq->push_end(p.FVideoQ->Serial());
    p.PassAt(13.0);
    p.PassAt(13.05);
    p.StateTimerTick();
    EXPECT_EQ(p.reports, 3);
    EXPECT_EQ(raised, 2);
    EXPECT_EQ(p.drawn, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(PlaybackEnd, WaitsForTheSoundAsWellAsThePictures)
{
    RefreshPlayer p;
    p.FVideoStream = &p.fakeVideo;
    p.FAudioStream = &p.fakeAudio;
    p.sampq = std::make_unique<TFrameQueue>(p.FAudioQ.get(), 9, 1);
    p.ShowFirst(0.0, 10.0, NaN);
    p.pictq->push_end(p.FVideoQ->Serial());
    p.PassAt(11.0);
    EXPECT_EQ(p.reports, 0) << "the sound has not been played out";
    // Played out, but the device still holds the last sample.
    p.FAudioEndTime = INT64_MAX;
    p.FAudioEndSerial = p.FAudioQ->Serial();
    p.PassAt(11.1);
    EXPECT_EQ(p.reports, 0) << "the last sample is still in the device";
    p.FAudioEndTime = 0;
    p.PassAt(11.2);
    EXPECT_EQ(p.reports, 1);
    // A stream switch (a new serial of the sound) wants its own end.
    p.FAudioQ->Flush();
    p.PassAt(11.3);
    EXPECT_EQ(p.reports, 1);
    p.FAudioEndSerial = p.FAudioQ->Serial();
    p.PassAt(11.4);
    EXPECT_EQ(p.reports, 2);
}

TEST(Clocks, MasterClockTable)
{
    const struct {
        TAVClock type;
        bool video;
        bool audio;
        int master;
    } cases[] = {
        {TAVClock::clAudio, true, true, 0},    {TAVClock::clAudio, true, false, 2},
        {TAVClock::clAudio, false, true, 0},   {TAVClock::clVideo, true, true, 1},
        {TAVClock::clVideo, false, true, 0},   {TAVClock::clVideo, false, false, 0},
        {TAVClock::clExternal, true, true, 2},
    };
    RefreshPlayer p;
    for (const auto &c : cases) {
        p.FClockType = c.type;
        p.FVideoStream = c.video ? &p.fakeVideo : nullptr;
        p.FAudioStream = c.audio ? &p.fakeAudio : nullptr;
        EXPECT_EQ(p.get_master_sync_type(), c.master)
            << int(c.type) << " video " << c.video << " audio " << c.audio;
    }
}

TEST(Clocks, ResumeTable)
{
    const struct {
        const char *name;
        int readPauseReturn;
        double videoAfter; // video clock right after resuming at 15.0
    } cases[] = {
        {"input that cannot pause: the video clock resumes from its frozen value", AVERROR(ENOSYS), 1.0},
        {"input that can pause: moved on by the paused time", 0, 6.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RefreshPlayer p;
        p.FVideoStream = &p.fakeVideo;
        p.now = 10.0;
        p.set_clock(p.vidclk, 1.0, p.FVideoQ->Serial());
        p.set_clock(p.extclk, 1.0, 0);
        p.frame_timer = 9.0;
        p.FReadPauseReturn = c.readPauseReturn;
        p.stream_toggle_pause();
        EXPECT_TRUE(p.FPaused);
        EXPECT_TRUE(p.vidclk.Paused() && p.audclk.Paused() && p.extclk.Paused());
        p.now = 15.0;
        EXPECT_DOUBLE_EQ(avplayer::get_clock(p.vidclk, 15.0), 1.0); // frozen
        p.stream_toggle_pause();
        EXPECT_FALSE(p.FPaused);
        EXPECT_NEAR(avplayer::get_clock(p.vidclk, 15.0), c.videoAfter, 1e-9);
        EXPECT_NEAR(avplayer::get_clock(p.extclk, 15.0), 1.0, 1e-9);
        EXPECT_NEAR(p.frame_timer, 9.0 + 5.0, 1e-9); // the pause is not lateness
    }
}

TEST(Steps, EachOpenKindEndsItsPartAndTheLastPauses)
{
    const struct {
        bool video, audio;
        int bits;
    } cases[] = {{true, false, 2}, {false, true, 1}, {true, true, 3}};
    for (const auto &c : cases) {
        RefreshPlayer p;
        p.FVideoStream = c.video ? &p.fakeVideo : nullptr;
        p.FAudioStream = c.audio ? &p.fakeAudio : nullptr;
        p.FStep = c.bits;
        int ended = 0;
        if (c.video)
            ended += p.UpdateStepState(true);
        EXPECT_EQ(bool(p.FPaused), !c.audio) << c.bits;
        if (c.audio)
            ended += p.UpdateStepState(false);
        EXPECT_EQ(ended, 1) << c.bits;
        EXPECT_TRUE(p.FPaused) << c.bits;
        EXPECT_EQ(p.FStep, 0);
        // A further call finds no bit pending and changes nothing.
        EXPECT_FALSE(p.UpdateStepState(true));
        EXPECT_TRUE(p.FPaused);
    }
}

TEST(Steps, TwoThreadsEndingAStepTogetherPauseOnce)
{
    RefreshPlayer p;
    p.FVideoStream = &p.fakeVideo;
    p.FAudioStream = &p.fakeAudio;
    int notPaused = 0;
    for (int round = 0; round < 300; ++round) {
        p.FStep = 3;
        std::atomic<bool> go{false};
        std::thread video([&] {
            while (!go)
                std::this_thread::yield();
            p.UpdateStepState(true);
        });
        std::thread audio([&] {
            while (!go)
                std::this_thread::yield();
            p.UpdateStepState(false);
        });
        go = true;
        video.join();
        audio.join();
        notPaused += !p.FPaused;
        p.TogglePauseWhen(true); // play on for the next round
    }
    EXPECT_EQ(notPaused, 0);
}

TEST(Steps, PauseRacingAStepEndLeavesThePlayerPaused)
{
    RefreshPlayer p;
    p.FVideoStream = &p.fakeVideo;
    int notPaused = 0;
    for (int round = 0; round < 300; ++round) {
        p.FStep = 2;
        std::atomic<bool> go{false};
        std::thread refresh([&] {
            while (!go)
                std::this_thread::yield();
            p.UpdateStepState(true);
        });
        go = true;
        p.Pause();
        refresh.join();
        notPaused += !p.FPaused;
        p.Play();
    }
    EXPECT_EQ(notPaused, 0);
}

TEST(RefreshThread, PollsFasterWithPicturesStopsWhilePausedAndEndsOnAbort)
{
    // Counts the passes of the real thread over the same span: with pictures it polls every
    // 5 ms, with sound only every 20 ms; while paused it makes none.
    auto passesIn = [](bool video, bool paused, int ms) {
        RefreshPlayer p;
        if (video) {
            p.FVideoStream = &p.fakeVideo;
            p.ShowFirst(0.0, 0.0, NaN);
        }
        p.FAudioStream = &p.fakeAudio;
        p.FPaused = paused;
        auto thread = p.NewRefreshThread();
        thread->Start();
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        p.FAbortRequest = true;
        thread->WaitFor();
        EXPECT_TRUE(thread->Finished());
        EXPECT_FALSE(thread->FatalException());
        return p.displays.load();
    };
    const int soundOnly = passesIn(false, false, 400);
    const int pictures = passesIn(true, false, 400);
    EXPECT_GE(soundOnly, 5);
    EXPECT_LE(soundOnly, 22);
    EXPECT_GE(pictures, 2 * soundOnly);
    EXPECT_EQ(passesIn(true, true, 100), 0);
}
