// The bitmap capture inputs: "bmpcap" copies one bitmap at every frame, "bmpcap2" asks the
// application's callback for each frame. The stream and its packets, the first picture in a view,
// drawing from another thread, bitmaps of another size than the open's, the callback's waits and
// a close that ends them, and the errors of an open.
#include "player/AVView.h"
#include "player/extras/BitmapCap.h"
#include "player/extras/ExtrasCommon.h"

#include "CaptureSupport.h"

#include <gtest/gtest.h>

#include <QPainter>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

using namespace avplayer;
using capture::DirectInput;
using capture::OpenError;
using capture::RGBA;
using capture::WaitUntil;

namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

QString Number(const void *object)
{
    return QString::fromStdString(ObjectNumber(object));
}

// A distinct opaque colour for every pixel position (as RGBA()).
uint32_t PatternAt(int x, int y, int salt = 0)
{
    return RGBA(uint8_t(x + salt), uint8_t(y), uint8_t(x * 5 + y * 3 + salt), 255);
}

void Paint(TBitmap &bmp, int salt = 0)
{
    TBitmapMap m;
    ASSERT_TRUE(bmp.Map(m));
    for (int y = 0; y < m.Height; ++y)
        for (int x = 0; x < m.Width; ++x) {
            const uint32_t v = PatternAt(x, y, salt);
            std::memcpy(m.Data + size_t(y) * m.Pitch + 4 * x, &v, 4);
        }
}

// The last packet holds the pattern where the frame (w x h) and the bitmap (bw x bh) overlap and
// opaque black elsewhere.
void ExpectOverlap(const DirectInput &in, int w, int h, int bw, int bh, int salt = 0)
{
    ASSERT_EQ(in.pkt->size, w * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint32_t want = (x < bw && y < bh) ? PatternAt(x, y, salt) : RGBA(0, 0, 0);
            ASSERT_EQ(in.Pixel(w, x, y), want) << "at " << x << "," << y;
        }
}

} // namespace

TEST(BmpCap, StreamPacketsAndTheFirstPictureInAView)
{
    TBitmap bmp(640, 480);
    {
        QImage image = bmp.Image();
        QPainter p(&image);
        p.fillRect(0, 0, 320, 240, QColor(200, 0, 0));
        p.fillRect(320, 0, 320, 240, QColor(0, 180, 0));
        p.fillRect(0, 240, 320, 240, QColor(0, 0, 220));
        p.fillRect(320, 240, 320, 240, QColor(250, 250, 250));
        p.fillRect(100, 50, 24, 10, QColor(255, 255, 0));
        p.fillRect(639, 479, 1, 1, QColor(1, 2, 3));
    }
    const QImage drawn = bmp.ToImage();

    DirectInput in;
    ASSERT_EQ(in.Open("bmpcap", ObjectNumber(&bmp)), 0);
    ASSERT_EQ(in.ic->nb_streams, 1u);
    const AVStream *st = in.ic->streams[0];
    const AVCodecParameters *par = st->codecpar;
    EXPECT_EQ(par->codec_type, AVMEDIA_TYPE_VIDEO);
    EXPECT_EQ(par->codec_id, AV_CODEC_ID_RAWVIDEO);
    EXPECT_EQ(par->codec_tag, 0u);
    EXPECT_EQ(par->format, AV_PIX_FMT_RGBA);
    EXPECT_EQ(par->bits_per_coded_sample, 32);
    EXPECT_EQ(par->width, 640);
    EXPECT_EQ(par->height, 480);
    EXPECT_EQ(st->avg_frame_rate.num, 30000);
    EXPECT_EQ(st->avg_frame_rate.den, 1001);
    EXPECT_EQ(st->time_base.num, 1);
    EXPECT_EQ(st->time_base.den, 1000000);
    EXPECT_EQ(st->pts_wrap_bits, 64);
    for (int i = 0; i < 3; ++i) {
        const int64_t before = AV.av_gettime();
        ASSERT_EQ(in.Read(), 0);
        const int64_t after = AV.av_gettime();
        EXPECT_EQ(in.pkt->size, 640 * 480 * 4);
        EXPECT_EQ(in.pkt->stream_index, 0);
        EXPECT_GE(in.pkt->pts, before);
        EXPECT_LE(in.pkt->pts, after);
        ASSERT_EQ(std::memcmp(in.pkt->data, drawn.constBits(), size_t(640 * 480 * 4)), 0);
    }

    // Played: the view's first picture is what was drawn, pixel for pixel.
    TAVPlayer player;
    TAVView view;
    view.SetPlayer(&player);
    player.SetInputFormat("bmpcap");
    player.OpenMovie(Number(&bmp), false, true);
    player.Play();
    ASSERT_TRUE(WaitUntil([&] { return view.Bitmap().width() == 640; }, 10000));
    ASSERT_TRUE(WaitUntil(
        [&] { return view.Bitmap().pixel(639, 479) == QColor(1, 2, 3).rgba(); }, 10000));
    const QImage shown = view.Bitmap().convertToFormat(QImage::Format_RGBA8888);
    ASSERT_EQ(shown.size(), QSize(640, 480));
    int differing = 0;
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x)
            differing += shown.pixel(x, y) != drawn.pixel(x, y);
    EXPECT_EQ(differing, 0);
    EXPECT_EQ(shown.pixel(110, 55), QColor(255, 255, 0).rgba());
    player.CloseMovie();
}

