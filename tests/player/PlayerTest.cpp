// The player component's surface and life: defaults, clamping, position, the state timer,
// close order and idempotence, the view registry, keep-awake.
#include "player/AVKeepAwake.h"
#include "player/AVPlayer.h"
#include "platform/PlayerThread.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

using namespace avplayer;

namespace {

// Reaches the engine state the tests stage.
class TestPlayer : public TAVPlayer {
public:
    using TAVPlayer::audclk;
    using TAVPlayer::auddec;
    using TAVPlayer::FAudioCodecCtx;
    using TAVPlayer::FAudioStreamIndex;
    using TAVPlayer::FAbortRequest;
    using TAVPlayer::FClosed;
    using TAVPlayer::FIc;
    using TAVPlayer::FOpenThread;
    using TAVPlayer::FPlaybackFinished;
    using TAVPlayer::FReadThread;
    using TAVPlayer::FSeekPos;
    using TAVPlayer::FSeekRel;
    using TAVPlayer::FSeekReq;
    using TAVPlayer::FStateTimer;
    using TAVPlayer::FVideoCodecCtx;
    using TAVPlayer::FVideoIdxList;
    using TAVPlayer::FVideoStreamIndex;
    using TAVPlayer::FViewList;
    using TAVPlayer::StateTimerTick;
    using TAVPlayer::TimerTick;

    // Makes Playing true with a read thread that never runs (cancelled by the close).
    void FakePlaying() { FReadThread = std::make_unique<platform::PlayerThread>(); }
};

// A view that counts what the player asks of it.
class CountingView : public IAVView {
public:
    void DrawFrame(AVFrame *) override { ++draws; }
    // Records each requested size in call order, then runs onSize, so a test can act, for example
    // unregister a view, while the player is still walking its views.
    void SetVideoSize(int w, int h) override
    {
        sizes.push_back({w, h});
        if (onSize)
            onSize();
    }
    void Clear(TAlphaColor) override { ++clears; }
    std::vector<std::pair<int, int>> sizes;
    int draws = 0;
    int clears = 0;
    std::function<void()> onSize;
};

// A view that is also a QObject, so that destroying it is noticed.
class ObjectView : public QObject, public CountingView {};

// Appends every SetActive argument to a log owned by the test, so the order of keep-awake changes
// can be checked; the log must outlive this object.
class FakeKeepAwake : public IKeepAwake {
public:
    explicit FakeKeepAwake(std::vector<bool> *log) : FLog(log) {}
    void SetActive(bool active) override
    {
        FLog->push_back(active);
        FActive = active;
    }
    bool Active() const override { return FActive; }

private:
    std::vector<bool> *FLog;
    bool FActive = false;
};

} // namespace

// The cases expect rounding to the nearest multiple of 16 with halves going up and a floor of 16:
// 100 is 6.25 sixteens and gives 96, 104 is 6.5 and gives 112, 24 is 1.5 and gives 32, while 0, 7
// and -100 all give 16.
TEST(AlignedWidth, Table)
{
    const std::pair<int, int> cases[] = {{100, 96}, {104, 112}, {1080, 1088}, {1920, 1920},
                                         {0, 16},   {7, 16},    {24, 32},     {-100, 16}};
    for (auto [in, out] : cases)
        EXPECT_EQ(AlignedWidth(in), out) << "AlignedWidth(" << in << ")";
}

