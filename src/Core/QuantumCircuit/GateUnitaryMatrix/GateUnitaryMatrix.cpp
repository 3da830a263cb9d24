/*
 * Builds the dense matrix of a gate from its type and parameters. Both public entries get it from
 * stored_matrix, which tries the fixed matrices, then the table of one-angle functions, then a
 * switch for the remaining types. get_unitary_matrix returns that form as it is;
 * get_unitary_matrix_order rearranges it so that the lowest-numbered target is the least
 * significant bit of the basis index. The shared tables are built once and only read afterwards.
 */
#include "Core/QuantumCircuit/GateUnitaryMatrix.hpp"
#include "Core/Platform/ErrorLog.hpp"
#include "Core/Platform/ForkHandlers.hpp"
#include "Core/QuantumCircuit/GateUnitaryMatrix/GateUnitaryMatrixUtils.hpp"

#include <cmath>
#include <functional>
#include <sstream>
#include <unordered_map>

namespace Zorvath {
namespace {

using GT = GateType;
using cd = std::complex<double>;
using GateUnitaryMatrixUtils::controlled_matrix_high;
using GateUnitaryMatrixUtils::controlled_matrix_low;

constexpr double kR = 0.7071067811865476;     // nearest double to 1/sqrt(2)
constexpr double kPiOver4 = 0.7853981633974483;
constexpr double kPiOver2 = 1.5707963267948966;
const cd kI(0.0, 1.0);

// Matrices of the types without parameters, built once.
struct FixedGateMatrices {
    Eigen::Matrix2cd p0, p1;
    Eigen::Matrix4cd p00, p11;
    Eigen::Matrix2cd i, x, y, z, x1, y1, z1, h, t, s;
    Eigen::Matrix4cd cz, cnot, ms, swap, iswap, sqiswap;
    Eigen::MatrixXcd toffoli;

