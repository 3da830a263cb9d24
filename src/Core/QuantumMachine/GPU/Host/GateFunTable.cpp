/*
 * Turns a gate request into what a GPU kernel needs: a functor class, control and target masks,
 * and a matrix ready for upload. A gate first goes through check_gate, which rejects bad input and
 * picks the class. Then bind_qubits or bind_controlled_oracle fills GateArgs, and prepare_matrix
 * has to come after them because it sizes oracle matrices from the qubit_count they stored. The
 * later steps switch on the class, so a new class must be fitted into those switches too. Nothing
 * but constant tables outlives a call; results travel through GateArgs and the returned vectors.
 */
#include "Core/QuantumMachine/GPU/Host/GateFunTable.hpp"

#include <algorithm>
#include <stdexcept>
#include "Core/QuantumMachine/GPU/GpuMessages.hpp"

namespace {
using cplx = std::complex<double>;

// ORs the bits together, so a repeated qubit counts once and n = 0 gives an empty mask, which is
// how a gate without controls is expressed.
std::uint64_t mask_of(const std::uint64_t* q, std::size_t n)
{
    std::uint64_t m = 0;
    for (std::size_t i = 0; i < n; ++i)
        m |= zv_gpu::bit(q[i]);
    return m;
}

// Works in place on a row-major dim x dim matrix. Each pair above and below the diagonal is
// visited once (c starts at r + 1); visiting it twice would undo the exchange. For dim = 2 the
// only pair is m[1] and m[2].
void conjugate_transpose(std::vector<cplx>& m, std::size_t dim)
{
    for (std::size_t r = 0; r < dim; ++r) {
        m[r * dim + r] = std::conj(m[r * dim + r]);
        for (std::size_t c = r + 1; c < dim; ++c) {
            const cplx a = m[r * dim + c];
            m[r * dim + c] = std::conj(m[c * dim + r]);
            m[c * dim + r] = std::conj(a);
        }
    }
}
} // namespace

const char* gate_fun_class_name(GateFunClass c)
{
    switch (c) {
    case GateFunClass::SingleGate: return "SingleGateFun";
    case GateFunClass::X: return "XFun";
    case GateFunClass::Y: return "YFun";
    case GateFunClass::Z: return "ZFun";
    case GateFunClass::RZ: return "RZFun";
    case GateFunClass::S: return "SFun";
    case GateFunClass::H: return "HFun";
    case GateFunClass::U1: return "U1Fun";
    case GateFunClass::P: return "PFun";
    case GateFunClass::Measure: return "MeasureFun";
    case GateFunClass::Normlize: return "NormlizeFun";
    case GateFunClass::DoubleGate: return "DoubleGateFun";
    case GateFunClass::CNOT: return "CNOTFun";
    case GateFunClass::CZ: return "CZFun";
    case GateFunClass::CP: return "CPFun";
    case GateFunClass::SWAP: return "SWAPFun";
    case GateFunClass::ISWAP: return "ISWAPFun";
    case GateFunClass::ISWAPTheta: return "ISWAPThetaFun";
    case GateFunClass::CU: return "CUFun";
    case GateFunClass::ORACLE: return "ORACLEFun";
    case GateFunClass::CORACLE: return "CORACLEFun";
    }
    // Reached only for a value outside the enumerators. With no default label, compiler switch
    // warnings can point out an enumerator that was left out.
    return "";
}

// Leaves `out` untouched when it returns false, so callers must test the result first. Measure,
// Normlize and CORACLE never come from a type number; check_gate derives CORACLE from ORACLE.
bool gate_fun_class_of(int type, GateFunClass& out)
{
    switch (type) {
    case 2: case 3: case 8: case 9: case 16: case 17: case 19: case 21: case 22: case 23:
    case 4: case 55:
        out = GateFunClass::SingleGate; return true;
    case 5: out = GateFunClass::X; return true;
    case 6: out = GateFunClass::Y; return true;
    case 7: out = GateFunClass::Z; return true;
    case 10: case 18: out = GateFunClass::RZ; return true;
    case 11: out = GateFunClass::H; return true;
    case 12: case 20: out = GateFunClass::U1; return true;
    case 13: out = GateFunClass::S; return true;
    case 15: out = GateFunClass::P; return true;
    case 24: case 25: case 30: case 31: case 32: case 33: case 34:
        out = GateFunClass::DoubleGate; return true;
    case 26: out = GateFunClass::CNOT; return true;
    case 27: out = GateFunClass::CZ; return true;
    case 28: out = GateFunClass::CU; return true;
    case 29: out = GateFunClass::CP; return true;
    case 35: out = GateFunClass::ISWAP; return true;
    case 36: out = GateFunClass::ISWAPTheta; return true;
    case 37: out = GateFunClass::SWAP; return true;
    case 38: out = GateFunClass::ORACLE; return true;
    default: return false;
    }
}

