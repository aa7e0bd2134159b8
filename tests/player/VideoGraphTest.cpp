// The video thread and its filter graph, fed with synthetic pictures: each picture is wrapped
// in a packet that FFmpeg's "wrapped frame" decoder hands back unchanged, so the real video
// component, thread, graph, queueing and size notices run on pictures of the test's choosing.
#include "player/AVLog.h"
#include "player/AVPlayer.h"
#include "platform/MainThread.h"
#include "platform/PlayerThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace avplayer;

namespace {

struct Size {
    int w, h;
    bool operator==(const Size &o) const { return w == o.w && h == o.h; }
};

std::ostream &operator<<(std::ostream &os, const Size &s)
{
    return os << s.w << "x" << s.h;
}

// A view that records the size notices.
class SizeView : public IAVView {
public:
    void DrawFrame(AVFrame *) override {}
    void SetVideoSize(int w, int h) override { sizes.push_back({w, h}); }
    void Clear(TAlphaColor color) override { clears.push_back(color); }
    std::vector<Size> sizes;
    std::vector<TAlphaColor> clears;
};

// One picture taken from the picture queue.
struct Out {
    Size picture;   // of the RGB picture
    Size slot;      // the size the slot gives the views
    int format;
    int generation;
    double pts;
};

void FreeWrappedFrame(void *, uint8_t *data)
{
    AVFrame *f = reinterpret_cast<AVFrame *>(data);
    AV.av_frame_free(&f);
}

class GraphPlayer : public TAVPlayer {
public:
    using TAVPlayer::ConfigureVideoFilters;
    using TAVPlayer::extclk;
    using TAVPlayer::FClockType;
    using TAVPlayer::FFrameDrop;
    using TAVPlayer::FNowSource;
    using TAVPlayer::GetVideoFrame;
    using TAVPlayer::OpenVideoComponent;
    using TAVPlayer::set_clock;
    using TAVPlayer::vidclk;
    using TAVPlayer::FIc;
    using TAVPlayer::FPictGeneration;
    using TAVPlayer::FVideoQ;
    using TAVPlayer::filt_out;
    using TAVPlayer::pictq;
    using TAVPlayer::video_graph;
    using TAVPlayer::viddec;

