// The light_sabre router's output pinned for seeded cases: the routed gate list (names,
// qubits, parameters, in order) and the final mapping, folded into a 64-bit FNV-1a digest.
// Speed work on the router must leave these digests unchanged; a deliberate change of the
// heuristic updates them together with the reason.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "Transpiler/RoutingPass.hpp"
#include "transpiler/RoutingTestUtil.hpp"

using namespace Zorvath;

namespace {

using Edges = std::vector<std::vector<int>>;

// Rows of `width` qubits on a line; between rows r and r+1 a bridge qubit joins the row
// qubits of every fourth column, starting at column 0 below even rows and at column 2 below
// odd rows: the heavy-hex pattern.
Edges heavy_hex(int rows, int width)
{
    Edges e;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c + 1 < width; ++c)
            e.push_back({r * width + c, r * width + c + 1});
    int next = rows * width;
    for (int r = 0; r + 1 < rows; ++r)
        for (int c = r % 2 ? 2 : 0; c < width; c += 4) {
            e.push_back({r * width + c, next});
            e.push_back({next, (r + 1) * width + c});
            ++next;
        }
    return e;
}

Edges grid(int rows, int cols)
{
    Edges e;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const int q = r * cols + c;
            if (c + 1 < cols)
                e.push_back({q, q + 1});
            if (r + 1 < rows)
                e.push_back({q, q + cols});
        }
    return e;
}

std::vector<QGate> random_gates(size_t n, size_t two_qubit, std::uint64_t seed)
{
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<size_t> pick(0, n - 1);
    std::vector<QGate> gates;
    size_t pairs = 0;
    while (pairs < two_qubit) {
        const size_t a = pick(rng), b = (a + 1 + rng() % (n - 1)) % n;
        switch (rng() % 4) {
        case 0: gates.push_back(H(a)); break;
        case 1: gates.push_back(RZ(a, double(rng() % 1000) / 100.0)); break;
        case 2: gates.push_back(CNOT(a, b)); ++pairs; break;
        default: gates.push_back(CZ(a, b)); ++pairs; break;
        }
        if (rng() % 97 == 0)
            gates.push_back(BARRIER({a, b}));
    }
    return gates;
}

struct Fnv {
    std::uint64_t h = 1469598103934665603ull;
    void bytes(const void* p, size_t n)
    {
        const unsigned char* c = static_cast<const unsigned char*>(p);
        for (size_t i = 0; i < n; ++i) {
            h ^= c[i];
            h *= 1099511628211ull;
        }
    }
    void u64(std::uint64_t v) { bytes(&v, sizeof v); }
};

struct PinnedCase {
    const char* name;
    Edges edges;
    size_t qubits;
    size_t two_qubit;
    std::uint64_t trials;
    std::uint64_t threads;
    std::uint64_t digest;
    size_t swaps;
};

void PrintTo(const PinnedCase& c, std::ostream* os) { *os << c.name; }

class LightSabrePinned : public ::testing::TestWithParam<PinnedCase> {};

TEST_P(LightSabrePinned, OutputIsUnchanged)
{
    const PinnedCase& c = GetParam();
    ExecutionOptions o;
    o.threads = c.threads;
    o.trials = c.trials;
    o.seed = 20261214;
    o.has_seed = true;
    const TranspilationParameter param(c.edges, "default", "default", "light_sabre", "default", "default", "default",
                                       2, {}, ChipCalibration(), 1.0, resolve_execution_options(o));
    DAGQCircuit dag;
    dag.append_gates(random_gates(c.qubits, c.two_qubit, 7 + c.qubits));
    RoutingPass("default", 1).run(dag, param);

    Fnv fnv;
    size_t swaps = 0;
    for (const QGate& g : dag.get_gates()) {
        swaps += g.gate_type() == GateType::SWAP;
        fnv.u64(std::uint64_t(g.gate_type()));
        for (size_t q : g.qubits())
            fnv.u64(q);
        for (double p : g.m_parameters)
            fnv.bytes(&p, sizeof p);
        fnv.u64(~0ull);
    }
    std::map<int, int> mapping(dag.mapping().begin(), dag.mapping().end());
    for (const auto& e : mapping) {
        fnv.u64(std::uint64_t(e.first));
        fnv.u64(std::uint64_t(e.second));
    }
    EXPECT_EQ(swaps, c.swaps);
    EXPECT_EQ(fnv.h, c.digest) << std::hex << "0x" << fnv.h;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LightSabrePinned,
    ::testing::Values(PinnedCase{"grid_5x5_20_qubits_one_trial", grid(5, 5), 20, 300, 1, 1, 0x4e17b0cdc943c8b1ull, 360},
                      PinnedCase{"grid_5x5_20_qubits_4_trials_4_threads", grid(5, 5), 20, 300, 4, 4, 0x78a2587e5bc12d2bull, 351},
                      PinnedCase{"heavy_hex_54_qubits_4_trials", heavy_hex(4, 12), 54, 600, 4, 2, 0x9aa140d70bad7343ull, 2654}),
    [](const ::testing::TestParamInfo<PinnedCase>& info) { return std::string(info.param.name); });

} // namespace