// Holds the same set of types that gate_fun_class_of accepts, so a type added to one must be added
// to the other.
const std::vector<int>& gate_registry_order()
{
    static const std::vector<int> order = {13, 15, 12, 20, 18, 10, 11, 5,  6,  7,  4,  55, 2,
                                           3,  16, 17, 21, 22, 23, 8,  9,  19, 29, 27, 26, 28,
                                           37, 35, 36, 24, 25, 32, 31, 33, 34, 30, 38};
    return order;
}

bool gate_type_launches_kernel(int type) { return type != 4 && type != 55; }

QubitForm gate_fun_qubit_form(GateFunClass c)
{
    switch (c) {
    case GateFunClass::DoubleGate: case GateFunClass::CNOT: case GateFunClass::CZ: case GateFunClass::CP:
    case GateFunClass::SWAP: case GateFunClass::ISWAP: case GateFunClass::ISWAPTheta: case GateFunClass::CU:
        return QubitForm::TwoTarget;
    case GateFunClass::ORACLE:
        return QubitForm::Oracle;
    case GateFunClass::CORACLE:
        return QubitForm::ControlledOracle;
    // Any class not named above counts as one-target, so a new class with more targets must be
    // listed or its qubits are bound wrongly.
    default:
        return QubitForm::OneTarget;
    }
}

std::uint64_t gate_fun_target_count(GateFunClass c)
{
    switch (gate_fun_qubit_form(c)) {
    case QubitForm::OneTarget: return 1;
    case QubitForm::TwoTarget: return 2;
    default: return 0;
    }
}

// The targets are the tail of `qubits` and what precedes them are controls. The fixed forms take
// their width from the class, not from k: CNOT with {4, 0, 2} gets control 4, target 0 and second
// target 2. The list must hold at least that many qubits, since n is unsigned and n - 1 or n - 2
// would wrap.
std::vector<std::uint64_t> bind_qubits(GateFunClass c, const std::vector<std::uint64_t>& qubits, std::uint64_t k,
                                       zv_gpu::GateArgs& args)
{
    const std::size_t n = qubits.size();
    args.qubit_count = static_cast<std::int64_t>(k);
    switch (gate_fun_qubit_form(c)) {
    case QubitForm::OneTarget:
        args.control_mask = mask_of(qubits.data(), n - 1);
        args.target_bit = zv_gpu::bit(qubits[n - 1]);
        return {qubits[n - 1]};
    case QubitForm::TwoTarget:
        args.control_mask = mask_of(qubits.data(), n - 2);
        args.target_bit = zv_gpu::bit(qubits[n - 2]);
        args.second_target_bit = zv_gpu::bit(qubits[n - 1]);
        return {qubits[n - 2], qubits[n - 1]};
    // Oracle forms set no masks here, only the count and the sorted last k qubits, which needs k
    // <= n. Controls of an oracle go through bind_controlled_oracle.
    default: {
        std::vector<std::uint64_t> t(qubits.end() - static_cast<std::ptrdiff_t>(k), qubits.end());
        std::sort(t.begin(), t.end());
        return t;
    }
    }
}

std::vector<std::uint64_t> bind_controlled_oracle(const std::vector<std::uint64_t>& targets,
                                                  const std::vector<std::uint64_t>& controls, zv_gpu::GateArgs& args)
{
    args.control_mask = mask_of(controls.data(), controls.size());
    args.qubit_count = static_cast<std::int64_t>(targets.size());
    std::vector<std::uint64_t> t(targets);
    std::sort(t.begin(), t.end());
    return t;
}

namespace {
// A dense gate on 5 targets has 32 x 32 = 1024 entries, so this equals the largest oracle matrix.
constexpr std::size_t kMatrixLimit = 1024;

void check_qubits(const std::vector<std::uint64_t>& qubits, std::uint64_t k, std::uint64_t n)
{
    // A qubit outside the state would address memory beyond the partitions.
    if (k > n)
        throw std::runtime_error(gpu_msg::kQubitOutOfRange);
    for (std::uint64_t q : qubits)
        if (q >= n)
            throw std::runtime_error(gpu_msg::kQubitOutOfRange);
}

void check_dense(std::size_t matrix_entries, std::uint64_t k)
{
    if (matrix_entries > kMatrixLimit || k > std::uint64_t(zv_gpu::kMaxOracleTargets))
        throw std::runtime_error(gpu_msg::kMatrixTooLarge);
}
} // namespace

