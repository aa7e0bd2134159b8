// Subtitles and the hand-over of pictures to the views, on generated clips played for real:
// text cues reach OnSubtitle in order and on time, bitmap cues are blended into the pictures the
// views get, every view gets each picture on the main thread, and an input without video shows
// the cover image.
#include "player/AVPlayer.h"
#include "platform/MainThread.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ClipSupport.h"
#include "TestEnv.h"

using namespace avplayer;
using clipsupport::MakeClip;
using clipsupport::Pump;

namespace {

// Plays the clip to its end (or a time limit) with the main thread serving the player.
void PlayToEnd(TAVPlayer &player, const std::string &clip, int limitMs = 20000,
               std::function<void()> beforeClose = {})
{
    bool finished = false;
    player.OnPlaybackFinished = [&](QObject *) { finished = true; };
    // One decoding thread per codec: FFmpeg's own worker threads hand frames over with atomics
    // that the thread checker cannot see.
    player.SetOptions({"threads=1"});
    // Every picture is shown, late or not: these cases check what each picture carries, and a
    // loaded machine (two cores under the thread checker) would otherwise drop a third of them.
    player.SetFrameDrop(false);
    player.OpenMovie(QString::fromStdString(clip), false, true);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!finished && std::chrono::steady_clock::now() < limit)
        Pump(20);
    Pump(300);  // the last pictures still queued
    if (beforeClose)
        beforeClose();
    player.CloseMovie();
    EXPECT_TRUE(finished) << "the end of playback was reported";
}

// Luma-like brightness of an RGBA pixel.
int Brightness(const AVFrame *f, int x, int y)
{
    const uint8_t *p = f->data[0] + y * f->linesize[0] + x * 4;
    return (p[0] + p[1] + p[2]) / 3;
}

// The frame number mediagen writes along the top: 16 blocks of 8x8, most significant bit first
// (read from a picture of the clip's own width, a multiple of 16, so the views' width is the same).
int FrameNumber(const AVFrame *f)
{
    int n = 0;
    for (int bit = 0; bit < 16; ++bit)
        n = (n << 1) | (Brightness(f, bit * 8 + 4, 4) > 128 ? 1 : 0);
    return n;
}

struct Drawn {
    int view;
    int frame;       // frame number read from the picture
    int probe;       // brightness at the probe point
    bool mainThread;
};

// A view that records the pictures it gets.
class RecordingView : public IAVView {
public:
    RecordingView(int id, std::vector<Drawn> &log, int probeX = 0, int probeY = 0)
        : FId(id), FLog(log), FProbeX(probeX), FProbeY(probeY) {}
    void DrawFrame(AVFrame *frame) override
    {
        FLog.push_back({FId, frame->height > 8 && frame->width >= 128 ? FrameNumber(frame) : -1,
                        FProbeX < frame->width && FProbeY < frame->height
                            ? Brightness(frame, FProbeX, FProbeY)
                            : -1,
                        platform::IsMainThread()});
        width = frame->width;
        height = frame->height;
    }
    void SetVideoSize(int w, int h) override { sizes.push_back({w, h}); }
    void Clear(TAlphaColor) override { ++clears; }

    std::vector<std::pair<int, int>> sizes;
    int clears = 0;
    int width = 0, height = 0;

private:
    int FId;
    std::vector<Drawn> &FLog;
    int FProbeX, FProbeY;
};

// The last field of an ASS event line (its text).
std::string AssText(const QString &ass)
{
    const qsizetype comma = ass.lastIndexOf(',');
    return (comma < 0 ? ass : ass.mid(comma + 1)).toStdString();
}

} // namespace

