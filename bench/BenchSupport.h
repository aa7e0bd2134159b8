#pragma once
// `make bench` runs every case in full. The test suite runs each benchmark program once with
// ORVALEN_BENCH_SMOKE set, which only shows that every case can run in one process (one
// iteration, the shortest minimum time): a case that cannot run says why and fails the test.
#include <cstdlib>

namespace benchsupport {

inline bool Smoke()
{
    return std::getenv("ORVALEN_BENCH_SMOKE") != nullptr;
}

inline int Iterations(int full)
{
    return Smoke() ? 1 : full;
}

inline double MinTime(double fullSeconds)
{
    return Smoke() ? 0.01 : fullSeconds;
}

} // namespace benchsupport
