#pragma once
// Device arithmetic of the GPU gate kernels, written once for host and device: the
// device-memory table format, zero-bit insertion, amplitude addressing (own partition or
// table walk) and the per-class amplitude updates. Compiled by nvcc for the kernels and
// by the host compiler for the tests, which run the same code over host vectors.
#include <cstdint>

#if defined(__CUDACC__)
#define ZV_HD __host__ __device__
#else
#define ZV_HD
#endif

namespace QCuda {
// One partition in a device's table; `next` points into the same table, 0 in the last entry.
struct device_data_ptr {
    std::uint64_t count;
    std::uint64_t offset;
    void* data;
    device_data_ptr* next;
};
static_assert(sizeof(device_data_ptr) == 32, "device_data_ptr is a fixed 32-byte format");
} // namespace QCuda

namespace zv_gpu {

constexpr double kSqrt2 = 0.7071067811865476; // 1/sqrt(2)
// Largest dense gate: 32 x 32 = 1024 matrix entries, so at most 5 targets.
constexpr int kMaxOracleTargets = 5;
constexpr int kMaxOracleDim = 1 << kMaxOracleTargets;

// Layout-compatible with std::complex<double>.
struct Amp {
    double re;
    double im;
};
ZV_HD inline Amp operator+(Amp a, Amp b) { return {a.re + b.re, a.im + b.im}; }
ZV_HD inline Amp operator-(Amp a, Amp b) { return {a.re - b.re, a.im - b.im}; }
ZV_HD inline Amp operator*(Amp a, Amp b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
ZV_HD inline Amp operator*(Amp a, double s) { return {a.re * s, a.im * s}; }
ZV_HD inline Amp times_i(Amp a) { return {-a.im, a.re}; }
ZV_HD inline Amp times_minus_i(Amp a) { return {a.im, -a.re}; }
ZV_HD inline double norm2(Amp a) { return a.re * a.re + a.im * a.im; }

ZV_HD inline std::uint64_t bit(std::uint64_t q) { return std::uint64_t(1) << (q & 63); }

// i with a zero bit inserted at position q.
ZV_HD inline std::uint64_t insert_zero_bit(std::uint64_t i, std::uint64_t q)
{
    q &= 63;
    const std::uint64_t low = i & (bit(q) - 1);
    return ((i >> q) << (q + 1)) | low;
}

// Zero bits inserted at two distinct positions.
ZV_HD inline std::uint64_t insert_two_zero_bits(std::uint64_t i, std::uint64_t a, std::uint64_t b)
{
    const std::uint64_t lo = a < b ? a : b;
    const std::uint64_t hi = a < b ? b : a;
    return insert_zero_bit(insert_zero_bit(i, lo), hi);
}

// Zero bits inserted at k distinct positions given in ascending order.
ZV_HD inline std::uint64_t insert_zero_bits_sorted(std::uint64_t i, const std::uint64_t* sorted, std::int64_t k)
{
    for (std::int64_t b = 0; b < k; ++b)
        i = insert_zero_bit(i, sorted[b]);
    return i;
}

// The device view of a gate functor: everything a kernel reads besides the buffers.
struct GateArgs {
    std::uint64_t control_mask = 0;
    std::uint64_t target_bit = 0;
    std::uint64_t second_target_bit = 0;
    bool dagger = false;
    std::int64_t qubit_count = 0;
    QCuda::device_data_ptr* table = nullptr;
    Amp* state = nullptr;
    const Amp* matrix = nullptr;
    const std::uint64_t* qubits = nullptr;
    double scale = 0.0;   // collapse factor (NormlizeFun)
    bool outcome = false; // measured bit (NormlizeFun), or the outcome weighed (MeasureFun)
};

// Amplitude addressing: the device's own partition (the whole state) ...
struct StateAccess {
    Amp* state;
    ZV_HD Amp& operator()(std::uint64_t j) const { return state[j]; }
};
// ... or any partition through the device's table.
struct TableAccess {
    const QCuda::device_data_ptr* table;
    ZV_HD Amp& operator()(std::uint64_t j) const
    {
        const QCuda::device_data_ptr* e = table;
        while (j >= e->count) {
            j -= e->count;
            e = e->next;
        }
        return static_cast<Amp*>(e->data)[j];
    }
};

ZV_HD inline void swap_amp(Amp& a, Amp& b)
{
    const Amp t = a;
    a = b;
    b = t;
}

// Work item i of a one-target gate: base index, or ~0 when a control bit is clear.
ZV_HD inline bool one_target_base(const GateArgs& g, std::uint64_t i, std::uint64_t& j)
{
    j = insert_zero_bit(i, g.qubits[0] & 0xffffffffu);
    return (j & g.control_mask) == g.control_mask;
}
ZV_HD inline bool two_target_base(const GateArgs& g, std::uint64_t i, std::uint64_t& j)
{
    j = insert_two_zero_bits(i, g.qubits[0] & 0xffffffffu, g.qubits[1] & 0xffffffffu);
    return (j & g.control_mask) == g.control_mask;
}

struct XUpdate {
    template <class A>
    ZV_HD static void apply(const GateArgs& g, const A& s, std::uint64_t i)
    {
        std::uint64_t j;
        if (one_target_base(g, i, j))
            swap_amp(s(j), s(j | g.target_bit));
    }
};
struct YUpdate {
    template <class A>
    ZV_HD static void apply(const GateArgs& g, const A& s, std::uint64_t i)
    {
        std::uint64_t j;
        if (!one_target_base(g, i, j))
            return;
        Amp& a0 = s(j);
        Amp& a1 = s(j | g.target_bit);
        const Amp o0 = a0;
        a0 = times_minus_i(a1);
        a1 = times_i(o0);
    }
};
struct ZUpdate {
    template <class A>
    ZV_HD static void apply(const GateArgs& g, const A& s, std::uint64_t i)
    {
        std::uint64_t j;
        if (one_target_base(g, i, j)) {
            Amp& a1 = s(j | g.target_bit);
            a1 = a1 * -1.0;
        }
    }
};
struct SUpdate {
    template <class A>
    ZV_HD static void apply(const GateArgs& g, const A& s, std::uint64_t i)
    {
        std::uint64_t j;
        if (one_target_base(g, i, j)) {
            Amp& a1 = s(j | g.target_bit);
            a1 = g.dagger ? times_minus_i(a1) : times_i(a1);
        }
    }
};
struct HUpdate {
    template <class A>
    ZV_HD static void apply(const GateArgs& g, const A& s, std::uint64_t i)
    {
        std::uint64_t j;
        if (!one_target_base(g, i, j))
            return;
        Amp& a0 = s(j);
        Amp& a1 = s(j | g.target_bit);
        const Amp o0 = a0, o1 = a1;
        a0 = (o0 + o1) * kSqrt2;
        a1 = (o0 - o1) * kSqrt2;
    }
};
struct PhaseUpdate { // U1Fun, PFun
    template <class A>
    ZV_HD static void apply(const GateArgs& g, const A& s, std::uint64_t i)
    {
        std::uint64_t j;
        if (one_target_base(g, i, j)) {
            Amp& a1 = s(j | g.target_bit);
            a1 = g.matrix[3] * a1;
        }
    }
};
struct RZUpdate {
    template <class A>
    ZV_HD static void apply(const GateArgs& g, const A& s, std::uint64_t i)
    {
        std::uint64_t j;
        if (!one_target_base(g, i, j))
            return;
        Amp& a0 = s(j);
        Amp& a1 = s(j | g.target_bit);
        a0 = g.matrix[0] * a0;
        a1 = g.matrix[3] * a1;
    }
};
struct SingleUpdate {
    template <class A>
    ZV_HD static void apply(const GateArgs& g, const A& s, std::uint64_t i)
    {
        std::uint64_t j;
        if (!one_target_base(g, i, j))
            return;
        Amp& a0 = s(j);
        Amp& a1 = s(j | g.target_bit);
        const Amp o0 = a0, o1 = a1;
        const Amp* m = g.matrix;
        a0 = m[0] * o0 + m[1] * o1;
        a1 = m[2] * o0 + m[3] * o1;
    }
};

// Two-target classes: t1 = first target (high bit of the 4x4 index of the dedicated
// kernels), t2 = second target.
struct CNOTUpdate {
    template <class A>
    ZV_HD static void apply(const GateArgs& g, const A& s, std::uint64_t i)
    {
        std::uint64_t j;
        if (two_target_base(g, i, j))
            swap_amp(s(j | g.target_bit), s(j | g.target_bit | g.second_target_bit));
    }
};
struct CZUpdate {
    template <class A>
    ZV_HD static void apply(const GateArgs& g, const A& s, std::uint64_t i)
    {
        std::uint64_t j;
        if (two_target_base(g, i, j)) {
            Amp& a = s(j | g.target_bit | g.second_target_bit);
            a = a * -1.0;
        }
    }
};
struct CPUpdate {
    template <class A>
    ZV_HD static void apply(const GateArgs& g, const A& s, std::uint64_t i)
    {
        std::uint64_t j;
        if (two_target_base(g, i, j)) {
            Amp& a = s(j | g.target_bit | g.second_target_bit);
            a = g.matrix[15] * a;
        }
    }
};
struct SWAPUpdate {
    template <class A>
    ZV_HD static void apply(const GateArgs& g, const A& s, std::uint64_t i)
    {
        std::uint64_t j;
        if (two_target_base(g, i, j))
            swap_amp(s(j | g.target_bit), s(j | g.second_target_bit));
    }
};
struct ISWAPUpdate {
    template <class A>
    ZV_HD static void apply(const GateArgs& g, const A& s, std::uint64_t i)
    {
        std::uint64_t j;
        if (!two_target_base(g, i, j))
            return;
        Amp& x01 = s(j | g.second_target_bit);
        Amp& x10 = s(j | g.target_bit);
        const Amp b1 = x01, b2 = x10;
        x01 = g.matrix[6] * b2;
        x10 = g.matrix[9] * b1;
    }
};
struct ISWAPThetaUpdate {
    template <class A>
    ZV_HD static void apply(const GateArgs& g, const A& s, std::uint64_t i)
    {
        std::uint64_t j;
        if (!two_target_base(g, i, j))
            return;
        Amp& x01 = s(j | g.second_target_bit);
        Amp& x10 = s(j | g.target_bit);
        const Amp b1 = x01, b2 = x10;
        const Amp* m = g.matrix;
        x01 = m[5] * b1 + m[6] * b2;
        x10 = m[9] * b1 + m[10] * b2;
    }
};
struct CUUpdate {
    template <class A>
    ZV_HD static void apply(const GateArgs& g, const A& s, std::uint64_t i)
    {
        std::uint64_t j;
        if (!two_target_base(g, i, j))
            return;
        Amp& x10 = s(j | g.target_bit);
        Amp& x11 = s(j | g.target_bit | g.second_target_bit);
        const Amp c2 = x10, c3 = x11;
        const Amp* m = g.matrix;
        x10 = m[10] * c2 + m[11] * c3;
        x11 = m[14] * c2 + m[15] * c3;
    }
};
// Generic 4x4: the first target is the low bit of the matrix index.
struct DoubleUpdate {
    template <class A>
    ZV_HD static void apply(const GateArgs& g, const A& s, std::uint64_t i)
    {
        std::uint64_t j;
        if (!two_target_base(g, i, j))
            return;
        Amp* p[4] = {&s(j), &s(j | g.target_bit), &s(j | g.second_target_bit),
                     &s(j | g.target_bit | g.second_target_bit)};
        const Amp v[4] = {*p[0], *p[1], *p[2], *p[3]};
        const Amp* m = g.matrix;
        for (int r = 0; r < 4; ++r)
            *p[r] = m[4 * r] * v[0] + m[4 * r + 1] * v[1] + m[4 * r + 2] * v[2] + m[4 * r + 3] * v[3];
    }
};
// Dense 2^k x 2^k on k <= 5 targets: the qubit buffer holds the targets in ascending
// order and bit b of the matrix index is the b-th smallest target (as on the CPU).
// `controlled` adds the control check.
template <bool controlled>
struct OracleUpdate {
    template <class A>
    ZV_HD static void apply(const GateArgs& g, const A& s, std::uint64_t i)
    {
        const std::int64_t k = g.qubit_count;
        const std::uint64_t* sorted = g.qubits;
        const std::uint64_t base = insert_zero_bits_sorted(i, sorted, k);
        if (controlled && (base & g.control_mask) != g.control_mask)
            return;
        const int dim = 1 << k;
        std::uint64_t idx[kMaxOracleDim];
        Amp v[kMaxOracleDim];
        for (int c = 0; c < dim; ++c) {
            std::uint64_t j = base;
            for (std::int64_t b = 0; b < k; ++b)
                if (c & (1 << b))
                    j |= bit(sorted[b]);
            idx[c] = j;
            v[c] = s(j);
        }
        for (int r = 0; r < dim; ++r) {
            Amp acc{0.0, 0.0};
            for (int c = 0; c < dim; ++c)
                acc = acc + g.matrix[r * dim + c] * v[c];
            s(idx[r]) = acc;
        }
    }
};

// Probability of outcome 0 of the target qubit, work item i of 2^(n-1).
// Weight of one outcome, item i: its half of the pair, the half with the qubit set when
// g.outcome holds.
struct MeasureUpdate {
    template <class A>
    ZV_HD static double probability(const GateArgs& g, const A& s, std::uint64_t i)
    {
        const std::uint64_t j = insert_zero_bit(i, g.qubits[0] & 0xffffffffu);
        return norm2(s(g.outcome ? (j | g.target_bit) : j));
    }
};
// Collapse onto g.outcome, scaling the kept amplitude by g.scale.
struct NormlizeUpdate {
    template <class A>
    ZV_HD static void apply(const GateArgs& g, const A& s, std::uint64_t i)
    {
        const std::uint64_t j = insert_zero_bit(i, g.qubits[0] & 0xffffffffu);
        Amp& a0 = s(j);
        Amp& a1 = s(j | g.target_bit);
        if (g.outcome) {
            a0 = Amp{0.0, 0.0};
            a1 = a1 * g.scale;
        } else {
            a0 = a0 * g.scale;
            a1 = Amp{0.0, 0.0};
        }
    }
};

} // namespace zv_gpu