TEST(BmpCap, PaddedRowsAndResizesAfterTheOpen)
{
    // The frame size is fixed at open; the bitmap's rows may carry padding and it may be resized
    // afterwards: every frame copies the overlapping part and is black elsewhere.
    TBitmap bmp(33, 7, 12);
    Paint(bmp);
    TBitmapMap m;
    ASSERT_TRUE(bmp.Map(m));
    for (int y = 0; y < 7; ++y) // padding bytes that must not reach the frame
        std::memset(m.Data + size_t(y) * m.Pitch + 33 * 4, 0xEE, size_t(m.Pitch - 33 * 4));

    DirectInput in;
    ASSERT_EQ(in.Open("bmpcap", ObjectNumber(&bmp)), 0);
    ASSERT_EQ(in.Read(), 0);
    ExpectOverlap(in, 33, 7, 33, 7);

    struct Case {
        int w, h, padding;
    };
    const Case sizes[] = {{20, 5, 0}, {64, 40, 8}, {33, 3, 0}, {10, 30, 4}, {0, 0, 0}, {33, 7, 0}};
    for (const Case &c : sizes) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        {
            std::lock_guard lock(BitmapCapLock);
            bmp.SetSize(c.w, c.h);
            if (!bmp.IsEmpty())
                Paint(bmp, 40);
        }
        ASSERT_EQ(in.Read(), 0);
        ExpectOverlap(in, 33, 7, c.w, c.h, 40);
    }
}

TEST(BmpCap, DrawingFromAnotherThreadUnderTheLockNeverTears)
{
    // Another thread fills the whole bitmap with one colour after another, and now and then
    // halves its size, always under BitmapCapLock. Every frame is one colour (on the part the
    // bitmap covers, black beyond it), never a mix.
    constexpr int W = 160, H = 120;
    TBitmap bmp(W, H);
    const QColor colours[] = {QColor(255, 0, 0), QColor(0, 0, 255), QColor(0, 255, 0)};
    DirectInput in;
    ASSERT_EQ(in.Open("bmpcap", ObjectNumber(&bmp)), 0); // fixes the frame at W x H
    ASSERT_EQ(in.ic->streams[0]->codecpar->width, W);
    std::atomic<bool> done{false};
    std::atomic<int> fills{0};
    std::thread painter([&] {
        for (int i = 0; !done; ++i) {
            {
                std::lock_guard lock(BitmapCapLock);
                if (i % 7 == 6)
                    bmp.SetSize(bmp.Width() == W ? W / 2 : W, bmp.Height() == H ? H / 2 : H);
                QImage image = bmp.Image();
                QPainter p(&image);
                for (int y = 0; y < image.height(); ++y) // row by row: a torn copy would show
                    p.fillRect(0, y, image.width(), 1, colours[i % 3]);
            }
            ++fills;
            std::this_thread::yield();
        }
    });

    struct StopPainter { // also when an assertion leaves the test early
        std::atomic<bool> &done;
        std::thread &painter;
        ~StopPainter()
        {
            done = true;
            painter.join();
        }
    } stop{done, painter};
    std::vector<bool> seen(3, false);
    int frames = 0;
    const auto start = Clock::now();
    while (frames < 30 || ((!seen[0] || !seen[1] || !seen[2]) && MsSince(start) < 10000)) {
        ASSERT_EQ(in.Read(), 0);
        ++frames;
        const uint32_t first = in.Pixel(W, 0, 0);
        const bool half = in.Pixel(W, W - 1, H - 1) == RGBA(0, 0, 0);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const bool covered = !half || (x < W / 2 && y < H / 2);
                ASSERT_EQ(in.Pixel(W, x, y), covered ? first : RGBA(0, 0, 0))
                    << "frame " << frames << " torn at " << x << "," << y;
            }
        for (int c = 0; c < 3; ++c)
            if (first == RGBA(colours[c].red(), colours[c].green(), colours[c].blue()))
                seen[c] = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(seen[0] && seen[1] && seen[2]) << "the frames did not follow the drawing";
    EXPECT_GT(fills.load(), 3);
}

