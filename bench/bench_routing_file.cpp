// Routing of a circuit read from a file, for side-by-side timings with other routers on the
// same circuit and coupling map (bench/bench_peers.py writes the file).
//
//   build/<dir>/bench/bench_routing_file FILE [METHOD] [TRIALS] [REPEAT] [THREADS]
//
// FILE lines: "edge a b" (a coupling, used in both directions), "h q", "cx c t" (CNOT).
// METHOD defaults to light_sabre, TRIALS to 1, REPEAT (timed runs, median) to 5, THREADS
// (for the trials) to 1; seed 5. Prints "seconds <median> swaps <count>".
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "BenchCommon.hpp"
#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "Transpiler/RoutingPass.hpp"

using namespace Zorvath;

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << "usage: bench_routing_file FILE [METHOD] [TRIALS] [REPEAT] [THREADS]\n";
        return 2;
    }
    const std::string method = argc > 2 ? argv[2] : "light_sabre";
    const std::uint64_t trials = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
    const int repeat = argc > 4 ? std::atoi(argv[4]) : 5;
    const std::uint64_t threads = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 1;
    std::ifstream in(argv[1]);
    if (!in) {
        std::cerr << "cannot read " << argv[1] << "\n";
        return 2;
    }
    std::vector<std::vector<int>> edges;
    std::vector<QGate> gates;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ss(line);
        std::string kind;
        ss >> kind;
        if (kind == "edge") {
            int a = 0, b = 0;
            ss >> a >> b;
            edges.push_back({a, b});
        } else if (kind == "h") {
            size_t q = 0;
            ss >> q;
            gates.push_back(H(q));
        } else if (kind == "cx") {
            size_t c = 0, t = 0;
            ss >> c >> t;
            gates.push_back(CNOT(c, t));
        }
    }
    ExecutionOptions o;
    o.threads = threads;
    o.trials = trials;
    o.seed = 5;
    o.has_seed = true;
    const TranspilationParameter param(edges, "default", "default", method, "default", "default", "default", 2, {},
                                       ChipCalibration(), 1.0, resolve_execution_options(o));
    RoutingPass pass("default", 1);
    std::vector<double> times;
    size_t swaps = 0;
    for (int r = 0; r < repeat + 1; ++r) {
        DAGQCircuit dag;
        dag.append_gates(gates);
        const auto t0 = zv_bench::Clock::now();
        pass.run(dag, param);
        const double t = zv_bench::seconds_since(t0);
        if (r > 0) // the first run warms up
            times.push_back(t);
        swaps = 0;
        for (const QGate& g : dag.get_gates())
            swaps += g.gate_type() == GateType::SWAP;
    }
    std::printf("seconds %.6f swaps %zu\n", zv_bench::median(times), swaps);
    return 0;
}
