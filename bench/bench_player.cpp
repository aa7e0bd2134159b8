// Player: time from OpenMovie to the first picture drawn in a view, CPU time per second of
// real-time playback, the audio-video offset at each shown picture, and pictures dropped, for a
// local 1280x720 H.264 clip with AAC sound made by mediagen. Headless: offscreen views and
// SDL's dummy audio driver (which consumes sound in real time).
#include <benchmark/benchmark.h>

#include "BenchSupport.h"
#include "player/AVPlayer.h"
#include "player/AVView.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QStringList>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

using namespace avplayer;

namespace {

// Path of the clip made by main before any case runs.
std::string gClip;
constexpr int kClipSeconds = 10;
constexpr int kFps = 25;

// Pumps the Qt event loop in slices of at most 1 ms with short sleeps between, so the player's
// queued events are delivered; false once timeoutMs passes and done is still false.
bool WaitUntil(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        if (!done())
            QThread::usleep(200);
    }
    return true;
}

// User plus system time of the whole process, so the player's decoding and audio threads are
// included.
double CpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A view that notes when it first draws a picture.
class TimingView : public TAVView {
public:
    // Every draw is counted, but only the first one sets firstDrawnNs.
    void DrawFrame(AVFrame *frame) override
    {
        TAVView::DrawFrame(frame);
        if (drawn++ == 0)
            firstDrawnNs = clock.nsecsElapsed();
    }
    // Started by the case just before OpenMovie, so firstDrawnNs is the time from open to first
    // picture.
    QElapsedTimer clock;
    int drawn = 0;
    qint64 firstDrawnNs = 0;
};

// Reads the clocks at a shown picture.
class ProbePlayer : public TAVPlayer {
public:
    // Closed while still a ProbePlayer: the player's threads make virtual calls on it.
    ~ProbePlayer() override { CloseMovie(); }
    // Can be NaN, e.g. before a clock is set; the playback case skips NaN values.
    double VideoMinusAudio() { return get_clock(vidclk) - get_clock(audclk); }
};

// The frame number mediagen paints along the top of each picture (16 blocks of 8x8 pixels).
int FrameNumberOf(const AVFrame *f)
{
    // The frame must be at least 16 × 8 = 128 pixels wide and 8 high; each bit is read from row 4
    // at the centre of its block (x = bit × 8 + 4), 4 bytes a pixel, most significant bit first,
    // and a block is 1 when its weighted luma is above 128.
    if (!f || f->width < 128 || f->height < 8)
        return -1;
    int n = 0;
    for (int bit = 0; bit < 16; ++bit) {
        const uint8_t *p = f->data[0] + 4 * f->linesize[0] + (bit * 8 + 4) * 4;
        const int luma = (p[0] * 3 + p[1] * 6 + p[2]) / 10;
        n = (n << 1) | (luma > 128 ? 1 : 0);
    }
    return n;
}

// Nearest-rank on a sorted copy: index round(q × (n − 1)); for 5 values and q = 0.95 that is 3.8 +
// 0.5 → 4, the largest; an empty list gives NaN.
double Percentile(std::vector<double> v, double q)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5));
    return v[i];
}

void BM_OpenToFirstPicture(benchmark::State &state)
{
    std::vector<double> opened;
    for (auto _ : state) {
        ProbePlayer player;
        TimingView view;
        view.SetPlayer(&player);
        view.clock.start();
        player.OpenMovie(QString::fromStdString(gClip), false, true);
        // Time at which the blocking OpenMovie returned, kept for the open_returned_median_ms
        // counter.
        opened.push_back(double(view.clock.nsecsElapsed()) / 1e6);
        player.Play();
        if (!WaitUntil([&] { return view.drawn > 0; }, 10000)) {
            state.SkipWithError("no picture was drawn");
            break;
        }
        // The case's time is from before OpenMovie to the first draw, not the whole loop.
        state.SetIterationTime(double(view.firstDrawnNs) / 1e9);
        player.CloseMovie();
    }
    // Of that time, the blocking OpenMovie itself (input, stream information, decoders).
    state.counters["open_returned_median_ms"] = Percentile(opened, 0.5);
}
BENCHMARK(BM_OpenToFirstPicture)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(benchsupport::Iterations(20));

