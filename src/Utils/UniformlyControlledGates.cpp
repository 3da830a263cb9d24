// Gray-code multiplexed rotations, general multiplexors and diagonal unitaries.
#include "Utils/UniformlyControlledGates.hpp"

#include <cmath>
#include <stdexcept>

#include <omp.h>

#include "Core/Platform/ErrorLog.hpp"
#include "Core/Platform/KernelThreads.hpp"
#include "Core/QuantumCircuit/QGateFactory.hpp"

namespace Zorvath {

using cd = std::complex<double>;

namespace {

const double kPi = 3.14159265358979323846;
// Loops shorter than this run on the calling thread: a thread team costs more than the work.
const int kParallelThreshold = 256;

// Longer loops take the simulator's team, bounded by the processors other programs leave free.
int loop_threads(int n) { return n >= kParallelThreshold ? Zorvath::available_threads() : 1; }

// Each pass clears the lowest set bit, so the loop runs once per set bit; 0 gives 0.
int popcount(unsigned v)
{
    int c = 0;
    for (; v; v &= v - 1)
        ++c;
    return c;
}

// Truncates the logarithm. Callers rely on it for powers of two, where it gives the bit index: 4
// gives 2, 1 gives 0.
int log2_floor(double n) { return static_cast<int>(std::log2(n)); }

// Emits 2^k rotations, each followed by a CNOT onto the target. A CNOT on either side of an RY or
// RZ negates its angle, so the control value picks the sign with which each theta adds up. For one
// control and angles {0.6, 0.2} the thetas are {0.4, 0.2}: control 0 gives 0.4 + 0.2 = 0.6,
// control 1 gives 0.4 - 0.2 = 0.2.
QCircuit uc_rotation_circuit(const std::vector<size_t>& controls, size_t target, const std::vector<double>& angles,
                             bool ry, const char* function)
{
    // The Gray-code walk below reads 2^k angles and indexes the controls by bit position.
    if (controls.size() >= 31 || angles.size() != (size_t(1) << controls.size()))
        throw std::runtime_error(std::string(function) + ": expected 2^k angles for k controls");
    QCircuit circuit;
    auto rotation = [&](double a) { return ry ? RY(target, a) : RZ(target, a); };
    // Without controls there is one angle and nothing to multiplex; a negligible angle yields an
    // empty circuit.
    if (controls.empty()) {
        if (std::abs(angles[0]) > 1e-10)
            circuit << rotation(angles[0]);
        return circuit;
    }
    const std::vector<double> theta = uc_rotation_angles(angles);
    const int k = static_cast<int>(controls.size());
    const std::vector<int> g = gray_code_sequence(k);
    const int N = static_cast<int>(g.size());
    // Neighbouring Gray codes differ in one bit, and that bit's index names the control of the
    // CNOT. The modulo closes the cycle back to code 0, so every control is used an even number of
    // times and the flips cancel. For k = 2 the codes 0, 1, 3, 2 give positions 0, 1, 0, 1.
    std::vector<int> position(N);
#pragma omp parallel for num_threads(loop_threads(N))
    for (int i = 0; i < N; ++i)
        position[i] = log2_floor(static_cast<double>(g[(i + 1) % N] ^ g[i]));
    for (int i = 0; i < N; ++i) {
        if (std::abs(theta[i]) > 1e-10)
            circuit << rotation(theta[i]);
        // Emitted even when the rotation was skipped: later rotations depend on the flips
        // accumulated so far.
        circuit << CNOT(controls[position[i]], target);
    }
    return circuit;
}

} // namespace

QCircuit uc_ry_circuit(std::vector<size_t> controls, size_t target, std::vector<double> angles)
{
    return uc_rotation_circuit(controls, target, angles, true, "uc_ry_circuit");
}

QCircuit uc_rz_circuit(std::vector<size_t> controls, size_t target, std::vector<double> angles)
{
    return uc_rotation_circuit(controls, target, angles, false, "uc_rz_circuit");
}

// Computes theta[i] as the mean of the angles, each signed by the parity of j & gray(i). The
// length must be a power of two, since the scale comes from the truncated logarithm; an empty
// input returns empty.
std::vector<double> uc_rotation_angles(const std::vector<double>& angles)
{
    const int N = static_cast<int>(angles.size());
    std::vector<double> theta(N, 0.0);
    if (N == 0)
        return theta;
    const int k = log2_floor(static_cast<double>(N));
    const double scale = 1.0 / static_cast<double>(1 << k);
    // One thread forms each sum (the inner loop stays serial, as a nested region would).
#pragma omp parallel for num_threads(loop_threads(N))
    for (int i = 0; i < N; ++i) {
        const unsigned gi = static_cast<unsigned>(i ^ (i >> 1));
        double sum = 0.0;
        for (int j = 0; j < N; ++j)
            sum += (popcount(static_cast<unsigned>(j) & gi) % 2 ? -1.0 : 1.0) * angles[j];
        theta[i] = sum * scale;
    }
    return theta;
}

// k must stay below 31 for the shift to fit an int. k = 2 gives 0, 1, 3, 2.
std::vector<int> gray_code_sequence(int k)
{
    const int N = 1 << k;
    std::vector<int> g(N);
#pragma omp parallel for num_threads(loop_threads(N))
    for (int i = 0; i < N; ++i)
        g[i] = i ^ (i >> 1);
    return g;
}

Eigen::MatrixXcd hadamard_matrix()
{
    const double s = 1.0 / std::sqrt(2.0);
    Eigen::MatrixXcd h(2, 2);
    h << s, s, s, -s;
    return h;
}

Eigen::MatrixXcd phase_pair_matrix(double x)
{
    Eigen::MatrixXcd m = Eigen::MatrixXcd::Zero(2, 2);
    m(0, 0) = std::exp(cd(0.0, x / 2.0));
    m(1, 1) = std::exp(cd(0.0, -x / 2.0));
    return m;
}

// Inserts each low bit at the front, so the last character is the least significant: 6 gives
// "110".
std::string bit_string(int v)
{
    if (v == 0)
        return "0";
    std::string s;
    for (; v > 0; v >>= 1)
        s.insert(s.begin(), char('0' + (v & 1)));
    return s;
}

// Halves the multiplexor level by level. Each pair (a, b), selected by the block's top control,
// becomes a = r^dagger u D v and b = r u D^dagger v, so v and u no longer depend on that control.
// For k = 2, level 0 pairs (0,2) and (1,3), level 1 pairs (0,1) and (2,3).
void decompose_uc_gates(const std::vector<Eigen::MatrixXcd>& gates, std::vector<Eigen::MatrixXcd>& G,
                        std::vector<cd>& d)
{
    G = gates;
    const int N = static_cast<int>(gates.size());
    const int k = N > 0 ? log2_floor(static_cast<double>(N)) : 0;
    // With no controls the gates pass through unchanged and this stays {1, 1}.
    d.assign(size_t(2) << k, cd(1.0, 0.0));
    if (k < 1)
        return;
    const cd i_unit(0.0, 1.0);
    const cd e_plus = std::exp(i_unit * (kPi / 4)), e_minus = std::exp(-i_unit * (kPi / 4));
    for (int s = 0; s < k; ++s) {
        const int n = 1 << s;
        const int len = 1 << (k - s);
        const int half = len / 2;
        // Blocks must go in ascending order: block j changes the matrices of block j + 1 before
        // those are split.
        for (int j = 0; j < n; ++j) {
            const int shift = j * len;
            for (int i = 0; i < half; ++i) {
                const Eigen::Matrix2cd a = G[shift + i];
                const Eigen::Matrix2cd b = G[shift + half + i];
                const Eigen::Matrix2cd x = a * b.adjoint();
                const cd delta = x.determinant();
                const cd x11 = x(0, 0) / std::sqrt(delta);
                const double phi = std::arg(delta);
                // These phases give r x r trace 0 and determinant 1, hence eigenvalues +i and -i.
                // For a = b, x is the identity, r1 = e^{i pi/4}, r2 = e^{3i pi/4}, and r x r =
                // diag(i, -i).
                const cd r1 = std::exp(i_unit * ((kPi / 2 - phi / 2 - std::arg(x11)) / 2));
                const cd r2 = std::exp(i_unit * ((kPi / 2 - phi / 2 + std::arg(x11) + kPi) / 2));
                const Eigen::Matrix2cd r = Eigen::Vector2cd(r1, r2).asDiagonal();

                Eigen::ComplexEigenSolver<Eigen::Matrix2cd> solver(r * x * r, true);
                Eigen::Vector2cd e = solver.eigenvalues();
                Eigen::Matrix2cd u = solver.eigenvectors();
                // The eigenvalues are +i and -i for exact unitaries; inputs unitary only within the
                // entry tolerance move them by about as much, so take the nearer branch, not a
                // fixed closeness test.
                if (std::abs(e(0) + i_unit) < std::abs(e(0) - i_unit)) {
                    // Eigenvalues and eigenvectors swap together. With +i first, D is the same
                    // diag(e^{i pi/4}, e^{-i pi/4}) for every pair, which lets uc_decomposition
                    // use one constant matrix for it.
                    std::swap(e(0), e(1));
                    u.col(0).swap(u.col(1));
                }
                const Eigen::Matrix2cd D = Eigen::Vector2cd(std::sqrt(e(0)), std::sqrt(e(1))).asDiagonal();
                const Eigen::Matrix2cd v = D * u.adjoint() * r.adjoint() * b;
                G[shift + i] = v;
                G[shift + half + i] = u;

                // The leftover r factors act after this block, so the next block absorbs them on
                // its right. e_plus and e_minus cancel the relative phase i that arises when D is
                // realised with a CNOT.
                if (j < n - 1) {
                    G[shift + len + i] = G[shift + len + i] * r.adjoint() * e_plus;
                    G[shift + len + half + i] = G[shift + len + half + i] * r * e_minus;
                } else {
                    // After the last block nothing can absorb the factors, so they go into the
                    // diagonal, repeated for every value of the higher controls. The target is the
                    // lowest index bit, so half a block of controls is an offset of len.
                    for (int j2 = 0; j2 < n; ++j2) {
                        const int p = 2 * (i + j2 * len);
                        d[p] *= std::conj(r1) * e_plus;
                        d[p + 1] *= std::conj(r2) * e_plus;
                        d[len + p] *= r1 * e_minus;
                        d[len + p + 1] *= r2 * e_minus;
                    }
                }
            }
        }
    }
}

QCircuit uc_decomposition(std::vector<size_t> controls, size_t target, std::vector<Eigen::MatrixXcd> gates,
                          bool up_to_diagonal)
{
    // The target comes first because it is the least significant bit of the diagonal's index.
    std::vector<size_t> all{target};
    all.insert(all.end(), controls.begin(), controls.end());
    const size_t N = gates.size();
    const int k = N > 0 ? log2_floor(static_cast<double>(N)) : -1;
    if (k < 0 || (size_t(1) << k) != N)
        throw std::runtime_error("need power of 2");
    if (controls.size() != static_cast<size_t>(k))
        throw std::runtime_error("not correspond  ctrl qubits size");
    // The split uses adjoints as inverses, so each matrix has to be unitary.
    for (const auto& m : gates)
        if (m.rows() != 2 || m.cols() != 2 || !m.isUnitary(1e-6))
            ZV_LOG_THROW_AT("UniformlyControlledGates.cpp", 227, "Zorvath::uc_decomposition", "uc_circuit not valid matrix!");

    QCircuit circuit;
    if (controls.empty()) {
        circuit << unitary_to_U4(target, gates[0]);
        return circuit;
    }
    std::vector<Eigen::MatrixXcd> G;
    std::vector<cd> d;
    decompose_uc_gates(gates, G, d);
    const Eigen::MatrixXcd H = hadamard_matrix();
    const Eigen::MatrixXcd P = phase_pair_matrix(kPi / 2);
    for (size_t i = 0; i < N; ++i) {
        // The H factors around each CNOT turn it into a controlled Z, which together with P yields
        // D or, up to phase, D^dagger. The first gate has no CNOT before it and the last none
        // after it, so each lacks that side's factors.
        Eigen::MatrixXcd S;
        if (i == 0)
            S = H * G[0];
        else if (i == N - 1)
            S = G[N - 1] * P * H;
        else
            S = H * G[i] * P * H;
        circuit << unitary_to_U4(target, S);
        if (i < N - 1) {
            const std::string bits = bit_string(static_cast<int>(i + 1));
            // Trailing zeros of i + 1 pick the control: four gates use controls 0, 1, 0.
            size_t tz = 0;
            while (tz < bits.size() && bits[bits.size() - 1 - tz] == '0')
                ++tz;
            circuit << CNOT(controls[tz], target);
        }
    }
    if (!up_to_diagonal)
        circuit << diagonal_decomposition(all, d);
    return circuit;
}

// Removes one qubit per pass: a phase pair (a, b) equals RZ(b - a) times the common phase (a + b)
// / 2, which is left to the remaining qubits. Phases {0, 0, 0, pi} give angles {0, pi} on qubit 0,
// then {pi/2} on qubit 1; the final mean pi/4 is the dropped global phase. A single entry gives an
// empty circuit.
QCircuit diagonal_decomposition(std::vector<size_t> qubits, std::vector<cd> diag)
{
    const size_t N = diag.size();
    const int k = N > 0 ? log2_floor(static_cast<double>(N)) : -1;
    if (k < 0 || (size_t(1) << k) != N)
        throw std::runtime_error("diag size must be 2^k");
    // Each pass peels off one qubit of the list; a shorter list would be read past its end.
    if (qubits.size() < static_cast<size_t>(k))
        throw std::runtime_error("diagonal_decomposition: need log2(diag size) qubits");
    std::vector<double> phi(N);
    for (size_t j = 0; j < N; ++j) {
        if (std::abs(std::abs(diag[j]) - 1.0) > 1e-10)
            ZV_LOG_THROW_AT("UniformlyControlledGates.cpp", 169, "Zorvath::diagonal_decomposition", "val error");
        phi[j] = std::arg(diag[j]);
    }
    QCircuit circuit;
    for (size_t n = N; n >= 2; n /= 2) {
        std::vector<double> angles;
        // Writing the means in place is sound because i / 2 never passes the pair being read.
        for (size_t i = 0; i + 1 < n; i += 2) {
            const double a = phi[i], b = phi[i + 1];
            phi[i / 2] = (a + b) / 2.0;
            angles.push_back(b - a);
        }
        // g counts the finished passes; the qubits after it up to k are the controls, none in the
        // last pass.
        const int g = k - log2_floor(static_cast<double>(n));
        std::vector<size_t> controls(qubits.begin() + g + 1, qubits.begin() + k);
        circuit << uc_rz_circuit(controls, qubits[g], angles);
    }
    return circuit;
}

} // namespace Zorvath