TEST(BmpCap2, FrameLateByTheCallbackAndBitmapsOfOtherSizes)
{
    TBitmap sizer(48, 32); // fixes the frame size
    TBitmap ready(48, 32);
    Paint(ready);
    BitmapData record;
    record.bmp = &sizer;

    // The callback has nothing for 100 ms: the frame comes about 100 ms late, after a few calls,
    // and Handled stays as the callback left it between them.
    int calls = 0;
    bool handledOnEntry = false;
    Clock::time_point firstCall;
    record.callback = [&](TBitmap *&input, bool &handled) {
        if (calls++ == 0)
            firstCall = Clock::now();
        handledOnEntry = handledOnEntry || handled;
        if (MsSince(firstCall) >= 100) {
            input = &ready;
            handled = true;
        }
    };
    DirectInput in;
    ASSERT_EQ(in.Open("bmpcap2", ObjectNumber(&record)), 0);
    EXPECT_EQ(record.imageSize, 48 * 32 * 4);
    EXPECT_EQ(calls, 0) << "the open asks for no picture";
    const auto t = Clock::now();
    const int64_t before = AV.av_gettime();
    ASSERT_EQ(in.Read(), 0);
    const int64_t late = MsSince(t);
    EXPECT_GE(late, 100);
    EXPECT_LT(late, 400);
    EXPECT_GE(calls, 3);
    EXPECT_LE(calls, 7);
    EXPECT_FALSE(handledOnEntry);
    EXPECT_GE(in.pkt->pts - before, 100000);
    ExpectOverlap(in, 48, 32, 48, 32);

    // Handed-over bitmaps of other sizes, with padded rows, or none at all.
    struct Case {
        const char *what;
        int w, h, padding;
        bool none;
    };
    const Case cases[] = {
        {"smaller", 20, 10, 0, false},
        {"larger, padded", 100, 50, 8, false},
        {"narrower, higher", 30, 60, 0, false},
        {"empty", 0, 0, 0, false},
        {"no bitmap", 0, 0, 0, true},
    };
    in.input->Close(&in.ic);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TBitmap other(c.w, c.h, c.padding);
        if (!other.IsEmpty())
            Paint(other, 7);
        record.callback = [&](TBitmap *&input, bool &handled) {
            input = c.none ? nullptr : &other;
            handled = true;
        };
        ASSERT_EQ(in.Open("bmpcap2", ObjectNumber(&record)), 0);
        ASSERT_EQ(in.Read(), 0);
        ExpectOverlap(in, 48, 32, c.w, c.h, 7);
        in.input->Close(&in.ic);
    }
}

TEST(BmpCap2, ACallbackErrorIsAReadErrorAndNothingMore)
{
    TBitmap sizer(16, 16);
    BitmapData record;
    record.bmp = &sizer;
    int n = 0;
    record.callback = [&](TBitmap *&input, bool &handled) {
        if (n++ == 0)
            throw std::runtime_error("the application has no picture");
        input = &sizer;
        handled = true;
    };
    DirectInput in;
    ASSERT_EQ(in.Open("bmpcap2", ObjectNumber(&record)), 0);
    EXPECT_EQ(in.Read(), AVERROR_EXTERNAL);
    EXPECT_EQ(in.pkt->size, 0) << "no packet is left behind";
    EXPECT_EQ(in.Read(), 0);
    EXPECT_EQ(in.pkt->size, 16 * 16 * 4);

    // Playing: the read thread survives it, the message reaches the player's last error, and
    // the pictures that follow are shown.
    TBitmap green(16, 16);
    green.Image().fill(QColor(0, 255, 0));
    std::atomic<int> m{0};
    record.callback = [&](TBitmap *&input, bool &handled) {
        if (m++ == 2)
            throw std::runtime_error("drawing failed once");
        input = &green;
        handled = true;
    };
    TAVPlayer player;
    TAVView view;
    view.SetPlayer(&player);
    player.SetInputFormat("bmpcap2");
    player.OpenMovie(Number(&record), false, true);
    player.Play();
    EXPECT_TRUE(WaitUntil([&] { return player.LastErrorMessage().contains("drawing failed once"); },
                          10000))
        << player.LastErrorMessage().toStdString();
    EXPECT_TRUE(WaitUntil([&] { return m > 10 && view.Bitmap().width() == 16 &&
                                       view.Bitmap().pixel(8, 8) == QColor(0, 255, 0).rgba(); },
                          10000));
    player.CloseMovie();
}

