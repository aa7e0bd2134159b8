// The player's extra byte sources: the decrypting read throughput of TAVAESStream against
// av_aes_crypt alone on the same bytes (the stream's target: at least 0.8 of it), and a producer
// thread and a reader moving 200 MB through a TAVAsyncStream in 64 KiB pieces.
#include <benchmark/benchmark.h>

#include "BenchSupport.h"
#include "player/AVLib.h"
#include "player/extras/AVStreams.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace avplayer;

namespace {

constexpr size_t kFileBytes = 32u << 20;   // the encrypted file
constexpr int kPlayerRead = 32768;         // what the player's input asks for at a time
constexpr size_t kAsyncBytes = 200u << 20; // through the producer/reader pair
constexpr int kPiece = 64 << 10;
const std::string kKey = "bench-key-16byte";

std::string gFile;
double gStreamRate = 0, gCryptRate = 0;

std::vector<uint8_t> RandomBytes(size_t n)
{
    std::vector<uint8_t> v(n);
    std::mt19937_64 gen(1);
    for (size_t i = 0; i + 8 <= n; i += 8) {
        const uint64_t x = gen();
        std::memcpy(v.data() + i, &x, 8);
    }
    return v;
}

// The decrypting stream read front to back in the player's pieces (the file is in the page
// cache after the first pass).
void BM_AESStreamRead(benchmark::State &state)
{
    std::vector<uint8_t> buf(kPlayerRead);
    for (auto _ : state) {
        TAVAESStream s(gFile, TFileMode::fmOpenRead, kKey);
        size_t total = 0;
        for (int n; (n = s.Read(buf.data(), kPlayerRead)) > 0;)
            total += size_t(n);
        if (total != kFileBytes)
            state.SkipWithError("short read");
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileBytes));
    gStreamRate = double(state.iterations()) * double(kFileBytes);
}

// av_aes_crypt alone, decrypting the same number of bytes in memory, in place.
void BM_AESCryptAlone(benchmark::State &state)
{
    std::vector<uint8_t> data = RandomBytes(kFileBytes);
    TAESDecryptor aes(kKey);
    for (auto _ : state) {
        aes.DecryptBlocks(data.data(), data.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileBytes));
}

// A producer thread writes 200 MB in 64 KiB pieces while the reader reads 64 KiB at a time.
void BM_AsyncStreamProducerReader(benchmark::State &state)
{
    const std::vector<uint8_t> piece = RandomBytes(kPiece);
    std::vector<uint8_t> buf(kPiece);
    for (auto _ : state) {
        TAVAsyncStream s;
        s.SetRetry(false);
        std::thread producer([&] {
            for (size_t done = 0; done < kAsyncBytes; done += kPiece)
                s.Write(piece.data(), kPiece);
        });
        size_t total = 0;
        while (total < kAsyncBytes) {
            const int n = s.Read(buf.data(), kPiece);
            if (n > 0)
                total += size_t(n);
            else if (n != AVERROR(EAGAIN))
                break;
        }
        producer.join();
        if (total != kAsyncBytes)
            state.SkipWithError("short read");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kAsyncBytes));
}

// Keeps each benchmark's bytes per second for the summary line.
class Summary : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs) {
            const auto it = r.counters.find("bytes_per_second");
            if (it == r.counters.end())
                continue;
            const std::string name = r.benchmark_name();
            if (name.rfind("BM_AESStreamRead", 0) == 0)
                gStreamRate = it->second;
            else if (name.rfind("BM_AESCryptAlone", 0) == 0)
                gCryptRate = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

BENCHMARK(BM_AESStreamRead)->Unit(benchmark::kMillisecond)->MinTime(benchsupport::MinTime(1.0));
BENCHMARK(BM_AESCryptAlone)->Unit(benchmark::kMillisecond)->MinTime(benchsupport::MinTime(1.0));
BENCHMARK(BM_AsyncStreamProducerReader)->Unit(benchmark::kMillisecond)->Iterations(benchsupport::Iterations(5))->UseRealTime();

int main(int argc, char **argv)
{
    LoadAVLib();
    const auto dir = std::filesystem::temp_directory_path() / ("bench_extras." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    gFile = (dir / "data.aes").string();
    {
        const std::vector<uint8_t> bytes = RandomBytes(kFileBytes);
        std::ofstream out(gFile, std::ios::binary);
        out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    }
    benchmark::Initialize(&argc, argv);
    Summary reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::filesystem::remove_all(dir);
    if (gStreamRate > 0 && gCryptRate > 0)
        std::printf("TAVAESStream read / av_aes_crypt alone: %.2f (target at least 0.80)\n",
                    gStreamRate / gCryptRate);
    return 0;
}
