// Capture inputs: what a second of capture costs at the rate each input announces. Each case
// reads pictures for a fixed wall time, one ReadFrame after the other as the player's read
// thread calls it (the input itself waits until each picture is due), and prints the pictures a
// second it got, this process's CPU time (getrusage) as a share of one core, the CPU time per
// picture and, for "gdi", what the X server spent. "gdi" grabs a 1280x1024 virtual X screen
// (Xvfb, started here) with MIT-SHM and without it; "bmpcap" and "bmpcap2" a 1920x1080 bitmap.
#include <benchmark/benchmark.h>

#include "player/AVInput.h"
#include "player/extras/BitmapCap.h"
#include "player/extras/ExtrasCommon.h"

#include "VirtualScreen.h"

#include <QApplication>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/resource.h>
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

// CPU seconds (user + system) this process has spent.
double OwnCpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Wall time of each case: long enough that one picture more or less changes the rate by 1 %.
constexpr std::chrono::seconds kWindow{4};

void RunFrames(benchmark::State &state, const std::string &what, Opened &in, pid_t server)
{
    using Clock = std::chrono::steady_clock;
    // The first picture is due at once: take it before the window, so the window holds
    // whole periods.
    AV.av_packet_unref(in.pkt);
    if (in.input->ReadFrame(in.ic, in.pkt) != 0) {
        state.SkipWithError("ReadFrame failed");
        return;
    }
    int64_t frames = 0;
    double cpu = 0, serverCpu = 0, wall = 0;
    for (auto _ : state) {
        const double serverBefore = server ? ProcessCpuSeconds(server) : 0;
        const double cpuBefore = OwnCpuSeconds();
        const auto start = Clock::now();
        while (Clock::now() - start < kWindow) {
            AV.av_packet_unref(in.pkt);
            if (in.input->ReadFrame(in.ic, in.pkt) != 0) {
                state.SkipWithError("ReadFrame failed");
                return;
            }
            benchmark::DoNotOptimize(in.pkt->data[0]);
            ++frames;
        }
        wall += std::chrono::duration<double>(Clock::now() - start).count();
        cpu += OwnCpuSeconds() - cpuBefore;
        if (server)
            serverCpu += ProcessCpuSeconds(server) - serverBefore;
    }
    state.counters["fps"] = double(frames) / wall;
    state.counters["cpu_pct_of_core"] = 100.0 * cpu / wall;
    if (frames)
        state.counters["cpu_ms_per_frame"] = cpu * 1000.0 / double(frames);
    if (server)
        state.counters["server_cpu_pct"] = 100.0 * serverCpu / wall;
    std::printf("%s: %.2f pictures/s, CPU %.3f s in %.2f s wall = %.1f %% of one core%s\n",
                what.c_str(), double(frames) / wall, cpu, wall, 100.0 * cpu / wall,
                server ? (", X server " + std::to_string(100.0 * serverCpu / wall) + " %").c_str()
                       : "");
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
    RunFrames(state, sharedMemory ? "gdi 1280x1024, MIT-SHM" : "gdi 1280x1024, no MIT-SHM", in,
              screen.Pid());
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
    RunFrames(state, "bmpcap 1920x1080", in, 0);
}

void BM_BmpCap2_1080p(benchmark::State &state)
{
    TBitmap bmp(1920, 1080);
    bmp.Image().fill(QColor(220, 120, 20));
    BitmapData record;
    record.bmp = &bmp;
    record.callback = [&bmp](TBitmap *&input, bool &handled) {
        input = &bmp;
        handled = true;
    };
    Opened in;
    if (!in.Open("bmpcap2", ObjectNumber(&record))) {
        state.SkipWithError("bmpcap2 did not open");
        return;
    }
    RunFrames(state, "bmpcap2 1920x1080", in, 0);
}

} // namespace

// One iteration is one window of kWindow wall time.
BENCHMARK_CAPTURE(BM_GdiScreen, shm_1280x1024, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_GdiScreen, no_shm_1280x1024, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_BmpCap1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_BmpCap2_1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

int main(int argc, char **argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
