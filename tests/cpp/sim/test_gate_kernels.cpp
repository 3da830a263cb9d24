// Gate kernels of QStateCPU<double> against a dense reference on random states, and
// one thread against many threads.
#include "Core/Platform/CpuFeatures.hpp"
#include "Core/Platform/KernelThreads.hpp"
#include "Core/QuantumMachine/CPUQVM/KernelLoops.hpp"
#include "Core/QuantumMachine/CPUQVM/QStateCPU.hpp"
#include "TeamProcessors.hpp"
#include "TestUtil.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <numeric>
#include <set>
#include <cstdlib>

#include <dirent.h>

using namespace Zorvath;
using cd = std::complex<double>;
using Eigen::MatrixXcd;
using Eigen::VectorXcd;

namespace {

const cd I1(0, 1);

// Eigen keeps a MatrixXcd column by column unless told otherwise, so copying its buffer would hand
// the kernels the transpose. Reading entry by entry puts m(r, c) at r * cols + c: in a 2x2 matrix,
// m(0, 1) lands at index 1.
std::vector<cd> row_major(const MatrixXcd& m)
{
    std::vector<cd> v(size_t(m.size()));
    for (Eigen::Index r = 0; r < m.rows(); ++r)
        for (Eigen::Index c = 0; c < m.cols(); ++c)
            v[size_t(r * m.cols() + c)] = m(r, c);
    return v;
}

// The operator on n qubits that applies `m` to `qubits` (qubits[j] is bit j of the
// matrix index) where every control is 1, and the identity elsewhere.
MatrixXcd embed(int n, const MatrixXcd& m, const std::vector<size_t>& qubits, const std::vector<size_t>& controls)
{
    const Eigen::Index dim = Eigen::Index(1) << n;
    std::uint64_t tmask = 0, cmask = 0;
    for (size_t q : qubits)
        tmask |= std::uint64_t(1) << q;
    for (size_t c : controls)
        cmask |= std::uint64_t(1) << c;
    // Gathers the target bits of a state index into a matrix index. With qubits {2, 0} and i = 4
    // (binary 100), qubit 2 supplies bit 0 and qubit 0 supplies bit 1, so the result is 1.
    auto sub = [&](std::uint64_t i) {
        Eigen::Index r = 0;
        for (size_t j = 0; j < qubits.size(); ++j)
            r |= Eigen::Index((i >> qubits[j]) & 1) << j;
        return r;
    };
    MatrixXcd f = MatrixXcd::Zero(dim, dim);
    for (std::uint64_t i = 0; i < std::uint64_t(dim); ++i)
        for (std::uint64_t j = 0; j < std::uint64_t(dim); ++j) {
            // A gate leaves the other qubits alone, so an entry whose row and column differ
            // outside the targets stays zero. The controls lie outside the targets, so from here
            // on i and j agree on them and testing i alone is enough.
            if ((i & ~tmask) != (j & ~tmask))
                continue;
            // Without controls cmask is 0 and the test holds for every i, so m applies everywhere.
            const bool on = (i & cmask) == cmask;
            // With the other bits already equal, sub(i) == sub(j) means i == j: where a control is
            // 0 the entry is that of the identity.
            f(Eigen::Index(i), Eigen::Index(j)) = on ? m(sub(i), sub(j)) : cd(sub(i) == sub(j) ? 1.0 : 0.0);
        }
    return f;
}

// The return type forces a dense copy. Returning the asDiagonal() expression itself would leave a
// reference to the local v.
MatrixXcd diag(std::initializer_list<cd> d)
{
    VectorXcd v(Eigen::Index(d.size()));
    Eigen::Index i = 0;
    for (cd x : d)
        v(i++) = x;
    return v.asDiagonal();
}

MatrixXcd mat2(cd a, cd b, cd c, cd d)
{
    MatrixXcd m(2, 2);
    m << a, b, c, d;
    return m;
}

// How a dispatch reads its targets into the matrix index.
enum class Order { single, first_high, first_low, matrix_gate };

// One row of the test table. `order` selects both the dispatch that apply() calls and the bit
// order index_qubits() gives the reference, so the two must agree with how the kernel reads
// `matrix`. `type` is not passed on for Order::matrix_gate.
struct GateCase {
    const char* name;
    GateType type;
    int targets;
    Order order;
    std::function<MatrixXcd(std::mt19937_64&)> matrix;
};

// GoogleTest prints a parameter through this operator; without it, a failure would show the raw
// bytes of the struct.
std::ostream& operator<<(std::ostream& os, const GateCase& c) { return os << c.name; }

double angle(std::mt19937_64& rng) { return std::uniform_real_distribution<double>(-M_PI, M_PI)(rng); }

// With the identity as `a` this is a controlled `b`: the high bit of the matrix index is the
// control, as the CU row uses it.
MatrixXcd block_diag(const MatrixXcd& a, const MatrixXcd& b)
{
    MatrixXcd m = MatrixXcd::Zero(a.rows() + b.rows(), a.cols() + b.cols());
    m.topLeftCorner(a.rows(), a.cols()) = a;
    m.bottomRightCorner(b.rows(), b.cols()) = b;
    return m;
}

// Matrices in the order each kernel reads them; textbook definitions for the kernels
// that rely on a structure, random unitaries (or projectors) for the dense kernels.
std::vector<GateCase> gate_cases()
{
    const double h = std::sqrt(0.5);
    // The matrix is captured by value because the returned function outlives the locals of
    // gate_cases().
    auto fixed = [](MatrixXcd m) { return [m](std::mt19937_64&) { return m; }; };
    // Draws a new unitary on each call, so a row meets different matrices across target lists,
    // controls and flags. d is 2 to the number of targets.
    auto unitary = [](int d) { return [d](std::mt19937_64& r) { return zv_test::random_unitary(d, r); }; };
    auto phase = [](std::mt19937_64& r) { return diag({1.0, std::exp(I1 * angle(r))}); };
    // Both diagonal entries carry half the angle. The factor by which this differs from `phase` is
    // invisible on a lone qubit but becomes a real relative phase once the gate is controlled, so
    // the two are not interchangeable here.
    auto rz = [](std::mt19937_64& r) {
        const double t = angle(r);
        return diag({std::exp(-I1 * t / 2.0), std::exp(I1 * t / 2.0)});
    };
    auto rx = [](std::mt19937_64& r) {
        const double t = angle(r);
        return mat2(std::cos(t / 2), -I1 * std::sin(t / 2), -I1 * std::sin(t / 2), std::cos(t / 2));
    };
    MatrixXcd cnot = MatrixXcd::Identity(4, 4), swap = MatrixXcd::Zero(4, 4), iswap = MatrixXcd::Zero(4, 4),
              sqiswap = MatrixXcd::Zero(4, 4);
    // Exchanges indices 2 and 3, the ones with the high bit set, so the high bit is the control.
    // Order::first_high makes that the first target.
    cnot.bottomRightCorner(2, 2) << 0, 1, 1, 0;
    swap(0, 0) = swap(1, 2) = swap(2, 1) = swap(3, 3) = 1;
    iswap(0, 0) = iswap(3, 3) = 1;
    iswap(1, 2) = iswap(2, 1) = I1;
    sqiswap(0, 0) = sqiswap(3, 3) = 1;
    // The middle block is h * [[1, i], [i, 1]]. Its square is 0.5 * [[0, 2i], [2i, 0]] = [[0, i],
    // [i, 0]], the middle block of iswap.
    sqiswap(1, 1) = sqiswap(2, 2) = h;
    sqiswap(1, 2) = sqiswap(2, 1) = I1 * h;
    // The names become test names and seed each test's random stream, so they must be unique and
    // alphanumeric. GateType::ORACLE comes under several names because the same type is reached
    // through different dispatches.
    return {
        {"I", GateType::I, 1, Order::single, fixed(MatrixXcd::Identity(2, 2))},
        {"BARRIER", GateType::BARRIER, 1, Order::single, fixed(MatrixXcd::Identity(2, 2))},
        {"X", GateType::X, 1, Order::single, fixed(mat2(0, 1, 1, 0))},
        {"Y", GateType::Y, 1, Order::single, fixed(mat2(0, -I1, I1, 0))},
        {"Z", GateType::Z, 1, Order::single, fixed(diag({1, -1}))},
        {"H", GateType::H, 1, Order::single, fixed(mat2(h, h, h, -h))},
        {"S", GateType::S, 1, Order::single, fixed(diag({1, I1}))},
        {"T", GateType::T, 1, Order::single, fixed(diag({1, std::exp(I1 * M_PI / 4.0)}))},
        {"P", GateType::P, 1, Order::single, phase},
        {"U1", GateType::U1, 1, Order::single, phase},
        {"Z1", GateType::Z1, 1, Order::single, fixed(diag({std::exp(-I1 * M_PI / 4.0), std::exp(I1 * M_PI / 4.0)}))},
        {"RZ", GateType::RZ, 1, Order::single, rz},
        {"P0", GateType::P0, 1, Order::single, fixed(diag({1, 0}))},
        {"P1", GateType::P1, 1, Order::single, fixed(diag({0, 1}))},
        {"RX", GateType::RX, 1, Order::single, rx},
        {"RY", GateType::RY, 1, Order::single, unitary(2)},
        {"X1", GateType::X1, 1, Order::single, unitary(2)},
        {"Y1", GateType::Y1, 1, Order::single, unitary(2)},
        {"RPHI", GateType::RPHI, 1, Order::single, unitary(2)},
        {"U2", GateType::U2, 1, Order::single, unitary(2)},
        {"U3", GateType::U3, 1, Order::single, unitary(2)},
        {"U4", GateType::U4, 1, Order::single, unitary(2)},
        {"ORACLE1", GateType::ORACLE, 1, Order::single, unitary(2)},
        {"CNOT", GateType::CNOT, 2, Order::first_high, fixed(cnot)},
        {"CZ", GateType::CZ, 2, Order::first_high, fixed(diag({1, 1, 1, -1}))},
        {"SWAP", GateType::SWAP, 2, Order::first_high, fixed(swap)},
        {"CP", GateType::CP, 2, Order::first_high,
         [](std::mt19937_64& r) { return diag({1, 1, 1, std::exp(I1 * angle(r))}); }},
        {"CU", GateType::CU, 2, Order::first_high,
         [](std::mt19937_64& r) { return block_diag(MatrixXcd::Identity(2, 2), zv_test::random_unitary(2, r)); }},
        {"ISWAP", GateType::ISWAP, 2, Order::first_high, fixed(iswap)},
        {"SQISWAP", GateType::SQISWAP, 2, Order::first_high, fixed(sqiswap)},
        {"P00", GateType::P00, 2, Order::first_low, fixed(diag({1, 0, 0, 0}))},
        {"P11", GateType::P11, 2, Order::first_low, fixed(diag({0, 0, 0, 1}))},
        {"MS", GateType::MS, 2, Order::first_low, unitary(4)},
        {"RXX", GateType::RXX, 2, Order::first_low, unitary(4)},
        {"RYY", GateType::RYY, 2, Order::first_low, unitary(4)},
        {"RZZ", GateType::RZZ, 2, Order::first_low, unitary(4)},
        {"RZX", GateType::RZX, 2, Order::first_low, unitary(4)},
        {"ORACLE2", GateType::ORACLE, 2, Order::first_low, unitary(4)},
        {"MATRIX1", GateType::ORACLE, 1, Order::matrix_gate, unitary(2)},
        {"MATRIX2", GateType::ORACLE, 2, Order::matrix_gate, unitary(4)},
        {"MATRIX3", GateType::ORACLE, 3, Order::matrix_gate, unitary(8)},
        {"MATRIX4", GateType::ORACLE, 4, Order::matrix_gate, unitary(16)},
        {"MATRIX5", GateType::ORACLE, 5, Order::matrix_gate, unitary(32)},
        {"MATRIX6", GateType::ORACLE, 6, Order::matrix_gate, unitary(64)},
    };
}

std::vector<cd> to_vec(const VectorXcd& v) { return std::vector<cd>(v.data(), v.data() + v.size()); }

// Applies the gate through the dispatch of its target count.
void apply(QStateCPU<double>& s, const GateCase& c, std::vector<size_t> targets, const std::vector<size_t>& controls,
           const std::vector<cd>& m, bool dagger)
{
    // Targets are passed on in the caller's order in every branch; translating that order into
    // matrix-index bits is left to index_qubits(), on the reference side only.
    if (c.order == Order::matrix_gate) {
        if (controls.empty())
            s.apply_matrix_gate(targets, m, dagger);
        else
            s.apply_controlled_matrix_gate(targets, controls, m, dagger);
    } else if (c.targets == 1) {
        if (controls.empty())
            s.apply_single_gate(targets[0], m, dagger, c.type);
        else
            s.apply_controlled_single_gate(targets[0], controls, m, dagger, c.type);
    } else {
        if (controls.empty())
            s.apply_double_gate(targets[0], targets[1], m, dagger, c.type);
        else
            s.apply_controlled_double_gate(targets[0], targets[1], controls, m, dagger, c.type);
    }
}

// Qubit of each matrix-index bit, lowest first.
std::vector<size_t> index_qubits(const GateCase& c, std::vector<size_t> targets)
{
    // The first target is the high bit, so targets {3, 1} become {1, 3}: qubit 1 is bit 0 of the
    // index and qubit 3 is bit 1.
    if (c.order == Order::first_high)
        std::reverse(targets.begin(), targets.end());
    // Here the order of the list does not matter: the smallest qubit is bit 0, so {4, 0, 2} reads
    // as {0, 2, 4}.
    if (c.order == Order::matrix_gate)
        std::sort(targets.begin(), targets.end());
    return targets;
}

// Target lists of k qubits out of n: ascending, descending and shuffled, at both ends.
std::vector<std::vector<size_t>> target_lists(int n, int k, std::mt19937_64& rng)
{
    std::vector<std::vector<size_t>> out;
    std::vector<size_t> all(static_cast<size_t>(n));
    std::iota(all.begin(), all.end(), 0);
    // Both ends are copied before the shuffles below reorder `all`. For n = 5 and k = 2 the first
    // two lists are {0, 1} and {4, 3}.
    std::vector<size_t> low(all.begin(), all.begin() + k), high(all.end() - k, all.end());
    out.push_back(low);
    out.push_back(std::vector<size_t>(high.rbegin(), high.rend()));
    for (int i = 0; i < 3; ++i) {
        std::shuffle(all.begin(), all.end(), rng);
        out.emplace_back(all.begin(), all.begin() + k);
    }
    return out;
}

class GateKernelTable : public testing::TestWithParam<GateCase> {};

TEST_P(GateKernelTable, EqualsDenseReference)
{
    const GateCase& c = GetParam();
    // Each gate has its own repeatable stream, whatever other tests run. std::hash may differ
    // between standard libraries, so the drawn cases can differ there too.
    std::mt19937_64 rng(0x5eed + std::hash<std::string>()(c.name));
    for (int n : {5, 6}) {
        // Only the six-qubit matrix is skipped at n = 5. At n = 6 it fills the state, and the
        // control loop below then runs just for nc = 0.
        if (c.targets > n)
            continue;
        for (const auto& targets : target_lists(n, c.targets, rng)) {
            for (int nc = 0; nc <= std::min(2, n - c.targets); ++nc) {
                std::vector<size_t> rest;
                for (size_t q = 0; q < size_t(n); ++q)
                    if (std::find(targets.begin(), targets.end(), q) == targets.end())
                        rest.push_back(q);
                std::shuffle(rest.begin(), rest.end(), rng);
                const std::vector<size_t> controls(rest.begin(), rest.begin() + nc);
                for (bool dagger : {false, true}) {
                    for (bool generic : {false, true}) {
                        const MatrixXcd m = c.matrix(rng);
                        const VectorXcd psi = zv_test::random_state(n, rng);
                        SCOPED_TRACE(testing::Message() << "n=" << n << " targets=" << testing::PrintToString(targets)
                                                        << " controls=" << testing::PrintToString(controls)
                                                        << " dagger=" << dagger << " generic=" << generic);
                        QStateCPU<double> s;
                        s.init_state(std::uint64_t(n), to_vec(psi), true);
                        // The switch surrounds only the gate under test and is turned off at once,
                        // so it does not carry over into the next combination.
                        force_generic_kernels(generic);
                        apply(s, c, targets, controls, row_major(m), dagger);
                        force_generic_kernels(false);
                        // The dispatch receives the plain matrix and the dagger flag, while the
                        // reference receives the adjoint itself. The explicit MatrixXcd gives both
                        // arms of the conditional one type.
                        const MatrixXcd u = dagger ? MatrixXcd(m.adjoint()) : m;
                        const VectorXcd want = embed(n, u, index_qubits(c, targets), controls) * psi;
                        double err = 0;
                        for (Eigen::Index i = 0; i < want.size(); ++i)
                            err = std::max(err, std::abs(s.amplitudes[size_t(i)] - want(i)));
                        EXPECT_LE(err, 1e-12);
                    }
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllKinds, GateKernelTable, testing::ValuesIn(gate_cases()),
                         [](const testing::TestParamInfo<GateCase>& i) { return std::string(i.param.name); });

// Sets the OpenMP thread count for the scope of one test run and restores it; takes every
// processor as free and turns the runtime's dynamic adjustment off, so that the team is
// that count (at most the processors) however busy the machine is.
class OmpThreads {
public:
    // The old settings are read before the body changes them. omp_set_num_threads acts on the
    // calling thread, so create the object on the thread that will run the kernels.
    explicit OmpThreads(int n) : saved_(omp_get_max_threads()), dynamic_(omp_get_dynamic())
    {
        omp_set_num_threads(n);
        omp_set_dynamic(0);
        Zorvath::assume_free_processors(std::max(n, omp_get_num_procs()));
    }
    ~OmpThreads()
    {
        // The OpenMP settings return to their saved values, but this one goes to 0 rather than to
        // an earlier value, so do not nest these scopes.
        Zorvath::assume_free_processors(0);
        omp_set_dynamic(dynamic_);
        omp_set_num_threads(saved_);
    }

private:
    int saved_, dynamic_;
};

// Every kernel once, controlled and not, on one state.
std::vector<cd> run_all_kernels(int n, int threads, bool generic)
{
    OmpThreads scope(threads);
    force_generic_kernels(generic);
    // The seed depends on n alone, so runs with different thread counts draw the same state and
    // the same matrices in the same order.
    std::mt19937_64 rng(77 + n);
    QStateCPU<double> s;
    s.init_state(std::uint64_t(n), to_vec(zv_test::random_state(n, rng)), false);
    const std::vector<size_t> ctl{size_t(n - 1)};
    for (const GateCase& c : gate_cases()) {
        // Qubit n - 1 is reserved as the control, which leaves n - 1 qubits for targets.
        if (c.targets > n - 1)
            continue;
        std::vector<size_t> targets(size_t(c.targets));
        for (int j = 0; j < c.targets; ++j)
            targets[size_t(j)] = size_t((3 * j + 1) % (n - 1));
        std::sort(targets.begin(), targets.end());
        // The stride can wrap onto itself. For n = 10 and six targets it gives 1, 4, 7, 1, 4, 7;
        // dropping repeats leaves {1, 4, 7}, and the loop below fills up with 0, 2 and 3.
        targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
        for (size_t q = 0; targets.size() < size_t(c.targets); ++q)
            if (std::find(targets.begin(), targets.end(), q) == targets.end())
                targets.push_back(q);
        std::reverse(targets.begin(), targets.end());
        const auto m = row_major(c.matrix(rng));
        apply(s, c, targets, {}, m, false);
        apply(s, c, targets, ctl, m, true);
    }
    force_generic_kernels(false);
    return s.amplitudes;
}

// The parameter is the number of qubits; the thread counts compared, 1 and 4, are fixed in the
// test.
class ThreadCount : public testing::TestWithParam<int> {};

TEST_P(ThreadCount, OneAndManyThreadsBitIdentical)
{
    const int n = GetParam();
    for (bool generic : {false, true}) {
        SCOPED_TRACE(generic ? "generic kernels" : "default kernels");
        const auto one = run_all_kernels(n, 1, generic);
        const auto many = run_all_kernels(n, 4, generic);
        // Must stop the test on a mismatch, since memcmp reads one.size() elements from both
        // buffers.
        ASSERT_EQ(one.size(), many.size());
        // Compares bytes, which is stricter than ==: 0.0 and -0.0 count as different.
        EXPECT_EQ(std::memcmp(one.data(), many.data(), one.size() * sizeof(cd)), 0);
    }
}

// Up to 12 qubits the kernels run on one thread; from 15 their loops take teams.
INSTANTIATE_TEST_SUITE_P(Around512, ThreadCount, testing::Values(9, 10, 11, 12, 15, 16));

} // namespace

namespace {

// The threads of this process (/proc/self/task).
std::set<long> own_threads()
{
    // Collects ids rather than a count, because a thread that ended and was replaced would leave
    // the count unchanged.
    std::set<long> ids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(dir))
            if (e->d_name[0] >= '0' && e->d_name[0] <= '9')
                ids.insert(std::strtol(e->d_name, nullptr, 10));
        closedir(dir);
    }
    return ids;
}

TEST(ThreadTeams, GateByGateWorkKeepsItsThreads)
{
    // Every kernel in turn under a count of 8 (a team of 8, or of the processors where fewer),
    // on a state just too small for that team (14 qubits for 8), large enough for a smaller
    // one. They take the whole team or one thread, so the OpenMP runtime keeps its threads;
    // teams of other sizes in between would end threads and start new ones gate after gate.
    const int team = std::min(8, zv_test::team_processors());
    if (team < 3)
        GTEST_SKIP() << "fewer than 3 processors: no team between one thread and the whole team";
    int n = 2;
    // Stops at the first n where 2^(n-1), the amplitude pairs of a one-qubit gate, reaches half of
    // kItemsPerThread * team. The step before fell short of that half, so the pairs stay below the
    // full product. At n = 14 there are 8192 pairs.
    while ((std::uint64_t(1) << (n - 1)) < Zorvath::kItemsPerThread * std::uint64_t(team) / 2)
        ++n;
    OmpThreads scope(8);
    std::mt19937_64 rng(5);
    QStateCPU<double> s;
    s.init_state(std::uint64_t(n), to_vec(zv_test::random_state(n, rng)), false);
    auto sweep = [&] {
        for (const GateCase& c : gate_cases()) {
            std::vector<size_t> targets(size_t(c.targets));
            for (int j = 0; j < c.targets; ++j)
                targets[size_t(j)] = size_t(2 * j + 1);
            // Targets are the odd qubits from 1 up, so the six-target row reaches qubit 11 and the
            // state needs at least 12 qubits.
            apply(s, c, targets, {}, row_major(c.matrix(rng)), false);
        }
    };
    // The first sweep lets the runtime start its threads; the snapshot comes after it, so that
    // only later changes count.
    sweep();
    const std::set<long> before = own_threads();
    for (int round = 0; round < 3; ++round)
        sweep();
    EXPECT_EQ(own_threads(), before);
}

} // namespace

namespace {

// The threads of the team a kernel loop ran on.
template <class Loop>
int team_of(Loop loop)
{
    // Atomic because every thread of the team may call the operation at once. Outside a parallel
    // region omp_get_num_threads() is 1, so a loop run serially reports 1.
    std::atomic<int> seen{0};
    loop([&seen](kernel::vec*) {
        const int t = omp_get_num_threads();
        int was = seen.load();
        // Keeps the maximum. A failed exchange reloads `was`, so the loop ends once the stored
        // value is at least t; a plain store could overwrite a larger one.
        while (was < t && !seen.compare_exchange_weak(was, t)) {
        }
    });
    return seen.load();
}

} // namespace

TEST(GateKernels, OneAndTwoQubitGatesOfAStateTakeTheSameTeam)
{
    // A state passed between one thread and a team gate after gate is fetched anew into the
    // caches each time: every size gives one- and two-qubit gates the same team.
    const int chosen = omp_get_max_threads(), dynamic = omp_get_dynamic();
    omp_set_num_threads(4);
    omp_set_dynamic(0); // the teams asked for, whatever OMP_DYNAMIC
    assume_free_processors(4);
    int largest = 1;
    for (std::uint64_t n = 11; n <= 16; ++n) {
        std::vector<kernel::amp_t> a(size_t(1) << n);
        const std::uint64_t pair[2] = {0, 1}, quad[4] = {0, 1, 2, 3};
        const int one = team_of([&](auto op) { kernel::for_each_pair(a.data(), n, 0, 0, pair, op); });
        const int two = team_of([&](auto op) { kernel::for_each_quad(a.data(), n, 0, 1, 0, quad, op); });
        // A non-fatal check, so the settings below are restored even when a size fails; an ASSERT
        // would return before that.
        EXPECT_EQ(one, two) << n << " qubits";
        largest = std::max(largest, one);
    }
    assume_free_processors(0);
    omp_set_dynamic(dynamic);
    omp_set_num_threads(chosen);
    // Equal teams alone would also hold if everything stayed on one thread, so some size must have
    // used more. With a single processor that cannot be expected.
    if (omp_get_num_procs() >= 2) {
        EXPECT_GT(largest, 1);
    }
}
