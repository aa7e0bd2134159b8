// Capture inputs: frames per second and CPU time per frame that "gdi" delivers for a 1280x1024
// virtual X screen (Xvfb, started here), with MIT-SHM and without it, and that "bmpcap" delivers
// for a 1920x1080 bitmap. Each frame is one ReadFrame of the input, as the player's read thread
// calls it. "cpu" is this process's CPU time; server_cpu_per_frame adds what the X server spent.
#include <benchmark/benchmark.h>

#include "player/AVInput.h"
#include "player/extras/BitmapCap.h"
#include "player/extras/ExtrasCommon.h"

#include "VirtualScreen.h"

#include <QApplication>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

using namespace avplayer;

namespace {

// CPU seconds (user + system) a process has spent, from /proc.
double ProcessCpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14)
            utime = std::stoul(f);
        if (i == 15)
            stime = std::stoul(f);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

struct Opened {
    std::unique_ptr<IAVInput> input;
    AVFormatContext *ic = nullptr;
    AVPacket *pkt = nullptr;
    bool Open(const char *format, const std::string &movie)
    {
        LoadAVLib();
        input = CreateInput(movie, format);
        pkt = AV.av_packet_alloc();
        return input->Open(&ic, movie.c_str(), nullptr, nullptr) == 0;
    }
    ~Opened()
    {
        if (ic)
            input->Close(&ic);
        AV.av_packet_free(&pkt);
    }
};

void RunFrames(benchmark::State &state, Opened &in, pid_t server)
{
    const double serverBefore = server ? ProcessCpuSeconds(server) : 0;
    int64_t frames = 0;
    for (auto _ : state) {
        AV.av_packet_unref(in.pkt);
        if (in.input->ReadFrame(in.ic, in.pkt) != 0) {
            state.SkipWithError("ReadFrame failed");
            break;
        }
        benchmark::DoNotOptimize(in.pkt->data[0]);
        ++frames;
    }
    state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
    if (server && frames)
        state.counters["server_cpu_ms_per_frame"] =
            (ProcessCpuSeconds(server) - serverBefore) * 1000.0 / double(frames);
}

void BM_GdiScreen(benchmark::State &state, bool sharedMemory)
{
    capture::VirtualScreen screen;
    std::string why;
    std::vector<std::string> extra;
    if (!sharedMemory)
        extra = {"-extension", "MIT-SHM"};
    if (!screen.Start(1280, 1024, 24, why, extra)) {
        state.SkipWithError(("no virtual X screen: " + why).c_str());
        return;
    }
    screen.Window(0, 0, 1280, 1024, 30, 90, 160);
    screen.Window(200, 150, 640, 480, 250, 200, 20);
    capture::ScopedEnv display("DISPLAY", screen.Display().c_str());
    Opened in;
    if (!in.Open("gdi", "0")) {
        state.SkipWithError("gdi did not open");
        return;
    }
    RunFrames(state, in, screen.Pid());
}

void BM_BmpCap1080p(benchmark::State &state)
{
    TBitmap bmp(1920, 1080);
    bmp.Image().fill(QColor(20, 120, 220));
    Opened in;
    if (!in.Open("bmpcap", ObjectNumber(&bmp))) {
        state.SkipWithError("bmpcap did not open");
        return;
    }
    RunFrames(state, in, 0);
}

} // namespace

BENCHMARK_CAPTURE(BM_GdiScreen, shm_1280x1024, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->MinTime(2.0);
BENCHMARK_CAPTURE(BM_GdiScreen, no_shm_1280x1024, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->MinTime(2.0);
BENCHMARK(BM_BmpCap1080p)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->MinTime(2.0);

int main(int argc, char **argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