    // Eigen's comma initialiser fills row by row, so the lists below read like the written matrix.
    FixedGateMatrices()
    {
        const cd r(kR, 0.0), ri(0.0, kR);
        // p0 and p1 are projectors, not unitaries; the same holds for p00 and p11.
        p0 << 1, 0, 0, 0;
        p1 << 0, 0, 0, 1;
        // Keeps the first three basis states and drops the last, so p00 + p11 is the identity.
        p00 = Eigen::Vector4cd(1, 1, 1, 0).asDiagonal();
        p11 = Eigen::Vector4cd(0, 0, 0, 1).asDiagonal();
        i << 1, 0, 0, 1;
        x << 0, 1, 1, 0;
        y << 0, -kI, kI, 0;
        z << 1, 0, 0, -1;
        // x1, y1 and z1 equal rx_matrix, ry_matrix and rz_matrix at pi/2, where cos(pi/4) =
        // sin(pi/4) = kR.
        x1 << r, -ri, -ri, r;
        y1 << r, -r, r, r;
        z1 << r - ri, 0, 0, r + ri;
        h << r, r, r, -r;
        t << 1, 0, 0, cd(std::cos(kPiOver4), std::sin(kPiOver4));
        s << 1, 0, 0, kI;
        cz = Eigen::Vector4cd(1, 1, 1, -1).asDiagonal();
        // The control is the more significant bit: rows 2 (binary 10) and 3 (binary 11) are
        // exchanged.
        cnot << 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0;
        // Equals the RXX rotation at pi/2.
        ms << r, 0, 0, -ri, 0, r, -ri, 0, 0, -ri, r, 0, -ri, 0, 0, r;
        swap << 1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1;
        iswap << 1, 0, 0, 0, 0, 0, kI, 0, 0, kI, 0, 0, 0, 0, 0, 1;
        // Squaring the middle block gives r*r - r*r = 0 on its diagonal and 2*i*r*r = i beside it,
        // which is the middle block of iswap.
        sqiswap << 1, 0, 0, 0, 0, r, ri, 0, 0, ri, r, 0, 0, 0, 0, 1;
        toffoli = Eigen::MatrixXcd::Identity(8, 8);
        // Indices 6 (110) and 7 (111) differ only in the lowest bit, so the two upper bits are the
        // controls and the lowest is the target.
        toffoli.row(6).swap(toffoli.row(7));
    }
};

// Built by the first call; C++ makes that initialisation happen once even when several threads
// arrive together.
const FixedGateMatrices& fixed_gate_matrices()
{
    static const FixedGateMatrices m;
    return m;
}

// Differs from rz_matrix only by the factor exp(i*theta/2). That is a global phase for a lone gate
// but a real difference once the gate is controlled, as in CP.
Eigen::Matrix2cd p_matrix(double theta)
{
    return (Eigen::Matrix2cd() << 1, 0, 0, std::exp(kI * theta)).finished();
}

// The half angle gives a period of 4*pi, and theta = pi yields -i*X rather than X.
Eigen::Matrix2cd rx_matrix(double theta)
{
    const double c = std::cos(theta / 2), s = std::sin(theta / 2);
    return (Eigen::Matrix2cd() << c, -kI * s, -kI * s, c).finished();
}

Eigen::Matrix2cd ry_matrix(double theta)
{
    const double c = std::cos(theta / 2), s = std::sin(theta / 2);
    return (Eigen::Matrix2cd() << c, -s, s, c).finished();
}

Eigen::Matrix2cd rz_matrix(double theta)
{
    return (Eigen::Matrix2cd() << std::exp(-kI * (theta / 2)), 0, 0, std::exp(kI * (theta / 2))).finished();
}

// Rotates about an axis in the XY plane set by phi: phi = 0 gives rx_matrix, and phi = pi/2 gives
// ry_matrix, since -i * exp(-i*pi/2) = -1.
Eigen::Matrix2cd rphi_matrix(double theta, double phi)
{
    const double c = std::cos(theta / 2), s = std::sin(theta / 2);
    return (Eigen::Matrix2cd() << c, -kI * std::exp(-kI * phi) * s, -kI * std::exp(kI * phi) * s, c).finished();
}

// The upper left entry stays real, which fixes the global phase. With phi = lambda = 0 the result
// is ry_matrix(theta).
Eigen::Matrix2cd u3_matrix(double theta, double phi, double lambda)
{
    const double c = std::cos(theta / 2), s = std::sin(theta / 2);
    return (Eigen::Matrix2cd() << c, -std::exp(kI * lambda) * s, std::exp(kI * phi) * s,
            std::exp(kI * (phi + lambda)) * c)
        .finished();
}

// The product exp(i*alpha) * RZ(beta) * RY(gamma) * RZ(delta), multiplied out. alpha is a global
// phase here but becomes a relative one when CU puts this matrix under a control.
Eigen::Matrix2cd u4_matrix(double alpha, double beta, double gamma, double delta)
{
    const double c = std::cos(gamma / 2), s = std::sin(gamma / 2);
    return (Eigen::Matrix2cd() << std::exp(kI * (alpha - beta / 2 - delta / 2)) * c,
            -std::exp(kI * (alpha - beta / 2 + delta / 2)) * s, std::exp(kI * (alpha + beta / 2 - delta / 2)) * s,
            std::exp(kI * (alpha + beta / 2 + delta / 2)) * c)
        .finished();
}

// c*I - i*s*(A (x) B) for the 4x4 rotations; A acts on the most significant bit.
Eigen::MatrixXcd two_qubit_rotation(double theta, const Eigen::Matrix2cd& a, const Eigen::Matrix2cd& b)
{
    const double c = std::cos(theta / 2), s = std::sin(theta / 2);
    Eigen::MatrixXcd ab(4, 4);
    // Kronecker product: the high bit of each index selects from a, the low bit from b. With a = X
    // and b = Z, entry (1, 3) is X(0, 1) * Z(1, 1) = -1.
    for (int r = 0; r < 4; ++r)
        for (int col = 0; col < 4; ++col)
            ab(r, col) = a(r >> 1, col >> 1) * b(r & 1, col & 1);
    // Equals exp(-i*theta/2 * ab) only because ab squared is the identity, which holds for the
    // Pauli matrices passed in; other factors would need a different formula.
    return c * Eigen::MatrixXcd::Identity(4, 4) - kI * s * ab;
}

using OneArgFunction = std::function<Eigen::MatrixXcd(double)>;

const std::unordered_map<GateType, OneArgFunction>& gate_with_one_arg_functions()
{
    static const std::unordered_map<GateType, OneArgFunction> table = [] {
        // The lambdas keep a reference to this function-local static. It is finished before the
        // table is, so it is also destroyed after it.
        const FixedGateMatrices& f = fixed_gate_matrices();
        std::unordered_map<GateType, OneArgFunction> m;
        m[GT::P] = [](double a) { return Eigen::MatrixXcd(p_matrix(a)); };
        m[GT::RX] = [](double a) { return Eigen::MatrixXcd(rx_matrix(a)); };
        m[GT::RY] = [](double a) { return Eigen::MatrixXcd(ry_matrix(a)); };
        m[GT::RZ] = [](double a) { return Eigen::MatrixXcd(rz_matrix(a)); };
        m[GT::U1] = [](double a) { return Eigen::MatrixXcd(p_matrix(a)); };
        // Only the last diagonal entry differs from 1, so it makes no difference which of the two
        // qubits is called the control.
        m[GT::CP] = [](double a) { return controlled_matrix_high(p_matrix(a)); };
        m[GT::RYY] = [&f](double a) { return two_qubit_rotation(a, f.y, f.y); };
        m[GT::RXX] = [&f](double a) { return two_qubit_rotation(a, f.x, f.x); };
        m[GT::RZZ] = [&f](double a) { return two_qubit_rotation(a, f.z, f.z); };
        // X acts on the high bit and Z on the low one, so unlike the three rotations above this
        // matrix depends on qubit order.
        m[GT::RZX] = [&f](double a) { return two_qubit_rotation(a, f.x, f.z); };
        return m;
    }();
    return table;
}

// The tables, and the cache sizes Eigen reads at its first large product, are set up before
// a fork that meets them unset.
[[maybe_unused]] const bool g_tables_made_before_fork = finish_before_fork([] {
    (void)gate_with_one_arg_functions();
    (void)Eigen::l1CacheSize();
});

// Reported at the fixed position of each public entry.
[[noreturn]] void invalid_gate_type(const char* function, GateType type, int line)
{
    std::ostringstream ss;
    ss << "invalid gate type : " << static_cast<int>(type);
    log_and_throw("GateUnitaryMatrix.cpp", line, function, ss.str());
}

// A list shorter than the formula needs would be read past its end.
void check_param_count(const char* function, GateType type, const std::vector<double>& params)
{
    // Only a shortage is an error; surplus values are ignored. U3 with two values is rejected,
    // with five it uses the first three. Types that take no parameters pass with whatever list
    // they get.
    const int needed = gate_type_param_count(type);
    if (needed > 0 && params.size() < static_cast<size_t>(needed)) {
        std::ostringstream ss;
        ss << "gate " << gate_type_name(type) << " needs " << needed << " parameters, got " << params.size();
        log_and_throw(__FILE__, __LINE__, function, ss.str());
    }
}

// Null when `type` has no matrix by type.
const Eigen::MatrixXcd* fixed_matrix(GateType type, Eigen::MatrixXcd& out)
{
    // The assignments resize `out` to 2x2, 4x4 or 8x8. On the null return it is left untouched, so
    // the caller can go on to fill it another way.
    const FixedGateMatrices& f = fixed_gate_matrices();
    switch (type) {
    case GT::P0: out = f.p0; break;
    case GT::P1: out = f.p1; break;
    case GT::P00: out = f.p00; break;
    case GT::P11: out = f.p11; break;
    case GT::I: out = f.i; break;
    case GT::X: out = f.x; break;
    case GT::Y: out = f.y; break;
    case GT::Z: out = f.z; break;
    case GT::X1: out = f.x1; break;
    case GT::Y1: out = f.y1; break;
    case GT::Z1: out = f.z1; break;
    case GT::H: out = f.h; break;
    case GT::T: out = f.t; break;
    case GT::S: out = f.s; break;
    case GT::CZ: out = f.cz; break;
    case GT::CNOT: out = f.cnot; break;
    case GT::MS: out = f.ms; break;
    case GT::SWAP: out = f.swap; break;
    case GT::ISWAP: out = f.iswap; break;
    case GT::SQISWAP: out = f.sqiswap; break;
    case GT::TOFFOLI: out = f.toffoli; break;
    default: return nullptr;
    }
    return &out;
}

// Matrix as defined, or false when the type has none of its own.
bool stored_matrix(GateType type, const std::vector<double>& p, const char* function, Eigen::MatrixXcd& out)
{
    // Fixed types return before the parameters are looked at, so their list may be empty.
    if (fixed_matrix(type, out))
        return true;
    const auto& one_arg = gate_with_one_arg_functions();
    const auto it = one_arg.find(type);
    if (it != one_arg.end()) {
        // Has to come before p[0], which does no bounds check of its own.
        check_param_count(function, type, p);
        out = it->second(p[0]);
        return true;
    }
    switch (type) {
    case GT::RPHI: check_param_count(function, type, p); out = rphi_matrix(p[0], p[1]); return true;
    // U2 is U3 with theta fixed at pi/2, so its two parameters take the places of phi and lambda.
    case GT::U2: check_param_count(function, type, p); out = u3_matrix(kPiOver2, p[0], p[1]); return true;
    case GT::U3: check_param_count(function, type, p); out = u3_matrix(p[0], p[1], p[2]); return true;
    case GT::U4: check_param_count(function, type, p); out = u4_matrix(p[0], p[1], p[2], p[3]); return true;
    case GT::CU:
        check_param_count(function, type, p);
        out = controlled_matrix_high(u4_matrix(p[0], p[1], p[2], p[3]));
        return true;
    // Reached by ORACLE, BARRIER, Measure, ECHO, IDLE and the two GATE_ placeholders; both public
    // entries turn this into an error.
    default: return false;
    }
}

// Unlike the parameter check this wants an exact match; callers run it before they index the
// target list.
void check_target_count(const char* function, const QGate& gate, size_t needed)
{
    if (gate.m_targets.size() != needed) {
        std::ostringstream ss;
        ss << "gate " << gate.m_name << " needs " << needed << " target qubits, got " << gate.m_targets.size();
        log_and_throw(__FILE__, __LINE__, function, ss.str());
    }
}

} // namespace

// Uses no qubit numbers: controlled gates come back with the control in the most significant bits.
// ORACLE is rejected, since its matrix lives in the gate object and not in the type.
Eigen::MatrixXcd get_unitary_matrix(GateType type, std::vector<double> params)
{
    constexpr const char* kFunction = "Zorvath::get_unitary_matrix";
    Eigen::MatrixXcd m;
    if (!stored_matrix(type, params, kFunction, m))
        invalid_gate_type(kFunction, type, 491);
    return m;
}

// Type, targets and an ORACLE's matrix come from `gate`, but the angles come from `params` alone.
Eigen::MatrixXcd get_unitary_matrix_order(const QGate& gate, std::vector<double> params)
{
    constexpr const char* kFunction = "Zorvath::get_unitary_matrix_order";
    const GateType type = gate.m_type;
    const std::vector<size_t>& q = gate.m_targets;
    const std::array<int, 4>& swap_roles = GateUnitaryMatrixUtils::qubit_order_permutations();
    const std::vector<int> swap_perm(swap_roles.begin(), swap_roles.end());

    // Handled before stored_matrix, which knows no ORACLE and would lead to the invalid type
    // error.
    if (type == GT::ORACLE) {
        const Eigen::MatrixXcd& m = gate.m_matrix;
        // The limit of 31 is tested before the shift, so the shift count stays in range. A matrix
        // over k targets must be 2^k by 2^k, for example 8x8 for three.
        if (m.rows() != m.cols() || q.size() >= 31 || m.rows() != (Eigen::Index(1) << q.size())) {
            std::ostringstream ss;
            ss << "ORACLE matrix of " << m.rows() << "x" << m.cols() << " does not fit " << q.size()
               << " target qubits";
            log_and_throw(__FILE__, __LINE__, kFunction, ss.str());
        }
        // Stored with qubits[0] as the least significant bit, whatever the target count.
        if (q.size() == 2 && q[0] >= q[1])
            return GateUnitaryMatrixUtils::permute_basis(m, swap_perm);
        // Targets in ascending order, such as {3, 5}, get their matrix back unchanged, and so does
        // a list of three or more with a repeated qubit.
        return GateUnitaryMatrixUtils::listed_order_to_index_order(m, q);
    }

    Eigen::MatrixXcd m;
    if (!stored_matrix(type, params, kFunction, m))
        invalid_gate_type(kFunction, type, 406);

    switch (type) {
    case GT::CNOT:
        check_target_count(kFunction, gate, 2);
        // q[0] is the control. When it is the larger number it is already the high bit, as stored;
        // otherwise the control must be the low bit, so targets {0, 1} exchange indices 1 and 3.
        if (q[0] > q[1])
            return m;
        return controlled_matrix_low(fixed_gate_matrices().x);
    case GT::CU:
        check_target_count(kFunction, gate, 2);
        // The permutation exchanges indices 1 and 2, which moves the controlled block from rows 2
        // and 3 to rows 1 and 3.
        return q[0] > q[1] ? m : GateUnitaryMatrixUtils::permute_basis(m, swap_perm);
    case GT::RZX:
        check_target_count(kFunction, gate, 2);
        // The test is the reverse of the one for CU because the stored form has Z on the low bit.
        // Either way Z ends up on q[0] and X on q[1].
        return q[0] < q[1] ? m : GateUnitaryMatrixUtils::permute_basis(m, swap_perm);
    case GT::TOFFOLI:
        // Stored with the controls q[0], q[1] as the two most significant bits; the
        // callers of this form need the true Toffoli over the sorted qubits.
        check_target_count(kFunction, gate, 3);
        // A repeat would give two bits the same rank. The index map would then no longer be one to
        // one, and permute_basis would leave entries unset.
        if (q[0] == q[1] || q[0] == q[2] || q[1] == q[2])
            log_and_throw(__FILE__, __LINE__, kFunction, "gate TOFFOLI needs three distinct qubits");
        // For q = {2, 0, 1} the exchanged pair 6 and 7 becomes 5 and 7: bits 0 and 2 are set in
        // both, and bit 1, the target, flips.
        return GateUnitaryMatrixUtils::msb_first_to_index_order(m, q);
    // The other two-qubit matrices are unchanged when indices 1 and 2 trade places, so target
    // order does not matter for them.
    default:
        return m;
    }
}

} // namespace Zorvath