    // An input of one video stream of wrapped pictures, rotated by `rotation` degrees
    // (clockwise) through a display matrix unless NaN.
    explicit GraphPlayer(double rotation = NAN, bool zeroMatrix = false)
    {
        FIc = AV.avformat_alloc_context();
        st = AV.avformat_new_stream(FIc, nullptr);
        st->time_base = AVRational{1, 25};
        st->r_frame_rate = st->avg_frame_rate = AVRational{25, 1};
        st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        st->codecpar->codec_id = AV_CODEC_ID_WRAPPED_AVFRAME;
        st->codecpar->format = AV_PIX_FMT_YUV420P;
        st->codecpar->width = 320;
        st->codecpar->height = 240;
        st->codecpar->sample_aspect_ratio = AVRational{1, 1};
        if (!std::isnan(rotation) || zeroMatrix) {
            auto *m = reinterpret_cast<int32_t *>(
                AV.av_stream_new_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t)));
            if (zeroMatrix)
                std::memset(m, 0, 9 * sizeof(int32_t));
            else // set with the clockwise angle (read back, the matrix gives it counter-clockwise)
                AV.av_display_rotation_set(m, rotation);
        }
        FVideoIdxList = {0};
        FVideoStreamIndex = 0;
        FVideoQ = std::make_unique<TAVPacketQueue>(EofPkt());
        continue_read_thread = std::make_unique<TConditionVariableCS>();
        pictq = std::make_unique<TFrameQueue>(FVideoQ.get(), 4, 1);
        init_clock(vidclk, FVideoQ->SerialPtr());
        init_clock(extclk, &extclk.serial);
        RegisterView(&view);
    }
    ~GraphPlayer() override
    {
        CloseMovie();
        UnRegisterView(&view);
    }

    void Start()
    {
        ASSERT_TRUE(OpenVideoComponent());
        viddec->Thread()->Start();
    }

    // Queues one picture of w x h with time stamp `index` (in 1/25 s; AV_NOPTS_VALUE for none):
    // mid grey, and black in the padding beyond the right edge of each line.
    void Send(int w, int h, int64_t index)
    {
        AVFrame *f = AV.av_frame_alloc();
        f->format = AV_PIX_FMT_YUV420P;
        f->width = w;
        f->height = h;
        ASSERT_GE(AV.av_frame_get_buffer(f, 0), 0);
        for (int plane = 0; plane < 3; ++plane) {
            const int pw = plane ? (w + 1) / 2 : w;
            const int ph = plane ? (h + 1) / 2 : h;
            for (int y = 0; y < ph; ++y) {
                uint8_t *line = f->data[plane] + size_t(y) * f->linesize[plane];
                std::memset(line, plane ? 128 : 126, size_t(pw));
                std::memset(line + pw, plane ? 128 : 16, size_t(f->linesize[plane] - pw));
            }
        }
        f->pts = index;
        AVPacket *pkt = AV.av_packet_alloc();
        pkt->buf = AV.av_buffer_create(reinterpret_cast<uint8_t *>(f), sizeof(AVFrame), FreeWrappedFrame,
                                       nullptr, 0);
        pkt->data = reinterpret_cast<uint8_t *>(f);
        pkt->size = sizeof(AVFrame);
        pkt->pts = pkt->dts = index;
        pkt->flags |= AV_PKT_FLAG_TRUSTED; // the wrapped-frame decoder takes only packets made in-process
        ASSERT_EQ(FVideoQ->Put(pkt), 0);
        AV.av_packet_free(&pkt);
    }

    // Takes pictures from the queue as the refresh thread would, serving the main-thread
    // hand-overs meanwhile, until `count` arrived or the video thread has ended. `inspect`
    // sees each RGB picture before it is freed.
    std::vector<Out> Take(size_t count, int timeoutMs = 10000,
                          const std::function<void(const AVFrame *)> &inspect = {})
    {
        std::vector<Out> out;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
            platform::ProcessPendingSynchronize();
            if (TVideoFrame *vp = pictq->peek_readable(false)) {
                out.push_back({{vp->bmp->width, vp->bmp->height}, {vp->width, vp->height}, vp->bmp->format,
                               vp->generation, vp->pts});
                if (inspect)
                    inspect(vp->bmp);
                AV.av_frame_free(&vp->bmp);
                pictq->next();
                continue;
            }
            if (viddec->Thread()->Finished())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return out;
    }

    // Waits for the video thread to end (serving hand-overs); its error text, empty for none.
    std::string ThreadError(int timeoutMs = 10000)
    {
        platform::PlayerThread *t = viddec->Thread();
        platform::WaitServingHandOvers([t] { return t->Finished(); }, timeoutMs);
        EXPECT_TRUE(t->Finished());
        if (!t->FatalException())
            return {};
        try {
            std::rethrow_exception(t->FatalException());
        } catch (const std::exception &e) {
            return e.what();
        }
    }

    // Whether the current graph holds a filter of this instance name.
    bool HasFilter(const std::string &name) const
    {
        for (unsigned i = 0; video_graph && i < video_graph->nb_filters; ++i) {
            const AVFilterContext *f = video_graph->filters[i];
            if (name == f->name)
                return true;
        }
        return false;
    }

    AVStream *st = nullptr;
    SizeView view;
};

} // namespace

TEST(VideoGraph, RotationDecodesFromTheDisplayMatrix)
{
    const struct {
        double matrixClockwise; // NaN: no matrix
        bool zero;              // a degenerate (all-zero) matrix
        double expected;
    } cases[] = {
        {NAN, false, 0.0},  {90, false, 90.0},   {-90, false, 270.0}, {180, false, 180.0},
        {270, false, 270.0}, {45, false, 45.0},  {0.5, false, 0.5},   {NAN, true, 0.0},
    };
    for (const auto &c : cases) {
        GraphPlayer p(c.matrixClockwise, c.zero);
        EXPECT_NEAR(get_rotation(p.st), c.expected, 0.01) << c.matrixClockwise << " zero " << c.zero;
    }
}

TEST(VideoGraph, NormalizeRotationTable)
{
    const struct {
        double in, out;
    } cases[] = {{-90, 270}, {359.5, -0.5}, {359.0, 359.0}, {360, 0}, {0, 0}, {720.2, 0.2},
                 {NAN, 0}, {INFINITY, 0}, {-INFINITY, 0}, {-0.5, -0.5}, {-1.0, 359.0}};
    for (const auto &c : cases)
        EXPECT_NEAR(NormalizeRotation(c.in), c.out, 1e-9) << c.in;
}