// Besides the property defaults, the player owns an end-of-stream packet from creation whose data
// reads "EOF" and whose size is 0, and the state timer is not running before anything is opened.
TEST(PlayerProperties, DefaultsAfterCreation)
{
    TestPlayer p;
    EXPECT_DOUBLE_EQ(p.Volume(), 1.0);
    EXPECT_EQ(p.ThreadCount(), 1);
    EXPECT_TRUE(p.FrameDrop());
    EXPECT_TRUE(p.RGBMode());
    EXPECT_FALSE(p.HardwareAccelerated());
    EXPECT_EQ(p.Timeout(), 30);
    EXPECT_EQ(p.AudioDevice(), -1);
    EXPECT_EQ(p.AudioChannel(), TAVAudioChannel::Stero);
    EXPECT_EQ(p.LogLevel(), TAVLogLevel::llWarning);
    EXPECT_EQ(p.ClockType(), TAVClock::clAudio);
    EXPECT_EQ(p.StartTime(), AV_NOPTS_VALUE);
    EXPECT_EQ(p.EndTime(), AV_NOPTS_VALUE);
    EXPECT_EQ(p.VideoStreamIndex(), -1);
    EXPECT_EQ(p.AudioStreamIndex(), -1);
    EXPECT_EQ(p.SubtitleStreamIndex(), -1);
    EXPECT_FALSE(p.Playing());
    EXPECT_FALSE(p.FStateTimer->isActive());
    EXPECT_STREQ(reinterpret_cast<const char *>(p.EofPkt()->data), "EOF");
    EXPECT_EQ(p.EofPkt()->size, 0);
}

// Volume is kept within 0..1: values above 1 become 1, values below 0 become 0, and values in
// range are stored as they are.
TEST(PlayerProperties, VolumeIsClamped)
{
    TestPlayer p;
    const std::pair<double, double> cases[] = {{1.5, 1.0}, {-0.2, 0.0}, {0.5, 0.5}, {1.0, 1.0}, {0.0, 0.0}};
    for (auto [in, out] : cases) {
        p.SetVolume(in);
        EXPECT_DOUBLE_EQ(p.Volume(), out) << "Volume := " << in;
    }
}

// FilterChanged starts false, and setting a filter text equal to the stored one does not set it.
TEST(PlayerProperties, FilterTextsMarkAChangeOnlyWhenTheyDiffer)
{
    TestPlayer p;
    EXPECT_FALSE(p.FilterChanged());
    p.SetVideoFilters(QString());
    EXPECT_FALSE(p.FilterChanged()) << "the same (empty) text is no change";
    p.SetAudioFilters("volume=0.5");
    EXPECT_TRUE(p.FilterChanged());
}

// With no input opened, the video and audio setters accept only the index already in force and
// throw runtime_error for any other index, leaving the stored value at -1; the subtitle setter
// takes 2 without complaint.
TEST(PlayerProperties, StreamIndexSettersTestTheIndexInForce)
{
    TestPlayer p;
    EXPECT_NO_THROW(p.SetVideoStreamIndex(-1)) << "the current value never raises";
    try {
        p.SetVideoStreamIndex(1);
        FAIL() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Invalid Video Stream Index");
    }
    EXPECT_EQ(p.VideoStreamIndex(), -1);
    try {
        p.SetAudioStreamIndex(0);
        FAIL() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Invalid Audio Stream Index");
    }
    p.SetSubtitleStreamIndex(2);
    EXPECT_EQ(p.SubtitleStreamIndex(), 2);
}

struct PositionCase {
    double clock;
    int64_t startUs;
    double duration;
    double expected;
};

// The clock is in seconds and the start in microseconds. The position is the clock minus the start
// in seconds, kept at 0 or more, and capped by a non-negative duration. For example, 5.0 - 2.0 =
// 3.0, capped to 2.0 by a duration of 2; and 4.5 - (-1.0) = 5.5.
TEST(PlayerPosition, ReadingTable)
{
    const double nan = std::nan("");
    const PositionCase cases[] = {
        {nan, 0, -1, 0.0},          // no clock value: 0
        {nan, 2000000, -1, 0.0},    // -start, never below 0
        {5.0, 2000000, -1, 3.0},    // clock minus the start
        {5.0, 2000000, 2.0, 2.0},   // capped by Duration
        {1e9, 0, -1, 1e9},          // negative Duration: no limit
        {1.0, 3000000, 10.0, 0.0},  // before the start
        {4.5, -1000000, 20.0, 5.5}, // a negative start counts
    };
    for (const PositionCase &c : cases)
        EXPECT_DOUBLE_EQ(TAVPlayer::PositionOf(c.clock, c.startUs, c.duration), c.expected)
            << "clock " << c.clock << " start " << c.startUs << " duration " << c.duration;
}

