// Precision and time of wide controlled gates through the transpiler (no topology, no
// basic gates): every unitary gate type with 0 to 8 extra control qubits, plain and
// daggered, at optimisation levels 0, 1 and 2. The transpiled circuit is applied to random
// states and compared with the gate applied directly (its target matrix under its controls),
// up to one global phase.
//
//   build/<dir>/bench/sweep_wide_controlled              all types, controls 0..8, levels 0..2
//   build/<dir>/bench/sweep_wide_controlled 6 TOFFOLI    controls 0..6, TOFFOLI only
//
// Columns: type, controls k, qubits n, worst relative error over levels and dagger flags
// (||G psi - e^{i phi} U psi|| / ||U psi|| over 4 random states, phi the best common phase),
// gates after level 2, slowest transpile in seconds. Exit status 1 when an error exceeds 1e-12.
#include <chrono>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "Core/QuantumCircuit/QProg.hpp"
#include "Transpiler/Transpiler.hpp"

namespace {

using namespace Zorvath;
using cd = std::complex<double>;
using States = std::vector<std::vector<cd>>;

// `m` (over `targets` ascending, lowest index least significant) applied where every
// control bit is set.
void apply(States& states, const Eigen::MatrixXcd& m, std::vector<size_t> targets, const std::vector<size_t>& controls)
{
    std::sort(targets.begin(), targets.end());
    const size_t w = targets.size(), sub = size_t(1) << w;
    size_t cmask = 0, tmask = 0;
    for (size_t c : controls)
        cmask |= size_t(1) << c;
    for (size_t t : targets)
        tmask |= size_t(1) << t;
    std::vector<size_t> offset(sub, 0);
    for (size_t s = 0; s < sub; ++s)
        for (size_t j = 0; j < w; ++j)
            if ((s >> j) & 1)
                offset[s] |= size_t(1) << targets[j];
    std::vector<cd> in(sub);
    for (auto& psi : states)
        for (size_t base = 0; base < psi.size(); ++base) {
            if ((base & tmask) != 0 || (base & cmask) != cmask)
                continue;
            for (size_t s = 0; s < sub; ++s)
                in[s] = psi[base | offset[s]];
            for (size_t r = 0; r < sub; ++r) {
                cd acc = 0;
                for (size_t s = 0; s < sub; ++s)
                    acc += m(Eigen::Index(r), Eigen::Index(s)) * in[s];
                psi[base | offset[r]] = acc;
            }
        }
}

// ||G - e^{i phi} U|| / ||U|| over the columns, phi the best common phase.
double relative_error(const States& got, const States& want)
{
    cd overlap = 0;
    double norm = 0;
    for (size_t j = 0; j < got.size(); ++j)
        for (size_t i = 0; i < got[j].size(); ++i) {
            overlap += std::conj(want[j][i]) * got[j][i];
            norm += std::norm(want[j][i]);
        }
    const cd ph = std::abs(overlap) > 0 ? std::conj(overlap / std::abs(overlap)) : cd(1);
    double err = 0;
    for (size_t j = 0; j < got.size(); ++j)
        for (size_t i = 0; i < got[j].size(); ++i)
            err += std::norm(ph * got[j][i] - want[j][i]);
    return std::sqrt(err / norm);
}

Eigen::MatrixXcd random_unitary(int dim, std::mt19937_64& rng)
{
    std::normal_distribution<double> nd;
    Eigen::MatrixXcd a(dim, dim);
    for (int r = 0; r < dim; ++r)
        for (int c = 0; c < dim; ++c)
            a(r, c) = cd(nd(rng), nd(rng));
    Eigen::HouseholderQR<Eigen::MatrixXcd> qr(a);
    return qr.householderQ() * Eigen::MatrixXcd::Identity(dim, dim);
}

struct Kind {
    std::string name;
    GateType type;
    size_t width; // targets
};

std::vector<Kind> kinds()
{
    std::vector<Kind> out;
    for (GateType t : {GateType::X, GateType::Y, GateType::Z, GateType::X1, GateType::Y1, GateType::Z1, GateType::H,
                       GateType::T, GateType::S, GateType::P, GateType::RX, GateType::RY, GateType::RZ, GateType::RPHI,
                       GateType::U1, GateType::U2, GateType::U3, GateType::U4, GateType::CNOT, GateType::CZ,
                       GateType::CU, GateType::CP, GateType::MS, GateType::RYY, GateType::RXX, GateType::RZZ,
                       GateType::RZX, GateType::ISWAP, GateType::SQISWAP, GateType::SWAP, GateType::TOFFOLI})
        out.push_back({gate_type_name(t), t, size_t(gate_type_qubit_count(t))});
    for (size_t w = 1; w <= 3; ++w)
        out.push_back({"ORACLE" + std::to_string(w), GateType::ORACLE, w});
    return out;
}

QGate make(const Kind& kind, size_t k, bool dagger, std::mt19937_64& rng)
{
    // Targets and controls interleaved in a shuffled order, so neither sits in a block.
    std::vector<size_t> qs(kind.width + k);
    for (size_t i = 0; i < qs.size(); ++i)
        qs[i] = i;
    std::shuffle(qs.begin(), qs.end(), rng);
    std::vector<size_t> targets(qs.begin(), qs.begin() + long(kind.width)), controls(qs.begin() + long(kind.width), qs.end());
    std::uniform_real_distribution<double> angle(-3, 3);
    QGate g;
    if (kind.type == GateType::ORACLE) {
        g = QGate(random_unitary(1 << kind.width, rng), targets);
        g.m_controls = controls;
    } else {
        std::vector<double> p(size_t(gate_type_param_count(kind.type)));
        for (double& a : p)
            a = angle(rng);
        g = gate_implementation().implement(kind.type, targets, controls, p);
    }
    g.set_dagger(dagger);
    return g;
}

} // namespace