TEST(SubtitleDisplay, TextCuesReachOnSubtitleInOrderAndOnTime)
{
    const std::string clip = MakeClip(
        "text.mkv", "--format matroska --video h264 --bframes 0 --audio none --fps 25 --duration 4 "
                    "--subtitles text --cue 1.0-2.0:A --cue 1.5-3.0:B");
    TAVPlayer player;
    // One log of both: a cue reported for a picture comes right before that picture is drawn
    // (the hand-over waits for the drawing); a cue reported again for a picture already drawn
    // (no new one due yet) comes after it.
    struct Entry {
        std::string cue;  // empty for a drawn picture
        int frame;        // picture number, for a drawn picture
        std::string text;
        bool mainThread;
    };
    std::mutex lock;
    std::vector<Entry> log;
    player.OnSubtitle = [&](QObject *, const QString &text, const QString &ass) {
        std::lock_guard<std::mutex> l(lock);
        log.push_back({AssText(ass), -1, text.toStdString(), platform::IsMainThread()});
    };
    std::vector<Drawn> drawn;
    RecordingView view(0, drawn);
    player.OnVideoDisplay = [&](QObject *, AVFrame *frame) {
        std::lock_guard<std::mutex> l(lock);
        log.push_back({"", FrameNumber(frame), "", true});
    };
    player.RegisterView(&view);
    PlayToEnd(player, clip);
    player.UnRegisterView(&view);

    std::lock_guard<std::mutex> l(lock);
    // The cue due for a picture time, or "?" within one picture of a change (the expiry is
    // decided on the clock, which may lag a picture behind).
    auto due = [](double t) -> std::string {
        for (double edge : {1.0, 1.5, 3.0})
            if (std::abs(t - edge) < 0.045)
                return "?";
        if (t >= 1.0 && t < 1.5)
            return "A";
        if (t >= 1.5 && t < 3.0)
            return "B";
        return "";
    };
    int pictures = 0, checked = 0, seenA = 0, seenB = 0;
    bool afterB = false;
    for (size_t i = 0; i < log.size(); ++i) {
        const Entry &e = log[i];
        if (e.cue.empty()) {
            // A drawn picture: the entry before it is its cue, when one is due.
            ++pictures;
            const std::string want = due(e.frame / 25.0);
            if (want == "?")
                continue;
            const std::string got = i > 0 && !log[i - 1].cue.empty() ? log[i - 1].cue : "";
            EXPECT_EQ(got, want) << "picture " << e.frame;
            ++checked;
            continue;
        }
        EXPECT_FALSE(e.mainThread) << "OnSubtitle runs on the refresh thread";
        EXPECT_EQ(e.text, "") << "text cues come as ASS lines only";
        seenA += e.cue == "A";
        seenB += e.cue == "B";
        if (e.cue == "B")
            afterB = true;
        if (afterB) {
            EXPECT_EQ(e.cue, "B") << "\"A\" gave way to \"B\" for good";
        }
    }
    EXPECT_GT(pictures, 50) << "the pictures were shown meanwhile";
    EXPECT_GT(checked, 40);
    EXPECT_GT(seenA, 3);
    EXPECT_GT(seenB, 10);
}

TEST(SubtitleDisplay, BitmapCueIsBlendedIntoThePicturesWhileDue)
{
    // The cue's black frame lies at (8, height - 16), over the white bar of the pattern.
    const int w = 320, h = 240;
    const std::string clip = MakeClip(
        "bitmap.mkv", "--format matroska --video mpeg4 --bframes 0 --audio none --fps 25 --duration 2.5 "
                      "--width 320 --height 240 --subtitles bitmap --cue 0.6-1.4:x");
    TAVPlayer player;
    int subtitleEvents = 0;
    player.OnSubtitle = [&](QObject *, const QString &, const QString &) { ++subtitleEvents; };
    std::vector<Drawn> drawn;
    RecordingView view(0, drawn, 8, h - 16);
    player.RegisterView(&view);
    PlayToEnd(player, clip);
    player.UnRegisterView(&view);

    EXPECT_EQ(subtitleEvents, 0) << "bitmap cues are drawn, not reported";
    ASSERT_GT(drawn.size(), 50u);
    int dark = 0, brightBefore = 0, brightAfter = 0;
    for (const Drawn &d : drawn) {
        const double t = d.frame / 25.0;
        if (t >= 0.65 && t < 1.35) {
            EXPECT_LT(d.probe, 80) << "picture " << d.frame << " carries the cue";
            ++dark;
        } else if (t < 0.55) {
            EXPECT_GT(d.probe, 180) << "picture " << d.frame << " is before the cue";
            ++brightBefore;
        } else if (t > 1.6) {
            EXPECT_GT(d.probe, 180) << "picture " << d.frame << " is after the cue";
            ++brightAfter;
        }
    }
    EXPECT_GT(dark, 10);
    EXPECT_GT(brightBefore, 8);
    EXPECT_GT(brightAfter, 8);
    (void)w;
}