TEST(VideoGraph, SizesAndRotationsThroughTheVideoThread)
{
    const std::vector<Size> inputs = {{320, 240}, {640, 480}, {200, 100}};
    const struct {
        double rotation;
        bool swaps;          // the output is the source turned on its side
        const char *filter;  // the rotation filter expected in the graph, or nullptr
    } cases[] = {
        {NAN, false, nullptr}, {90, true, "player_transpose"}, {180, false, "player_vflip"},
        {270, true, "player_transpose"}, {45, false, "player_rotate"}, {0.5, false, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("rotation " + std::to_string(c.rotation));
        GraphPlayer p(c.rotation);
        p.Start();
        int index = 0;
        std::vector<Size> expectedPictures, expectedNotices;
        for (const Size &in : inputs) {
            // Two pictures of each size: the second must not rebuild the graph.
            p.Send(in.w, in.h, index++);
            p.Send(in.w, in.h, index++);
            const Size source{AlignedWidth(in.w), in.h};
            const Size outSize = c.swaps ? Size{source.h, source.w} : source;
            expectedPictures.push_back(outSize);
            expectedPictures.push_back(outSize);
            expectedNotices.push_back({AlignedWidth(outSize.w), outSize.h});
        }
        const std::vector<Out> out = p.Take(expectedPictures.size());
        ASSERT_EQ(out.size(), expectedPictures.size());
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].picture, expectedPictures[i]) << "picture " << i;
            EXPECT_EQ(out[i].slot, (Size{AlignedWidth(expectedPictures[i].w), expectedPictures[i].h}))
                << "picture " << i;
            EXPECT_EQ(out[i].format, AV_PIX_FMT_RGBA);
            EXPECT_NEAR(out[i].pts, double(i) / 25.0, 1e-9);
        }
        EXPECT_EQ(p.view.sizes, expectedNotices);
        EXPECT_EQ(p.view.clears, std::vector<TAlphaColor>(expectedNotices.size(), 0xFF000000u));
        EXPECT_EQ(p.VideoWidth(), expectedPictures.back().w);
        EXPECT_EQ(p.VideoHeight(), expectedPictures.back().h);
        EXPECT_TRUE(p.HasFilter("player_buffer"));
        EXPECT_TRUE(p.HasFilter("player_buffersink"));
        if (c.filter) {
            EXPECT_TRUE(p.HasFilter(c.filter)) << c.filter;
        } else {
            EXPECT_FALSE(p.HasFilter("player_transpose") || p.HasFilter("player_rotate")
                         || p.HasFilter("player_hflip"));
        }
        if (c.rotation == 180) {
            EXPECT_TRUE(p.HasFilter("player_hflip"));
        }
    }
}

TEST(VideoGraph, WideSourceIsCappedBelowTheViewLimit)
{
    const struct {
        Size in;
        Size out;
    } cases[] = {{{3856, 32}, {3856, 32}}, {{3858, 32}, {3840, 31}}, {{7680, 64}, {3840, 32}}};
    for (const auto &c : cases) {
        GraphPlayer p;
        p.Start();
        p.Send(c.in.w, c.in.h, 0);
        const auto out = p.Take(1);
        ASSERT_EQ(out.size(), 1u) << c.in;
        EXPECT_EQ(out[0].picture, c.out) << c.in;
    }
}

TEST(VideoGraph, BadFilterTextEndsOnlyTheVideoThread)
{
    GraphPlayer p;
    p.SetVideoFilters(QStringLiteral("nosuchfilter=1"));
    p.Start();
    p.Send(320, 240, 0);
    EXPECT_EQ(p.ThreadError(), "Parse Graph Failed with Filter nosuchfilter=1");
    EXPECT_EQ(p.pictq->nb_remaining(), 0);
    // The process goes on: the player closes cleanly and another player plays.
    p.CloseMovie();
    GraphPlayer next;
    next.Start();
    next.Send(320, 240, 0);
    EXPECT_EQ(next.Take(1).size(), 1u);
}

TEST(VideoGraph, UserFiltersApplyAndBlankTextLinksDirectly)
{
    const struct {
        const char *filters;
        Size out;
    } cases[] = {{"   \t ", {320, 240}}, {"scale=160:120", {160, 120}}, {"transpose=clock", {240, 320}}};
    for (const auto &c : cases) {
        GraphPlayer p;
        p.SetVideoFilters(QString::fromLatin1(c.filters));
        p.Start();
        p.Send(320, 240, 0);
        const auto out = p.Take(1);
        ASSERT_EQ(out.size(), 1u) << c.filters;
        EXPECT_EQ(out[0].picture, c.out) << c.filters;
    }
}