int main(int argc, char** argv)
{
    const size_t max_k = argc > 1 ? size_t(std::atoi(argv[1])) : 8;
    const std::string only = argc > 2 ? argv[2] : "";
    std::mt19937_64 rng(11);
    std::normal_distribution<double> nd;
    double worst_all = 0;
    std::printf("%-9s %2s %2s %10s %7s %9s\n", "type", "k", "n", "rel_err", "gates", "seconds");
    for (const Kind& kind : kinds()) {
        if (!only.empty() && kind.name != only)
            continue;
        for (size_t k = 0; k <= max_k; ++k) {
            const size_t n = kind.width + k;
            double worst = 0, slowest = 0;
            size_t gates = 0;
            for (bool dagger : {false, true}) {
                const QGate g = make(kind, k, dagger, rng);
                States psi(4, std::vector<cd>(size_t(1) << n));
                for (auto& s : psi) {
                    double nrm = 0;
                    for (cd& a : s) {
                        a = cd(nd(rng), nd(rng));
                        nrm += std::norm(a);
                    }
                    for (cd& a : s)
                        a /= std::sqrt(nrm);
                }
                States want = psi;
                Eigen::MatrixXcd m = g.matrix_expanded();
                if (dagger)
                    m.adjointInPlace();
                apply(want, m, g.target_qubits(), g.control_qubits());
                for (int level = 0; level <= 2; ++level) {
                    QProg p;
                    p << g;
                    Transpiler tr;
                    const auto t0 = std::chrono::steady_clock::now();
                    const QProg out = tr.transpile(p, {}, {}, level, {});
                    slowest = std::max(slowest,
                                       std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
                    States got = psi;
                    size_t count = 0;
                    for (const QGate& h : out.gate_operations(false)) {
                        if (h.gate_type() == GateType::BARRIER)
                            continue;
                        apply(got, h.matrix(true), h.qubits(), {});
                        ++count;
                    }
                    if (level == 2)
                        gates = std::max(gates, count);
                    worst = std::max(worst, relative_error(got, want));
                }
            }
            worst_all = std::max(worst_all, worst);
            std::printf("%-9s %2zu %2zu %10.2e %7zu %9.3f\n", kind.name.c_str(), k, n, worst, gates, slowest);
            std::fflush(stdout);
        }
    }
    std::printf("worst relative error: %.2e\n", worst_all);
    return worst_all > 1e-12 ? 1 : 0;
}