TEST(BmpCap2, CloseWhileTheCallbackHasNothingReturnsPromptly)
{
    TBitmap sizer(64, 48);
    BitmapData record;
    record.bmp = &sizer;
    std::atomic<int> calls{0};
    record.callback = [&](TBitmap *&, bool &) { ++calls; };

    // By hand: the interrupt ends the wait.
    {
        DirectInput in;
        ASSERT_EQ(in.Open("bmpcap2", ObjectNumber(&record)), 0);
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(80));
            in.stop = true;
        });
        const auto t = Clock::now();
        EXPECT_EQ(in.Read(), AVERROR_EXIT);
        EXPECT_LT(MsSince(t), 1000);
        EXPECT_GE(MsSince(t), 70);
        stopper.join();
    }

    // Through the player: the read thread waits in the callback loop when the close comes.
    for (const bool block : {true, false}) {
        SCOPED_TRACE(block ? "blocking open" : "open in its thread");
        TAVPlayer player;
        TAVView view;
        view.SetPlayer(&player);
        player.SetInputFormat("bmpcap2");
        calls = 0;
        player.OpenMovie(Number(&record), false, block);
        player.Play();
        ASSERT_TRUE(WaitUntil([&] { return calls > 3; }, 10000));
        const auto t = Clock::now();
        player.CloseMovie();
        EXPECT_LT(MsSince(t), 1000);
        EXPECT_FALSE(player.Playing());
    }
}

TEST(BitmapCapture, OpenErrorsNameTheFault)
{
    auto freed = std::make_unique<TBitmap>(8, 8);
    const QString freedNumber = Number(freed.get());
    freed.reset();
    TBitmap empty;
    TBitmap bmp(8, 8);
    BitmapData noCallback;
    noCallback.bmp = &bmp;
    BitmapData noBitmap;
    noBitmap.callback = [](TBitmap *&, bool &) {};
    BitmapData emptyRecord;
    emptyRecord.bmp = &empty;
    emptyRecord.callback = [](TBitmap *&, bool &) {};

    struct Case {
        const char *format;
        QString movie;
        const char *error;
    };
    const Case cases[] = {
        {"bmpcap", "picture", "bmpcap: the movie name \"picture\" is not the number of a bitmap"},
        {"bmpcap", "-12", "is not the number of a bitmap"},
        {"bmpcap", "0x10", "is not the number of a bitmap"},
        {"bmpcap", "99999999999999999999999", "is not the number of a bitmap"},
        {"bmpcap", freedNumber, "bmpcap: no bitmap has the number"},
        {"bmpcap", "4096", "bmpcap: no bitmap has the number 4096"},
        {"bmpcap", Number(&noCallback), "no bitmap has the number"}, // a record is no bitmap
        {"bmpcap", Number(&empty), "bmpcap: the bitmap is empty (0 x 0)"},
        {"bmpcap2", Number(&bmp), "bmpcap2: no bitmap capture record has the number"},
        {"bmpcap2", Number(&noCallback), "has no callback"},
        {"bmpcap2", Number(&noBitmap), "has no bitmap"},
        {"bmpcap2", Number(&emptyRecord), "bmpcap2: the bitmap is empty"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + c.movie.toStdString());
        const std::string error = OpenError(c.format, c.movie);
        EXPECT_EQ(error.rfind("Failed to open the file:Can not open file " + c.movie.toStdString() +
                                  " with error! ",
                              0),
                  0u)
            << error;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    EXPECT_EQ(OpenError("bmpcap", Number(&bmp)), "");
}