TEST(VideoGraph, FilterChangeMakesQueuedPicturesStale)
{
    GraphPlayer p;
    p.Start();
    p.Send(320, 240, 0);
    auto first = p.Take(1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].generation, 0);
    p.SetVideoFilters(QStringLiteral("transpose=clock"));
    p.Send(320, 240, 1);
    auto second = p.Take(1);
    ASSERT_EQ(second.size(), 1u);
    // The rebuild raised the generation before queueing: the refresh pass drops anything older.
    EXPECT_EQ(second[0].generation, 1);
    EXPECT_EQ(p.FPictGeneration, 1);
    EXPECT_EQ(second[0].picture, (Size{240, 320}));
    // Same size, new filters: a second notice with the new size.
    EXPECT_EQ(p.view.sizes, (std::vector<Size>{{320, 240}, {240, 320}}));
}




TEST(VideoGraph, UnalignedWidthIsScaledBeforeTheChain)
{
    // A 200-wide picture is brought to 208: the pictures must enter the graph at the size its
    // source was set up for, or the filters after it work on a size they were not set up for
    // (FFmpeg warns on every picture, and a crop reaches beyond the picture's lines into the
    // black padding of the test pictures).
    const struct {
        double rotation;
        const char *filters;
        Size out;
    } cases[] = {
        {NAN, "", {208, 100}},
        {90, "", {100, 208}},
        {270, "", {100, 208}},
        {NAN, "crop=200:100:8:0", {200, 100}},
        {90, "crop=200:100:8:0", {100, 200}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.rotation) + " " + c.filters);
        GraphPlayer p(c.rotation);
        p.SetVideoFilters(QString::fromLatin1(c.filters));
        std::atomic<int> warnings{0};
        p.OnLog = [&warnings](QObject *, int level, const QString &) {
            if (level <= AV_LOG_WARNING)
                ++warnings;
        };
        p.Start();
        p.Send(200, 100, 0);
        p.Send(200, 100, 1);
        int darkPixels = 0;
        const auto out = p.Take(2, 10000, [&darkPixels](const AVFrame *f) {
            for (int y = 0; y < f->height; ++y)
                for (int x = 0; x < f->width; ++x)
                    darkPixels += f->data[0][y * f->linesize[0] + 4 * x] < 100;
        });
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0].picture, c.out);
        EXPECT_EQ(darkPixels, 0);
        EXPECT_EQ(warnings, 0);
    }
}

TEST(VideoGraph, EarlyDropTable)
{
    const struct {
        const char *name;
        bool frameDrop;
        bool hasPts;
        double master;       // master clock when the picture (at 1.0 s) is decoded
        bool morePackets;    // another packet waits in the queue
        bool clockSerialOk;  // the video clock is of the decoder's serial
        int expected;        // 0 dropped, 1 kept
    } cases[] = {
        {"0.2 s late: dropped", true, true, 1.2, true, true, 0},
        {"0.2 s late, queue empty: kept", true, true, 1.2, false, true, 1},
        {"0.2 s late, video clock of another serial: kept", true, true, 1.2, true, false, 1},
        {"0.2 s late, frame dropping off: kept", false, true, 1.2, true, true, 1},
        {"more than 10 s late: kept", true, true, 11.5, true, true, 1},
        {"no time stamp: kept", true, false, 1.2, true, true, 1},
        {"early: kept", true, true, 0.8, true, true, 1},
        {"master clock unknown: kept", true, true, NAN, true, true, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        GraphPlayer p;
        p.FNowSource = [] { return 100.0; };
        p.FFrameDrop = c.frameDrop;
        p.FClockType = TAVClock::clExternal;
        ASSERT_TRUE(p.OpenVideoComponent()); // its thread is never started: the test decodes
        p.Send(320, 240, c.hasPts ? 25 : AV_NOPTS_VALUE);
        if (c.morePackets)
            p.Send(320, 240, 26);
        if (!std::isnan(c.master))
            p.set_clock(p.extclk, c.master, 0);
        p.set_clock(p.vidclk, 0.9, c.clockSerialOk ? p.FVideoQ->Serial() : p.FVideoQ->Serial() + 5);
        AVFrame *frame = AV.av_frame_alloc();
        EXPECT_EQ(p.GetVideoFrame(frame), c.expected);
        if (c.expected == 0) {
            EXPECT_EQ(frame->buf[0], nullptr); // released unconverted
        }
        AV.av_frame_free(&frame);
    }
}