TEST(SubtitleDisplay, EveryViewGetsEachPictureOnceOnTheMainThreadAfterOnVideoDisplay)
{
    const std::string clip = MakeClip("pattern.mp4", "--video h264 --audio aac --fps 25 --duration 2 "
                                                      "--width 320 --height 240");
    TAVPlayer player;
    std::vector<Drawn> drawn;
    RecordingView first(1, drawn), second(2, drawn);
    player.RegisterView(&first);
    player.RegisterView(&second);
    std::vector<int> handled;  // frame numbers given to OnVideoDisplay
    bool handlerOnMain = true;
    player.OnVideoDisplay = [&](QObject *, AVFrame *frame) {
        handlerOnMain = handlerOnMain && platform::IsMainThread();
        handled.push_back(FrameNumber(frame));
        drawn.push_back({0, handled.back(), 0, platform::IsMainThread()});
    };
    double fps = 0;
    PlayToEnd(player, clip, 20000, [&] { fps = player.FPS(); });
    player.UnRegisterView(&second);
    player.UnRegisterView(&first);

    EXPECT_TRUE(handlerOnMain);
    ASSERT_GT(handled.size(), 30u);
    // Per picture: the handler, then view 1, then view 2, all with the same picture.
    ASSERT_EQ(drawn.size(), handled.size() * 3);
    for (size_t i = 0; i < drawn.size(); i += 3) {
        EXPECT_EQ(drawn[i].view, 0);
        EXPECT_EQ(drawn[i + 1].view, 1);
        EXPECT_EQ(drawn[i + 2].view, 2);
        EXPECT_EQ(drawn[i + 1].frame, drawn[i].frame);
        EXPECT_EQ(drawn[i + 2].frame, drawn[i].frame);
        EXPECT_TRUE(drawn[i + 1].mainThread && drawn[i + 2].mainThread);
        if (i > 0) {
            EXPECT_GT(drawn[i].frame, drawn[i - 3].frame) << "each picture is drawn once, in order";
        }
    }
    EXPECT_EQ(first.width, 320);
    EXPECT_EQ(first.height, 240);
    EXPECT_GT(fps, 5.0) << "the display rate counts the pictures shown";
}

TEST(SubtitleDisplay, InputWithoutVideoShowsTheCoverImageInEveryView)
{
    const std::string clip = MakeClip("sound.mp4", "--video none --audio aac --duration 1.5");
    struct Case {
        const char *name;
        int w, h;
    };
    for (const Case c : {Case{"no cover", 0, 0}, Case{"300 x 200 cover", 300, 200}}) {
        SCOPED_TRACE(c.name);
        TAVPlayer player;
        if (c.w > 0) {
            QImage cover(c.w, c.h, QImage::Format_RGBA8888);
            cover.fill(QColor(10, 200, 30));
            player.SetCoverImage(cover);
        }
        std::vector<Drawn> drawn;
        RecordingView a(1, drawn, 5, 5), b(2, drawn, 5, 5);
        player.RegisterView(&a);
        player.RegisterView(&b);
        a.sizes.clear();
        b.sizes.clear();
        PlayToEnd(player, clip);
        player.UnRegisterView(&b);
        player.UnRegisterView(&a);
        // The open sizes the views to the cover; the close empties them.
        ASSERT_GE(a.sizes.size(), 2u);
        ASSERT_GE(b.sizes.size(), 2u);
        EXPECT_EQ(a.sizes[a.sizes.size() - 2], std::make_pair(c.w, c.h));
        EXPECT_EQ(b.sizes[b.sizes.size() - 2], std::make_pair(c.w, c.h));
        EXPECT_EQ(a.sizes.back(), std::make_pair(0, 0));
        if (c.w == 0) {
            EXPECT_TRUE(drawn.empty()) << "nothing to show";
            continue;
        }
        // Redrawn about every 120 ms into both views while the sound plays.
        ASSERT_GE(drawn.size(), 2u * 6u);
        EXPECT_EQ(drawn.size() % 2, 0u);
        for (size_t i = 0; i < drawn.size(); ++i) {
            EXPECT_EQ(drawn[i].view, i % 2 ? 2 : 1);
            EXPECT_TRUE(drawn[i].mainThread);
            EXPECT_EQ(drawn[i].probe, (10 + 200 + 30) / 3);
        }
        EXPECT_EQ(a.width, c.w);
        EXPECT_EQ(a.height, c.h);
    }
}
