// Shannon decomposition of dense oracles: gate counts, errors and time, and the transpiled
// circuits of matrices read from a file (for an independent check of their unitaries).
//
//   sweep_oracle_synthesis haar NMIN NMAX COUNT REPS [GATES]
//       COUNT Haar-random unitaries per qubit count (seed 1000 n + k) decomposed on the
//       qubits 0..n-1 as the unrolling pass does; one line per matrix: n, k, gate count,
//       largest entry of |circuit - e^{i phi} matrix|, fastest of REPS decompositions (ms).
//       GATES, when given, receives the gate lists (as below) to compare two builds; without
//       it the error is not computed (printed as nan).
//   sweep_oracle_synthesis file IN OUT [check]
//       IN holds matrices as text: a line "n", then 4^n lines "re im", column by column.
//       Each is put into an ORACLE on 0..n-1 and transpiled at levels 0-2 without a chip, at
//       levels 0-2 on a line chip of n qubits (identity initial mapping, every qubit measured
//       at the end so that the final placement shows), and unrolled by unroll_gate. OUT gets
//       one block per road: a header "road <matrix> <name> <status> final: <physical qubit of
//       logical 0..n-1>" and one line per gate "type dagger t: targets c: controls p:
//       parameters", an ORACLE adding "m:" and its stored matrix row by row (re im).
//       stdout: per road the gate count, the time and, with "check", the tool's own error
//       (largest entry up to a global phase, after undoing the final placement; slow at 8
//       qubits). Exit status 1 when a road threw.
//   sweep_oracle_synthesis time FAMILY N COUNT REPS [GATES]
//       COUNT matrices of N targets (FAMILY fourier: the unitary discrete Fourier transform,
//       entry (r, c) = exp(2 pi i rc / 2^N) / 2^(N/2); ifourier: its inverse; qft_noswap: its
//       rows in bit-reversed order (the Fourier circuit without its final swaps); haar: seed 1000 N + k; perm: a
//       permutation with phases uniform in [-pi, pi), seed 7000 N + k) through four roads:
//       QSDecomposition::decompose on 0..N-1 as the unrolling pass calls it, unroll_gate of an
//       ORACLE, and transpile at levels 1 and 2 on a line chip (identity initial mapping,
//       every qubit measured). One line per road: family, n, k, road, gate count, fastest of
//       REPS runs (ms), a hash of the gate list (equal hashes: byte-identical lists) and, with
//       GATES, the largest entry error up to a global phase of the first two roads (nan
//       otherwise); GATES receives their gate lists.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <Eigen/Dense>

#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "Core/QuantumCircuit/QProg.hpp"
#include "Transpiler/Decomposition/QSDecomposition.hpp"
#include "Transpiler/Decomposition/TwoQubitBasisDecomposer.hpp"
#include "Transpiler/InitPass.hpp"
#include "Transpiler/Transpiler.hpp"

