// Generated clips played end to end: a display matrix turns the pictures, a picture size that
// changes in mid-stream gives one size notice per change, and a filter text the graph parser
// refuses stops the pictures only.
#include "player/AVPlayer.h"

#include "PlaybackSupport.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

using namespace avplayer;
using playback::MakeClip;
using playback::WaitUntil;

namespace {

struct Size {
    int w, h;
    bool operator==(const Size &o) const { return w == o.w && h == o.h; }
};

std::ostream &operator<<(std::ostream &os, const Size &s)
{
    return os << s.w << "x" << s.h;
}

// A view that records the sizes it is given and the sizes of the pictures it draws, in order.
class RecordingView : public IAVView {
public:
    void DrawFrame(AVFrame *frame) override { drawn.push_back({frame->width, frame->height}); }
    void SetVideoSize(int w, int h) override { notices.push_back({w, h}); }
    void Clear(TAlphaColor) override {}

    std::vector<Size> notices;
    std::vector<Size> drawn;

    // The distinct sizes drawn, in order.
    std::vector<Size> DrawnRuns() const
    {
        std::vector<Size> runs;
        for (const Size &s : drawn)
            if (runs.empty() || !(runs.back() == s))
                runs.push_back(s);
        return runs;
    }
    // The notices with a picture size (not the empty size of an open or a close).
    std::vector<Size> PictureNotices() const
    {
        std::vector<Size> out;
        for (const Size &s : notices)
            if (s.w > 0 && s.h > 0)
                out.push_back(s);
        return out;
    }
};

struct Played {
    RecordingView view;
    QString lastError;
    bool finished = false;
};

// Plays the clip to its end (reported once every picture has been drawn), then waits until
// `pictures` have been drawn or a while has passed.
void Play(const std::string &path, const QString &filters, Played &out, size_t pictures = 0)
{
    TAVPlayer player;
    player.RegisterView(&out.view);
    player.SetVideoFilters(filters);
    // Every picture is shown, however slow the machine (a checking build decodes slowly).
    player.SetFrameDrop(false);
    player.OnPlaybackFinished = [&out](QObject *) { out.finished = true; };
    player.OpenMovie(QString::fromStdString(path), false, true);
    player.Play();
    EXPECT_TRUE(WaitUntil([&out] { return out.finished; }, 30000));
    WaitUntil([&out, pictures] { return out.view.drawn.size() >= pictures; }, pictures ? 15000 : 1000);
    out.lastError = player.LastErrorMessage();
    player.CloseMovie();
    player.UnRegisterView(&out.view);
}

} // namespace

TEST(VideoPlayback, SizeChangesAndRotationGiveOneNoticePerChange)
{
    const struct {
        const char *rotate;
        std::vector<Size> notices;
        std::vector<Size> pictures;
    } cases[] = {
        {nullptr, {{320, 240}, {640, 480}, {208, 100}}, {{320, 240}, {640, 480}, {208, 100}}},
        {"90", {{240, 320}, {480, 640}, {96, 208}}, {{240, 320}, {480, 640}, {100, 208}}},
        {"180", {{320, 240}, {640, 480}, {208, 100}}, {{320, 240}, {640, 480}, {208, 100}}},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rotate ? c.rotate : "no matrix");
        QStringList args{"--audio", "none", "--duration", "1.2", "--size-change", "0.4:640x480",
                         "--size-change", "0.8:200x100"};
        if (c.rotate)
            args << "--rotate" << c.rotate;
        const std::string path = MakeClip("shape" + std::to_string(n++) + ".mp4", args);
        Played played;
        Play(path, QString(), played, 30);
        EXPECT_EQ(played.view.PictureNotices(), c.notices);
        EXPECT_EQ(played.view.DrawnRuns(), c.pictures);
        EXPECT_EQ(played.view.drawn.size(), 30u);
    }
}

TEST(VideoPlayback, RefusedFilterTextStopsOnlyThePictures)
{
    const std::string path = MakeClip("badfilter.mp4", {"--duration", "1"});
    Played played;
    Play(path, QStringLiteral("nosuchfilter=1"), played);
    // The sound played to its end and reported it; no picture was ever drawn.
    EXPECT_TRUE(played.finished);
    EXPECT_TRUE(played.view.drawn.empty());
    EXPECT_TRUE(played.view.PictureNotices().empty());
    // The library's own complaint reached the player from the video thread.
    EXPECT_TRUE(played.lastError.contains(QStringLiteral("nosuchfilter"))) << played.lastError.toStdString();
}
