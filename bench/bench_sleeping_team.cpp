// What waking a sleeping team costs a region, against the time a one-qubit gate takes on one
// thread: the size from which a team pays where OpenMP threads sleep as soon as they wait.
//
//   OMP_WAIT_POLICY=passive build/<dir>/bench/bench_sleeping_team     (or GOMP_SPINCOUNT=0)
//   build/<dir>/bench/bench_sleeping_team                             spinning threads, for comparison
//
// Prints, for teams of 2, 4 and 8 (at most the processors): the median time of a region
// that does nothing, entered after a pause of a gate's serial part (5 us); then the median
// time of a one-qubit gate on 14 to 20 qubits on one thread, and the pairs from which a team
// of T saves twice its region's cost: pairs * t_pair * (1 - 1/T) >= 2 * region.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <complex>
#include <cstdio>
#include <thread>
#include <vector>

#include <omp.h>
#include <sched.h>

#include "BenchCommon.hpp"
#include "Core/QuantumMachine/CPUQVM/QStateCPU.hpp"

using namespace zv_bench;

int main()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof(set), &set);
    const int processors = std::max(1, CPU_COUNT(&set));
    std::vector<std::pair<int, double>> regions;
    for (int team : {2, 4, 8}) {
        if (team > processors)
            break;
        std::vector<double> rounds;
        for (int r = 0; r < 7; ++r) {
            const int count = 400;
            std::atomic<int> sink{0};
            double total = 0.0;
            for (int k = 0; k < count; ++k) {
                const auto pause = Clock::now();
                while (seconds_since(pause) < 5e-6) {
                }
                const auto t0 = Clock::now();
#pragma omp parallel num_threads(team)
                sink.fetch_add(omp_get_thread_num(), std::memory_order_relaxed);
                total += seconds_since(t0);
            }
            rounds.push_back(total / count);
        }
        regions.push_back({team, median(rounds)});
        std::printf("team %d: an empty region %.1f us\n", team, 1e6 * median(rounds));
    }
    // One thread: a chosen count of one.
    omp_set_num_threads(1);
    const std::vector<cd> rx = {cd(0.96, 0), cd(0, -0.28), cd(0, -0.28), cd(0.96, 0)};
    for (int n = 14; n <= 20; ++n) {
        Zorvath::QStateCPU<double> s;
        s.qubit_count = std::uint64_t(n);
        s.amplitudes.assign(size_t(1) << n, cd(1.0, 0.0) / std::sqrt(double(size_t(1) << n)));
        std::vector<double> times;
        for (int r = 0; r < 41; ++r) {
            const auto t0 = Clock::now();
            s.apply_single_gate(size_t(r % n), rx, false, Zorvath::GateType::RX);
            times.push_back(seconds_since(t0));
        }
        const double pair = median(times) / double(size_t(1) << (n - 1));
        std::printf("%d qubits: a one-qubit gate on one thread %.1f us (%.2f ns a pair);", n, 1e6 * median(times),
                    1e9 * pair);
        for (const auto& [team, region] : regions)
            std::printf(" team %d pays from %.0f pairs;", team, 2.0 * region / (pair * (1.0 - 1.0 / team)));
        std::printf("\n");
    }
}
