// Several threads simulating at once, each on its own state: the teams they get depend on how
// many call at the same time, the amplitudes do not (the kernels give the same bits on any
// team).
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "Core/Platform/KernelThreads.hpp"
#include "Core/QuantumMachine/CPUQVM/QStateCPU.hpp"

namespace {

using namespace Zorvath;
using State = QStateCPU<double>::amp_vector;

// `layers` layers of random RY and H gates on every qubit and a CNOT chain, from |0...0>.
State run_layers(int n, int layers, unsigned seed)
{
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> angle(-3.0, 3.0);
    QStateCPU<double> s;
    s.init_state(std::uint64_t(n), {}, false);
    for (int l = 0; l < layers; ++l) {
        for (int q = 0; q < n; ++q) {
            const double a = angle(rng);
            const double c = std::cos(a / 2), sn = std::sin(a / 2);
            s.apply_single_gate(size_t(q), {c, -sn, sn, c}, false, GateType::RY);
            if (rng() % 3 == 0)
                s.apply_h(size_t(q));
        }
        for (int q = 0; q + 1 < n; ++q)
            s.apply_cnot(size_t(q), size_t(q + 1));
    }
    return s.get_state();
}

TEST(ConcurrentCallers, EachStateIsTheOneAloneGives)
{
    const int n = 16, layers = 3, callers = 4;
    std::vector<State> alone;
    for (int c = 0; c < callers; ++c)
        alone.push_back(run_layers(n, layers, 11u + unsigned(c)));
    std::vector<State> together(static_cast<size_t>(callers));
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c)
        threads.emplace_back([&, c] { together[size_t(c)] = run_layers(n, layers, 11u + unsigned(c)); });
    for (std::thread& t : threads)
        t.join();
    for (int c = 0; c < callers; ++c) {
        ASSERT_EQ(together[size_t(c)].size(), alone[size_t(c)].size());
        EXPECT_EQ(std::memcmp(together[size_t(c)].data(), alone[size_t(c)].data(),
                              alone[size_t(c)].size() * sizeof(alone[0][0])),
                  0)
            << "caller " << c;
    }
}

} // namespace