void BM_RealTimePlayback(benchmark::State &state)
{
    for (auto _ : state) {
        ProbePlayer player;
        TimingView view;
        view.SetPlayer(&player);
        std::vector<double> offsets;
        std::vector<int> shown;
        bool finished = false;
        player.OnVideoDisplay = [&](QObject *, AVFrame *frame) {
            const int n = FrameNumberOf(frame);
            // A repeated frame number means a redraw; skipping it keeps each entry of shown one
            // distinct picture.
            if (!shown.empty() && shown.back() == n)
                return; // the same picture drawn again
            shown.push_back(n);
            const double d = player.VideoMinusAudio();
            if (!std::isnan(d))
                offsets.push_back(std::fabs(d) * 1000.0);
        };
        player.OnPlaybackFinished = [&](QObject *) { finished = true; };

        QElapsedTimer wall;
        wall.start();
        const double cpu0 = CpuSeconds();
        player.OpenMovie(QString::fromStdString(gClip), false, true);
        player.Play();
        // Up to the clip's length plus 10 s; finished then tells whether the end was reached.
        WaitUntil([&] { return finished; }, (kClipSeconds + 10) * 1000);
        const double cpu = CpuSeconds() - cpu0;
        const double seconds = double(wall.nsecsElapsed()) / 1e9;
        player.CloseMovie();
        if (!finished) {
            state.SkipWithError("playback did not end");
            break;
        }

        int dropped = 0;
        // Gaps in the painted numbers are dropped pictures: 5 followed by 8 adds 2.
        for (size_t i = 1; i < shown.size(); ++i)
            if (shown[i] > shown[i - 1] + 1)
                dropped += shown[i] - shown[i - 1] - 1;
        const double median = Percentile(offsets, 0.5);
        const double p95 = Percentile(offsets, 0.95);
        state.SetIterationTime(seconds);
        state.counters["cpu_ms_per_s"] = cpu / seconds * 1000.0;
        state.counters["av_offset_median_ms"] = median;
        state.counters["av_offset_p95_ms"] = p95;
        state.counters["pictures_shown"] = double(shown.size());
        state.counters["pictures_dropped"] = dropped;
        std::printf("playback of %d s (%d pictures): %.2f s wall, CPU %.1f ms per second "
                    "(user+system), A/V offset median %.1f ms, p95 %.1f ms over %zu pictures, "
                    "%zu shown, %d dropped\n",
                    kClipSeconds, kClipSeconds * kFps, seconds, cpu / seconds * 1000.0, median,
                    p95, offsets.size(), shown.size(), dropped);
    }
}
BENCHMARK(BM_RealTimePlayback)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

} // namespace

int main(int argc, char **argv)
{
    // Overwrite flag 0: values already in the environment are kept.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    if (!getenv("XDG_RUNTIME_DIR"))
        setenv("XDG_RUNTIME_DIR", "/tmp", 0);
    QApplication app(argc, argv);

    char dirTemplate[] = "/tmp/orvalen-bench-player-XXXXXX";
    if (!mkdtemp(dirTemplate)) {
        std::fprintf(stderr, "cannot create a temporary folder\n");
        return 1;
    }
    const std::string dir = dirTemplate;
    gClip = dir + "/clip720.mp4";
    QProcess gen;
    gen.start(QStringLiteral(ORVALEN_MEDIAGEN),
              {"--out", QString::fromStdString(gClip), "--width", "1280", "--height", "720",
               "--fps", QString::number(kFps), "--duration", QString::number(kClipSeconds),
               "--video", "h264", "--audio", "aac", "--rate", "48000"});
    // Up to 5 minutes for mediagen; a timeout or a non-zero exit ends the program before any case
    // runs.
    if (!gen.waitForFinished(300000) || gen.exitCode() != 0) {
        std::fprintf(stderr, "mediagen failed: %s\n", gen.readAllStandardError().constData());
        return 1;
    }

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::error_code ec;
    // The error_code form reports a failed removal in ec instead of throwing.
    std::filesystem::remove_all(dir, ec);
    return 0;
}