// A seek is requested only when an input exists. The target is in microseconds and includes the
// input start: 10 s is 10000000, plus a start of 2000000, gives 12000000.
TEST(PlayerPosition, WritingSeeksRelativeToThePlayRange)
{
    TestPlayer p;
    p.SetPosition(10); // no input: nothing
    EXPECT_FALSE(p.FSeekReq);

    p.FIc = AV.avformat_alloc_context();
    p.FIc->start_time = 2000000;
    p.SetPosition(10);
    EXPECT_TRUE(p.FSeekReq);
    EXPECT_EQ(p.FSeekPos, 12000000);
    EXPECT_EQ(p.FSeekRel, 8000000) << "target minus the current position (the input start, moved by the start)";
    // The test frees the context it allocated and clears the pointer before p is destroyed.
    AV.avformat_free_context(p.FIc);
    p.FIc = nullptr;
}

// The report flag is cleared before the handler runs, so a report made inside the handler survives
// for the next tick and is raised there exactly once.
TEST(PlayerStateTimer, AReportArrivingDuringATickIsKeptForTheNextTick)
{
    TestPlayer p;
    p.FakePlaying();
    int raised = 0;
    p.OnPlaybackFinished = [&](QObject *sender) {
        EXPECT_EQ(sender, &p);
        ++raised;
        if (raised == 1)
            p.SignalPlaybackFinished(); // a decoder reports again while the handler runs
    };
    p.SignalPlaybackFinished();
    // The first tick raises the first report; the handler's nested report must wait for the next
    // tick.
    p.StateTimerTick();
    EXPECT_EQ(raised, 1);
    p.StateTimerTick();
    EXPECT_EQ(raised, 2) << "the second report was lost";
    p.StateTimerTick();
    EXPECT_EQ(raised, 2) << "each report is raised once";
}

// A report made while nothing plays is discarded on the tick, not held until playback starts, so
// the later tick while playing raises nothing.
TEST(PlayerStateTimer, AReportWhileNothingPlaysIsDropped)
{
    TestPlayer p;
    int raised = 0;
    p.OnPlaybackFinished = [&](QObject *) { ++raised; };
    p.SignalPlaybackFinished();
    p.StateTimerTick();
    p.FakePlaying();
    p.StateTimerTick();
    EXPECT_EQ(raised, 0);
}

// The player is heap-allocated so that the handler can delete it in the middle of StateTimerTick.
TEST(PlayerStateTimer, AHandlerThatDestroysThePlayerEndsTheTickSafely)
{
    auto *p = new TestPlayer;
    p->FakePlaying();
    p->SetLoop(true);
    p->OnPlaybackFinished = [p](QObject *) { delete p; };
    p->SignalPlaybackFinished();
    // The QPointer is taken before the tick and goes null when the player is destroyed, so
    // deletion is checked without touching the freed object.
    QPointer<TestPlayer> alive(p);
    p->StateTimerTick(); // must not touch the freed player (AddressSanitizer watches)
    EXPECT_TRUE(alive.isNull());
}

// CloseMovie leaves a pending report in place, but OpenMovie clears it even when the open then
// throws.
TEST(PlayerOpenClose, AStaleReportDoesNotEndTheNextMovie)
{
    TestPlayer p;
    p.SignalPlaybackFinished();
    p.CloseMovie();
    EXPECT_TRUE(p.FPlaybackFinished) << "close leaves the report";
    EXPECT_ANY_THROW(p.OpenMovie("/nonexistent/clip.mp4", false, true));
    EXPECT_FALSE(p.FPlaybackFinished) << "an open clears a leftover report";
}