GateFunClass check_gate(int type, std::size_t matrix_entries, const std::vector<std::uint64_t>& qubits,
                        std::uint64_t k, std::uint64_t n)
{
    // Qubits are checked first, so a bad qubit is reported even when the type is unknown too.
    check_qubits(qubits, k, n);
    GateFunClass c;
    // The class lookup runs first and fills c; a k larger than the list would make bind_qubits
    // step back past its beginning.
    if (!gate_fun_class_of(type, c) || k > qubits.size())
        throw std::runtime_error(gpu_msg::kGateType);
    // Oracles must leave before the width test: their target count is 0, which would reject any
    // real k. Three qubits with k = 2 leave one control, so CORACLE is returned.
    if (c == GateFunClass::ORACLE) {
        check_dense(matrix_entries, k);
        return qubits.size() > k ? GateFunClass::CORACLE : c;
    }
    const std::uint64_t width = gate_fun_target_count(c);
    // Types 4 and 55 launch no kernel, so their target count is not held against the class.
    if (width != k && gate_type_launches_kernel(type))
        throw std::runtime_error(gpu_msg::kGateType);
    if (matrix_entries > kMatrixLimit)
        throw std::runtime_error(gpu_msg::kMatrixTooLarge);
    return c;
}

void check_controlled_oracle(int type, std::size_t matrix_entries, const std::vector<std::uint64_t>& targets,
                             const std::vector<std::uint64_t>& controls, std::uint64_t n)
{
    check_qubits(targets, targets.size(), n);
    // Passing 0 for k skips the count test; only the control indices themselves are checked.
    check_qubits(controls, 0, n);
    if (type != 38)
        throw std::runtime_error(gpu_msg::kGateType);
    check_dense(matrix_entries, targets.size());
}

std::vector<cplx> two_target_matrix_ascending(const std::vector<cplx>& m, std::uint64_t t0, std::uint64_t t1)
{
    if (t0 <= t1 || m.size() != 16)
        return m;
    // Exchanges the two index bits: 1 (01) becomes 2 (10), while 0 and 3 stay. The entry at row 1,
    // column 3 moves from m[7] to out[11].
    static const int swap_bits[4] = {0, 2, 1, 3};
    std::vector<cplx> out(16);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            out[swap_bits[r] * 4 + swap_bits[c]] = m[r * 4 + c];
    return out;
}

std::uint64_t gate_fun_matrix_entries(GateFunClass c, std::int64_t k)
{
    switch (c) {
    case GateFunClass::X: case GateFunClass::Y: case GateFunClass::Z: case GateFunClass::S: case GateFunClass::H:
    case GateFunClass::CNOT: case GateFunClass::CZ: case GateFunClass::SWAP:
        return 0;
    case GateFunClass::SingleGate: case GateFunClass::RZ: case GateFunClass::U1: case GateFunClass::P:
    case GateFunClass::Measure: case GateFunClass::Normlize:
        return 4;
    case GateFunClass::ORACLE: case GateFunClass::CORACLE:
        // A k-target matrix has 2^k rows and columns, hence 4^k entries: k = 3 gives 64.
        return std::uint64_t(1) << (2 * k);
    default:
        return 16;
    }
}

std::vector<cplx> prepare_matrix(GateFunClass c, const std::vector<cplx>& m, bool dagger, zv_gpu::GateArgs& args)
{
    args.dagger = dagger;
    // For oracles qubit_count must already belong to this gate; a stale count would give the wrong
    // size here and the wrong dimension for the transpose below.
    const std::uint64_t need = gate_fun_matrix_entries(c, args.qubit_count);
    if (need == 0)
        return {};
    std::vector<cplx> u(m);
    // Only grows the copy; a longer matrix keeps its extra entries.
    if (u.size() < need)
        u.resize(need);
    if (!dagger)
        return u;
    switch (c) {
    case GateFunClass::RZ:
        u[0] = std::conj(u[0]);
        u[3] = std::conj(u[3]);
        break;
    case GateFunClass::U1: case GateFunClass::P:
        u[3] = std::conj(u[3]);
        break;
    case GateFunClass::CP:
        u[15] = std::conj(u[15]);
        break;
    // Only the lower right 2 x 2 block (entries 10, 11, 14, 15) is conjugate-transposed. Entry 11
    // is saved first because it is overwritten before entry 14 needs it.
    case GateFunClass::CU: {
        const cplx b23 = u[11];
        u[10] = std::conj(u[10]);
        u[11] = std::conj(u[14]);
        u[14] = std::conj(b23);
        u[15] = std::conj(u[15]);
        break;
    }
    case GateFunClass::ISWAP:
        // The daggered entries are written as -i outright, whatever the caller's matrix held
        // there.
        u[6] = u[9] = cplx(0.0, -1.0);
        break;
    case GateFunClass::ISWAPTheta:
        // The two entries are conjugated where they stand, which matches a conjugate transpose
        // when they are equal.
        u[6] = std::conj(u[6]);
        u[9] = std::conj(u[9]);
        break;
    case GateFunClass::ORACLE: case GateFunClass::CORACLE:
        conjugate_transpose(u, std::size_t(1) << args.qubit_count);
        break;
    case GateFunClass::DoubleGate:
        conjugate_transpose(u, 4);
        break;
    default: // SingleGate, Measure, Normlize
        conjugate_transpose(u, 2);
        break;
    }
    return u;
}
