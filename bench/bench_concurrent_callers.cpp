// Several threads calling the simulator at once, each on its own state, against the same
// calls made one after another. Driven by bench_shared_process.py (which alternates builds
// and settings); prints one line of JSON.
//
//   bench_concurrent_callers concurrent|serial [threads=4] [qubits=15] [repeat=20] [layers=10]
//
// A call: `layers` layers of RY gates on every qubit of a state. "concurrent": `threads`
// std::threads at once, each making `repeat` calls on its own state; "serial": the same
// calls from one thread. Prints the wall time of all calls and the mean and 90th percentile
// of one call, in ms.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "Core/QuantumMachine/CPUQVM/QStateCPU.hpp"

using namespace Zorvath;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One call: `layers` layers of RY on every qubit.
void call(QStateCPU<double>& s, int qubits, int layers, int seed)
{
    for (int l = 0; l < layers; ++l)
        for (int q = 0; q < qubits; ++q) {
            const double a = 0.1 + 0.01 * double((seed + l * qubits + q) % 97);
            const double c = std::cos(a / 2), sn = std::sin(a / 2);
            s.apply_single_gate(size_t(q), {c, -sn, sn, c}, false, GateType::RY);
        }
}

} // namespace

int main(int argc, char** argv)
{
    const bool concurrent = argc > 1 && std::strcmp(argv[1], "concurrent") == 0;
    const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
    const int qubits = argc > 3 ? std::atoi(argv[3]) : 15;
    const int repeat = argc > 4 ? std::atoi(argv[4]) : 20;
    const int layers = argc > 5 ? std::atoi(argv[5]) : 10;
    std::vector<QStateCPU<double>> states(static_cast<size_t>(threads));
    for (auto& s : states)
        s.init_state(std::uint64_t(qubits), {}, false);
    std::vector<std::vector<double>> calls(static_cast<size_t>(threads));
    const auto work = [&](int t) {
        for (int r = 0; r < repeat; ++r) {
            const auto t0 = Clock::now();
            call(states[size_t(t)], qubits, layers, r + 7 * t);
            calls[size_t(t)].push_back(ms(Clock::now() - t0));
        }
    };
    const auto start = Clock::now();
    if (concurrent) {
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back(work, t);
        for (auto& p : pool)
            p.join();
    } else {
        for (int t = 0; t < threads; ++t)
            work(t);
    }
    const double total = ms(Clock::now() - start);
    std::vector<double> all;
    for (const auto& c : calls)
        all.insert(all.end(), c.begin(), c.end());
    std::sort(all.begin(), all.end());
    double mean = 0.0;
    for (double v : all)
        mean += v / double(all.size());
    // A check that every state is the same for the same seeds (the sum of the first one's
    // probabilities: 1 when the gates were applied whole).
    double norm = 0.0;
    for (const auto& a : states[0].get_state())
        norm += std::norm(a);
    std::printf("{\"total_ms\": %.3f, \"mean_ms\": %.4f, \"p90_ms\": %.4f, \"norm\": %.12f}\n", total, mean,
                all[std::min(all.size() - 1, size_t(0.9 * double(all.size())))], norm);
    return 0;
}