// Closing sends a size of 0 x 0 to each registered view, sets the abort flag and stops the state
// timer. A second close is a no-op.
TEST(PlayerOpenClose, CloseRunsOnceAndEmptiesTheViews)
{
    TestPlayer p;
    CountingView v;
    p.RegisterView(&v);
    p.CloseMovie();
    ASSERT_EQ(v.sizes.size(), 1u);
    EXPECT_EQ(v.sizes[0], std::make_pair(0, 0));
    EXPECT_TRUE(p.FAbortRequest);
    EXPECT_FALSE(p.FStateTimer->isActive());
    p.CloseMovie();
    EXPECT_EQ(v.sizes.size(), 1u) << "a second close does nothing";
    p.UnRegisterView(&v);
}

TEST(PlayerOpenClose, AFailedOpenIsClosedByTheNextOpenAndByDestruction)
{
    CountingView v;
    {
        TestPlayer p;
        // A close first puts the player in the closed state, so only the failed open below can
        // leave something to close.
        p.CloseMovie();
        p.RegisterView(&v);
        v.sizes.clear();
        EXPECT_ANY_THROW(p.OpenMovie("/nonexistent/a.mp4", false, true));
        // A failed blocking open still marks the player as not closed, so a later close has work
        // to do.
        EXPECT_FALSE(p.FClosed);
        EXPECT_FALSE(p.FStateTimer->isActive()) << "a failed blocking open leaves the timer off";
        EXPECT_ANY_THROW(p.OpenMovie("/nonexistent/b.mp4", false, true));
        // The second open closes the first open's state, which resets the view to 0 x 0 once.
        EXPECT_EQ(v.sizes.size(), 1u) << "the second open closed what the first left";
        v.sizes.clear();
    }
    EXPECT_EQ(v.sizes.size(), 1u) << "destruction closed the failed open";
}

// The open thread waits until the close sets the abort flag and then starts a read thread 20 ms
// later. The close must join the open thread before it handles the read thread, or the late read
// thread would escape.
TEST(PlayerOpenClose, CloseJoinsTheOpenThreadBeforeTheThreadsItStarts)
{
    TestPlayer p;
    // Marks the player open so that CloseMovie does not return at once as a repeated close.
    p.FClosed = false;
    std::atomic<bool> readerRan{false};
    // An open under way that starts the read thread just as the close begins.
    p.FOpenThread = std::make_unique<platform::PlayerThread>([&](platform::PlayerThread &) {
        while (!p.FAbortRequest)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        p.FReadThread = std::make_unique<platform::PlayerThread>([&](platform::PlayerThread &self) {
            readerRan = true;
            while (!self.Terminated())
                platform::PlayerThread::Sleep(1);
        });
        p.FReadThread->Start();
    });
    p.FOpenThread->Start();
    // Gives the open thread time to start polling before the close raises the abort flag.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    p.CloseMovie();
    EXPECT_EQ(p.FOpenThread, nullptr);
    EXPECT_EQ(p.FReadThread, nullptr) << "a thread started by the open outlived the close";
}

// Closing destroys the decoder and frees its codec context, and both codec-context accessors must
// then return null rather than a dangling pointer.
TEST(PlayerOpenClose, FreedCodecContextsLeaveNoPointerBehind)
{
    TestPlayer p;
    p.FClosed = false;
    // The queue is built around the player's end-of-stream packet.
    auto q = std::make_unique<TAVPacketQueue>(p.EofPkt());
    TConditionVariableCS cond;
    AVCodecContext *ctx = AV.avcodec_alloc_context3(nullptr);
    p.auddec = std::make_unique<TDecoder>(&p, ctx, q.get(), &cond);
    p.FAudioCodecCtx = ctx;
    p.CloseMovie();
    EXPECT_EQ(p.auddec, nullptr);
    EXPECT_EQ(p.AudioCodecCtx(), nullptr);
    EXPECT_EQ(p.VideoCodecCtx(), nullptr);
}

