// Adjoint gradients of a hardware-efficient ansatz (RY and RZ on every qubit, then a CNOT
// chain, L layers) with a 1-local plus 2-local Hamiltonian (X on every qubit, Z Z on every
// neighbouring pair), as a ratio to one expectation value of the same circuit alone.
// Every iteration times one expectation value (MarlekResultOld::expval_hamiltonian on the
// generated circuit) and then one get_gradients_and_expectation, so both medians come from
// the same run and the same load. The adjoint method's goal: at most 4x, flat in L.
//
//   build/<dir>/bench/bench_adjoint                              all sizes (16, 20, 22 qubits)
//   build/<dir>/bench/bench_adjoint --benchmark_filter=n:20      one size
//
// A summary table of medians (ms) and ratios is printed after the runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "Variational/MarlekResultOld.hpp"
#include "Variational/VariationalQuantumCircuit.hpp"
#include "BenchCommon.hpp"

namespace {

using namespace Zorvath;
using namespace zv_bench;

// (n, L) -> (expectation, gradient) times per iteration, in seconds.
std::map<std::pair<int, int>, std::vector<std::pair<double, double>>> g_results;

void build_ansatz(VariationalQuantumCircuit& vqc, int n, int layers)
{
    vqc.set_Param({size_t(layers), size_t(n), 2});
    auto& tmpl = *vqc.marlek_template();
    for (int l = 0; l < layers; ++l) {
        for (int q = 0; q < n; ++q) {
            const size_t base = (size_t(l) * n + q) * 2;
            tmpl.append(variational_RY(q, VQCParamSystem::ParamExpression(vqc.parameter(), base)));
            tmpl.append(variational_RZ(q, VQCParamSystem::ParamExpression(vqc.parameter(), base + 1)));
        }
        for (int q = 0; q + 1 < n; ++q)
            tmpl.append(CNOT(q, q + 1));
    }
}

Hamiltonian ising(int n)
{
    PauliOperator op;
    for (int q = 0; q < n; ++q)
        op.add_term("X" + std::to_string(q), 0.7);
    for (int q = 0; q + 1 < n; ++q)
        op.add_term("Z" + std::to_string(q) + " Z" + std::to_string(q + 1), 1.0);
    return Hamiltonian(op);
}

void BM_Adjoint(benchmark::State& state)
{
    const int n = int(state.range(0)), layers = int(state.range(1));
    VariationalQuantumCircuit vqc;
    build_ansatz(vqc, n, layers);
    const Hamiltonian h = ising(n);
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> val(-3.0, 3.0);
    std::vector<double> params(vqc.mutable_parameter_total());
    for (auto& x : params)
        x = val(rng);
    std::vector<size_t> shape = vqc.get_Param_dims();

    std::vector<double> exp_times, grad_times;
    double checksum = 0.0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        MarlekResultOld circuits = vqc(params.data(), shape);
        const double e = circuits.expval_hamiltonian(h, 1, NoiseModel(), 64, "CPU").at(0);
        const double t_exp = seconds_since(t0);
        t0 = Clock::now();
        const auto r = vqc.get_gradients_and_expectation(params.data(), h, ADJOINT_DIFF);
        const double t_grad = seconds_since(t0);
        state.SetIterationTime(t_grad);
        exp_times.push_back(t_exp);
        grad_times.push_back(t_grad);
        g_results[{n, layers}].push_back({t_exp, t_grad});
        checksum += r.expectation_val() - e; // both paths give the same value
    }
    state.counters["expval_ms"] = median(exp_times) * 1e3;
    state.counters["ratio"] = median(grad_times) / median(exp_times);
    state.counters["params"] = double(params.size());
    state.counters["check"] = checksum;
}

void ansatz_sizes(benchmark::internal::Benchmark* b)
{
    for (int n : {16, 20})
        for (int layers : {1, 2, 4, 8})
            b->Args({n, layers});
    for (int layers : {1, 2, 4})
        b->Args({22, layers});
    b->ArgNames({"n", "L"});
}

BENCHMARK(BM_Adjoint)->Apply(ansatz_sizes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    std::string command;
    for (int i = 0; i < argc; ++i)
        command += (i ? " " : "") + std::string(argv[i]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\nget_gradients_and_expectation against one expectation value (medians over iterations)\n");
    std::printf("command: %s\n", command.c_str());
    std::printf("%4s %3s %8s %14s %14s %8s\n", "n", "L", "params", "expval ms", "gradients ms", "ratio");
    for (const auto& [key, runs] : g_results) {
        std::vector<double> e, g;
        for (const auto& [te, tg] : runs) {
            e.push_back(te);
            g.push_back(tg);
        }
        std::printf("%4d %3d %8d %14.2f %14.2f %8.2f\n", key.first, key.second, 2 * key.first * key.second,
                    median(e) * 1e3, median(g) * 1e3, median(g) / median(e));
    }
    return 0;
}