namespace {

using namespace Zorvath;
using cd = std::complex<double>;

Eigen::MatrixXcd haar(int dim, std::mt19937_64& rng)
{
    std::normal_distribution<double> nd(0.0, 1.0);
    Eigen::MatrixXcd z(dim, dim);
    for (Eigen::Index c = 0; c < dim; ++c)
        for (Eigen::Index r = 0; r < dim; ++r)
            z(r, c) = cd(nd(rng), nd(rng));
    Eigen::HouseholderQR<Eigen::MatrixXcd> qr(z);
    Eigen::MatrixXcd q = qr.householderQ() * Eigen::MatrixXcd::Identity(dim, dim);
    const Eigen::MatrixXcd r = qr.matrixQR();
    for (Eigen::Index i = 0; i < dim; ++i)
        q.col(i) *= std::abs(r(i, i)) > 0 ? r(i, i) / std::abs(r(i, i)) : cd(1);
    return q;
}

// The unitary of `gates` on qubits 0..n-1 (qubit 0 least significant): each gate's own
// matrix applied to the rows of the running product.
Eigen::MatrixXcd unitary_of(const std::vector<QGate>& gates, size_t n)
{
    const Eigen::Index dim = Eigen::Index(1) << n;
    Eigen::MatrixXcd u = Eigen::MatrixXcd::Identity(dim, dim);
    std::vector<cd> in, out;
    for (const QGate& g : gates) {
        std::vector<size_t> qs = g.qubits();
        std::sort(qs.begin(), qs.end());
        const Eigen::MatrixXcd m = g.matrix(true);
        const size_t w = qs.size(), sub = size_t(1) << w;
        size_t mask = 0;
        std::vector<size_t> offset(sub, 0);
        for (size_t q : qs)
            mask |= size_t(1) << q;
        for (size_t s = 0; s < sub; ++s)
            for (size_t j = 0; j < w; ++j)
                if ((s >> j) & 1)
                    offset[s] |= size_t(1) << qs[j];
        in.resize(sub);
        for (Eigen::Index col = 0; col < dim; ++col)
            for (size_t base = 0; base < size_t(dim); ++base) {
                if (base & mask)
                    continue;
                for (size_t s = 0; s < sub; ++s)
                    in[s] = u(Eigen::Index(base | offset[s]), col);
                for (size_t r = 0; r < sub; ++r) {
                    cd acc = 0;
                    for (size_t s = 0; s < sub; ++s)
                        acc += m(Eigen::Index(r), Eigen::Index(s)) * in[s];
                    u(Eigen::Index(base | offset[r]), col) = acc;
                }
            }
    }
    return u;
}

double phase_distance(const Eigen::MatrixXcd& a, const Eigen::MatrixXcd& b)
{
    const cd s = (b.adjoint() * a).trace();
    const cd ph = std::abs(s) > 0 ? s / std::abs(s) : cd(1);
    return (a - ph * b).cwiseAbs().maxCoeff();
}

std::vector<size_t> range(size_t n)
{
    std::vector<size_t> q(n);
    for (size_t i = 0; i < n; ++i)
        q[i] = i;
    return q;
}

void dump(std::ofstream& out, const std::string& header, const std::vector<QGate>& gates);

int run_haar(size_t nmin, size_t nmax, int count, int reps, const std::string& gates_path)
{
    std::ofstream gates_out;
    if (!gates_path.empty())
        gates_out.open(gates_path);
    std::printf("n k gates max_err ms\n");
    for (size_t n = nmin; n <= nmax; ++n)
        for (int k = 0; k < count; ++k) {
            std::mt19937_64 rng(1000 * n + size_t(k));
            const Eigen::MatrixXcd u = haar(1 << n, rng);
            QCircuit c;
            double best = 1e300;
            for (int r = 0; r < reps; ++r) {
                QSDecomposition qsd(DecompositionMode::QSD, false, &get_cz_basis_decomposer());
                const auto t0 = std::chrono::steady_clock::now();
                c = qsd.decompose(u, range(n), DecompositionMode::QSD, true);
                best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            }
            const std::vector<QGate> gates = c.gate_operations(false);
            const double err = gates_out.is_open() ? phase_distance(unitary_of(gates, n), u) : std::nan("");
            std::printf("%zu %d %zu %.3e %.3f\n", n, k, gates.size(), err, best);
            if (gates_out.is_open())
                dump(gates_out, "haar " + std::to_string(n) + " " + std::to_string(k), gates);
            std::fflush(stdout);
        }
    return 0;
}

// One line a gate: name, dagger flag, targets, controls, parameters and, with `matrix`, an
// oracle's stored matrix row by row (the first target is the least significant bit).
void write_gates(std::ostream& out, const std::vector<QGate>& gates, bool matrix)
{
    char buf[64];
    for (const QGate& g : gates) {
        out << g.name() << " " << int(g.is_dagger()) << " t:";
        for (size_t q : g.target_qubits())
            out << " " << q;
        out << " c:";
        for (size_t q : g.control_qubits())
            out << " " << q;
        out << " p:";
        for (double p : g.parameters()) {
            std::snprintf(buf, sizeof buf, " %.17g", p);
            out << buf;
        }
        if (matrix && g.gate_type() == GateType::ORACLE) {
            out << " m:";
            const Eigen::MatrixXcd m = g.matrix(false);
            for (Eigen::Index r = 0; r < m.rows(); ++r)
                for (Eigen::Index c = 0; c < m.cols(); ++c) {
                    std::snprintf(buf, sizeof buf, " %.17g %.17g", m(r, c).real(), m(r, c).imag());
                    out << buf;
                }
        }
        out << "\n";
    }
}

void dump(std::ofstream& out, const std::string& header, const std::vector<QGate>& gates)
{
    out << header << "\n";
    write_gates(out, gates, true);
    out << "end\n";
}

Eigen::MatrixXcd fourier_matrix(size_t n)
{
    const Eigen::Index dim = Eigen::Index(1) << n;
    Eigen::MatrixXcd f(dim, dim);
    const double scale = 1.0 / std::sqrt(static_cast<double>(dim));
    for (Eigen::Index r = 0; r < dim; ++r)
        for (Eigen::Index c = 0; c < dim; ++c)
            f(r, c) = std::polar(scale, 2.0 * 3.14159265358979323846 * static_cast<double>((r * c) % dim) /
                                            static_cast<double>(dim));
    return f;
}

Eigen::MatrixXcd permutation_with_phases(int dim, std::mt19937_64& rng)
{
    std::vector<int> perm(static_cast<size_t>(dim));
    for (int i = 0; i < dim; ++i)
        perm[static_cast<size_t>(i)] = i;
    std::shuffle(perm.begin(), perm.end(), rng);
    std::uniform_real_distribution<double> ud(-3.14159265358979323846, 3.14159265358979323846);
    Eigen::MatrixXcd m = Eigen::MatrixXcd::Zero(dim, dim);
    for (int c = 0; c < dim; ++c)
        m(perm[static_cast<size_t>(c)], c) = std::polar(1.0, ud(rng));
    return m;
}

// FNV-1a of the gate list as dump() writes it, without oracle matrices.
unsigned long long gate_hash(const std::vector<QGate>& gates)
{
    std::ostringstream text;
    write_gates(text, gates, false);
    unsigned long long h = 1469598103934665603ull;
    for (unsigned char ch : text.str())
        h = (h ^ ch) * 1099511628211ull;
    return h;
}

std::vector<QGate> unitary_gates(const QProg& p);

// A line chip of n qubits (edges q, q+1) and the identity initial mapping on it.
struct LineChip {
    std::vector<std::vector<int>> line;
    std::unordered_map<int, int> identity;
    explicit LineChip(size_t n)
    {
        for (int q = 0; q < int(n); ++q)
            identity[q] = q;
        for (int q = 0; q + 1 < int(n); ++q)
            line.push_back({q, q + 1});
    }
};

int run_time(const std::string& family, size_t n, int count, int reps, const std::string& gates_path)
{
    std::ofstream gates_out;
    if (!gates_path.empty())
        gates_out.open(gates_path);
    const LineChip chip(n);
    const auto& line = chip.line;
    const auto& identity = chip.identity;
    std::printf("family n k road gates ms hash max_err\n");
    for (int k = 0; k < count; ++k) {
        Eigen::MatrixXcd u;
        if (family == "fourier" || family == "ifourier" || family == "qft_noswap") {
            u = fourier_matrix(n);
            if (family == "ifourier")
                u = u.conjugate().eval();
            if (family == "qft_noswap") { // output bits reversed
                Eigen::MatrixXcd v(u.rows(), u.cols());
                for (Eigen::Index r = 0; r < u.rows(); ++r) {
                    Eigen::Index rev = 0;
                    for (size_t b = 0; b < n; ++b)
                        rev |= ((r >> b) & 1) << (n - 1 - b);
                    v.row(rev) = u.row(r);
                }
                u = v;
            }
        } else if (family == "haar") {
            std::mt19937_64 rng(1000 * n + size_t(k));
            u = haar(1 << n, rng);
        } else if (family == "perm") {
            std::mt19937_64 rng(7000 * n + size_t(k));
            u = permutation_with_phases(1 << n, rng);
        } else {
            std::fprintf(stderr, "unknown family %s\n", family.c_str());
            return 2;
        }
        for (const char* road : {"decompose", "unroll_gate", "chip_level1", "chip_level2"}) {
            const std::string name = road;
            std::vector<QGate> gates;
            double best = 1e300;
            for (int r = 0; r < reps; ++r) {
                const auto t0 = std::chrono::steady_clock::now();
                if (name == "decompose") {
                    QSDecomposition qsd(DecompositionMode::QSD, false, &get_cz_basis_decomposer());
                    gates = qsd.decompose(u, range(n), DecompositionMode::QSD, true).gate_operations(false);
                } else if (name == "unroll_gate") {
                    gates = unroll_gate(Oracle(range(n), u));
                } else {
                    QProg prog;
                    prog << Oracle(range(n), u);
                    for (size_t q = 0; q < n; ++q)
                        prog << QMeasure(q, CBit{0, q});
                    Transpiler t;
                    gates = unitary_gates(t.transpile(prog, line, identity, name == "chip_level1" ? 1 : 2, {}));
                }
                best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            }
            double err = std::nan("");
            if (gates_out.is_open() && (name == "decompose" || name == "unroll_gate")) {
                err = phase_distance(unitary_of(gates, n), u);
                dump(gates_out, family + " " + std::to_string(n) + " " + std::to_string(k) + " " + name, gates);
            }
            std::printf("%s %zu %d %s %zu %.3f %016llx %.3e\n", family.c_str(), n, k, road, gates.size(), best,
                        gate_hash(gates), err);
            std::fflush(stdout);
        }
    }
    return 0;
}

std::vector<QGate> unitary_gates(const QProg& p)
{
    std::vector<QGate> gates;
    for (const QGate& g : p.gate_operations(false))
        if (!is_non_unitary_type(g.gate_type()))
            gates.push_back(g);
    return gates;
}

int run_file(const std::string& in_path, const std::string& out_path, bool check)
{
    std::ifstream in(in_path);
    std::ofstream out(out_path);
    size_t n;
    int index = 0;
    int failures = 0;
    while (in >> n) {
        const Eigen::Index dim = Eigen::Index(1) << n;
        Eigen::MatrixXcd m(dim, dim);
        for (Eigen::Index c = 0; c < dim; ++c)
            for (Eigen::Index r = 0; r < dim; ++r) {
                double re, im;
                in >> re >> im;
                m(r, c) = cd(re, im);
            }
        const LineChip chip(n);
        const auto& line = chip.line;
        const auto& identity = chip.identity;
        struct Road {
            std::string name;
            int level;
            bool with_chip;
        };
        std::vector<Road> roads;
        for (int level = 0; level <= 2; ++level)
            roads.push_back({"level" + std::to_string(level), level, false});
        for (int level = 0; level <= 2; ++level)
            roads.push_back({"chip_level" + std::to_string(level), level, true});
        roads.push_back({"unroll_gate", -1, false});
        for (const Road& road : roads) {
            std::vector<QGate> gates;
            std::vector<size_t> final_place = range(n);
            std::string status = "ok";
            const auto t0 = std::chrono::steady_clock::now();
            try {
                if (road.level < 0) {
                    gates = unroll_gate(Oracle(range(n), m));
                } else {
                    QProg prog;
                    prog << Oracle(range(n), m);
                    if (road.with_chip)
                        for (size_t q = 0; q < n; ++q)
                            prog << QMeasure(q, CBit{0, q});
                    Transpiler t;
                    const QProg result = road.with_chip ? t.transpile(prog, line, identity, road.level, {})
                                                        : t.transpile(prog, {}, {}, road.level, {});
                    gates = unitary_gates(result);
                    for (const QProgNode& node : result.measure_operations())
                        if (const QMeasure* meas = std::get_if<QMeasure>(&node))
                            final_place[meas->cbit().index] = meas->qubit();
                }
            } catch (const std::exception& e) {
                status = std::string("threw:") + e.what();
                for (char& ch : status)
                    if (ch == ' ')
                        ch = '_';
            }
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            std::ostringstream head;
            head << "road " << index << " " << road.name << " " << status << " final:";
            for (size_t p : final_place)
                head << " " << p;
            dump(out, head.str(), gates);
            double err = -1;
            if (status == "ok" && check) {
                // Logical qubit j ends on physical qubit final_place[j].
                const Eigen::Index dim2 = Eigen::Index(1) << n;
                Eigen::MatrixXcd want = Eigen::MatrixXcd::Zero(dim2, dim2);
                for (Eigen::Index r = 0; r < dim2; ++r) {
                    Eigen::Index pr = 0;
                    for (size_t j = 0; j < n; ++j)
                        if ((r >> j) & 1)
                            pr |= Eigen::Index(1) << final_place[j];
                    want.row(pr) = m.row(r);
                }
                err = phase_distance(unitary_of(gates, n), want);
            }
            if (status != "ok")
                ++failures;
            std::printf("%d n=%zu %-12s gates=%zu %s err=%.3e ms=%.1f\n", index, n, road.name.c_str(), gates.size(),
                        status.c_str(), err, ms);
            std::fflush(stdout);
        }
        ++index;
    }
    return failures ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "haar" && (argc == 6 || argc == 7))
        return run_haar(std::stoul(argv[2]), std::stoul(argv[3]), std::stoi(argv[4]), std::stoi(argv[5]),
                        argc == 7 ? argv[6] : "");
    if (mode == "time" && (argc == 6 || argc == 7))
        return run_time(argv[2], std::stoul(argv[3]), std::stoi(argv[4]), std::stoi(argv[5]), argc == 7 ? argv[6] : "");
    if (mode == "file" && (argc == 4 || (argc == 5 && std::string(argv[4]) == "check")))
        return run_file(argv[2], argv[3], argc == 5);
    std::fprintf(stderr, "usage: %s haar NMIN NMAX COUNT REPS [GATES] | time FAMILY N COUNT REPS [GATES] | file IN OUT [check]\n",
                 argv[0]);
    return 2;
}