// The walk runs over a copy of the view list: view a unregisters itself inside SetVideoSize, yet b
// is still reached, and afterwards only b remains registered.
TEST(PlayerViews, RegistryWalksASnapshotAndDropsDestroyedViews)
{
    TestPlayer p;
    CountingView a, b;
    p.RegisterView(&a);
    p.RegisterView(&b);
    a.onSize = [&] { p.UnRegisterView(&a); }; // a handler that leaves during the walk
    p.CloseMovie();
    EXPECT_EQ(a.sizes.size(), 1u);
    EXPECT_EQ(b.sizes.size(), 1u) << "the view after the one that left was still reached";
    EXPECT_EQ(p.FViewList.size(), 1u);
    p.UnRegisterView(&b);

    auto *gone = new ObjectView;
    p.RegisterView(gone);
    // Registration does not remove duplicates, and destroying a QObject view removes every entry
    // for it.
    p.RegisterView(gone); // twice: in the list twice
    EXPECT_EQ(p.FViewList.size(), 2u);
    delete gone;
    EXPECT_TRUE(p.FViewList.empty()) << "a destroyed view stays registered";
}

// A cover image sizes each registered view to the image's dimensions, here 100 x 40, and is stored
// converted to RGBA8888.
TEST(PlayerViews, CoverImageSizesEveryViewAndAViewMayLeaveMeanwhile)
{
    TestPlayer p;
    CountingView a, b;
    p.RegisterView(&a);
    p.RegisterView(&b);
    a.onSize = [&] { p.UnRegisterView(&a); };
    p.SetCoverImage(QImage(100, 40, QImage::Format_RGB32));
    ASSERT_EQ(a.sizes.size(), 1u);
    ASSERT_EQ(b.sizes.size(), 1u);
    EXPECT_EQ(b.sizes[0], std::make_pair(100, 40));
    EXPECT_EQ(p.CoverImage().format(), QImage::Format_RGBA8888) << "kept in the views' layout";
    EXPECT_EQ(p.FViewList.size(), 1u);
    p.UnRegisterView(&b);
}

// A view is sized on registration only when both a video codec context and a video stream index
// are set. The width passes through AlignedWidth, and 1280, being a multiple of 16, stays 1280.
TEST(PlayerViews, RegisteringSizesTheViewOnlyWhenTheVideoSizeIsKnown)
{
    TestPlayer p;
    CountingView none;
    p.RegisterView(&none);
    EXPECT_TRUE(none.sizes.empty());

    AVCodecContext *ctx = AV.avcodec_alloc_context3(nullptr);
    ctx->width = 1280;
    ctx->height = 720;
    p.FVideoCodecCtx = ctx;
    p.FVideoStreamIndex = 0;
    CountingView sized;
    p.RegisterView(&sized);
    ASSERT_EQ(sized.sizes.size(), 1u);
    EXPECT_EQ(sized.sizes[0], std::make_pair(AlignedWidth(1280), 720));
    // The player is detached from the context before the context is freed, so the player never
    // holds a freed context.
    p.FVideoCodecCtx = nullptr;
    p.FVideoStreamIndex = -1;
    AV.avcodec_free_context(&ctx);
    p.UnRegisterView(&none);
    p.UnRegisterView(&sized);
}

// Each TimerTick here logs one SetActive call matching Playing: false before play, true while the
// fake read thread exists, and false after the close removes it.
TEST(PlayerKeepAwake, HeldOnlyWhilePlaying)
{
    std::vector<bool> log;
    TestPlayer p;
    p.SetKeepAwake(std::make_unique<FakeKeepAwake>(&log));
    p.TimerTick();
    p.FakePlaying();
    p.TimerTick();
    p.CloseMovie();
    p.TimerTick();
    EXPECT_EQ(log, (std::vector<bool>{false, true, false}));
}
