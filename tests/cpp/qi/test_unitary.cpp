// Unitary of a circuit against dense textbook references, and CPUQVM<double>::evolve.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <thread>

#include <Eigen/Dense>
#include <omp.h>

#include "Core/QuantumMachine/CPUQVM/CPUQVM.hpp"
#include "Core/Platform/KernelThreads.hpp"
#include "Core/Platform/LibraryThreads.hpp"
#include "QuantumInformation/Unitary.hpp"
#include "TestUtil.hpp"
#include "qi/CircuitReference.hpp"

using namespace Zorvath;
using namespace Zorvath::QuantumInformation;
using namespace zv_qi_ref;

namespace {

std::size_t stored_count(const Matrix<cd>& m)
{
    std::size_t n = 0;
    for (const auto& row : m.data())
        n += row.second.size();
    return n;
}

struct UnitaryCase {
    std::string name;
    std::function<RefCircuit()> make;
};

std::ostream& operator<<(std::ostream& os, const UnitaryCase& c) { return os << c.name; }

RefCircuit random_case(size_t n, std::uint64_t seed)
{
    std::mt19937_64 rng(seed);
    return make_ref_circuit(random_gates(n, 8 * n, rng), n);
}

class UnitaryTable : public testing::TestWithParam<UnitaryCase> {};

} // namespace

TEST_P(UnitaryTable, EqualsDenseProductAndIsUnitary)
{
    const RefCircuit ref = GetParam().make();
    const Unitary u(ref.circuit);
    const auto dim = std::uint64_t(1) << ref.n;
    ASSERT_EQ(u.row_total(), dim);
    ASSERT_EQ(u.col_total(), dim);
    EXPECT_EQ(u.matrix_type(), MatrixType::SQUARE);
    EXPECT_EQ(stored_count(u), dim * dim); // zeros stored too
    const Eigen::MatrixXcd dense = u.to_dense();
    EXPECT_LT((dense - ref.unitary).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT((dense.adjoint() * dense - Eigen::MatrixXcd::Identity(dense.rows(), dense.cols())).cwiseAbs().maxCoeff(),
              1e-12);
}

INSTANTIATE_TEST_SUITE_P(
    Circuits, UnitaryTable,
    testing::Values(UnitaryCase{"H_q0", [] { return make_ref_circuit({ref_h(0)}, 1); }},
                    // qubit 0 untouched but counted: n = highest index + 1
                    UnitaryCase{"X_q1", [] { return make_ref_circuit({ref_x(1)}, 2); }},
                    UnitaryCase{"RY_q2", [] { return make_ref_circuit({ref_ry(2, 0.7)}, 3); }},
                    UnitaryCase{"T_q3", [] { return make_ref_circuit({ref_t(3)}, 4); }},
                    UnitaryCase{"Y_q0_RZ_q1", [] { return make_ref_circuit({ref_y(0), ref_rz(1, -1.1)}, 2); }},
                    UnitaryCase{"CNOT_0_1", [] { return make_ref_circuit({ref_cnot(0, 1)}, 2); }},
                    UnitaryCase{"CNOT_1_0", [] { return make_ref_circuit({ref_cnot(1, 0)}, 2); }},
                    UnitaryCase{"CNOT_2_0", [] { return make_ref_circuit({ref_cnot(2, 0)}, 3); }},
                    UnitaryCase{"CZ_SWAP", [] { return make_ref_circuit({ref_cz(0, 2), ref_swap(2, 1)}, 3); }},
                    UnitaryCase{"random3", [] { return random_case(3, 11); }},
                    UnitaryCase{"random4", [] { return random_case(4, 12); }},
                    UnitaryCase{"random5", [] { return random_case(5, 13); }}),
    [](const testing::TestParamInfo<UnitaryCase>& info) { return info.param.name; });

TEST(Unitary, KnownEntriesOfXAndCnot)
{
    QCircuit x1;
    x1 << X(1);
    const Unitary ux(x1);
    for (auto [r, c] : {std::pair{2, 0}, {3, 1}, {0, 2}, {1, 3}})
        EXPECT_EQ(ux.at(r, c), cd(1.0)) << r << "," << c;
    QCircuit cx;
    cx << CNOT(0, 1);
    const Unitary ucx(cx);
    EXPECT_EQ(ucx.at(3, 1), cd(1.0)); // |q1 q0> = 01 -> 11
    EXPECT_EQ(ucx.at(1, 3), cd(1.0));
    EXPECT_EQ(ucx.at(1, 1), cd(0.0));
}

TEST(Unitary, EmptyCircuitIsOneByOneAndStateInterface)
{
    const Unitary u{QCircuit()};
    EXPECT_EQ(u.row_total(), 1u);
    EXPECT_EQ(u.col_total(), 1u);
    EXPECT_EQ(u.at(0, 0), cd(1.0));
    EXPECT_TRUE(u.qubits().empty());

    QCircuit c;
    c << H(1);
    const Unitary h(c, State::Q2Q1Q0);
    const State& s = h;
    EXPECT_EQ(s.get_type(), 2);
    const Matrix<cd> rho = s.get_density_matrix();
    EXPECT_EQ(rho.row_total(), 0u);
    EXPECT_EQ(rho.col_total(), 0u);
    EXPECT_EQ(rho.matrix_type(), MatrixType::GENERAL);
    EXPECT_TRUE(s.get_matrix() == h);
    EXPECT_EQ(stored_count(s.get_matrix()), 16u);
}

TEST(Unitary, IdenticalFromRunToRun)
{
    const RefCircuit ref = random_case(5, 99);
    const Unitary first(ref.circuit);
    for (int run = 0; run < 3; ++run) {
        const Unitary again(ref.circuit);
        EXPECT_EQ(again.to_dense(), first.to_dense()) << "run " << run; // bit for bit
    }
}

TEST(Unitary, TaskCount)
{
    using unitary_detail::task_count;
    EXPECT_EQ(task_count(0, 8), 1u); // platform reports nothing: one task does every column
    EXPECT_EQ(task_count(1, 8), 1u);
    EXPECT_EQ(task_count(64, 2), 2u); // never more tasks than columns
    EXPECT_EQ(task_count(8, 1024), 8u);
    EXPECT_EQ(task_count(3, 4), 3u);
}

namespace {

double process_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// A brickwork of RX layers and CNOTs on n qubits.
QCircuit brickwork(int n, int layers)
{
    QCircuit c;
    for (int layer = 0; layer < layers; ++layer) {
        for (int q = 0; q < n; ++q)
            c << RX(size_t(q), 0.1 * (q + layer));
        for (int q = layer % 2; q + 1 < n; q += 2)
            c << CNOT(size_t(q), size_t(q + 1));
    }
    return c;
}

} // namespace

TEST(Unitary, TheTasksTimeIsTheLibrarys)
{
    // The tasks' threads work for the library: their processor time is its own, not load
    // that would leave the next team smaller. From states of a team's size on (9 qubits:
    // batches of 2^14 amplitudes on up to 32 tasks) they are in the record of its threads, and
    // the processors are read as the calls go (a reading long after the tasks ended would no
    // longer find them); a 6-qubit circuit's tasks (states of 2^11 at most) add their time as
    // they end.
    if (std::thread::hardware_concurrency() > 32)
        GTEST_SKIP() << "more than 32 tasks: the 9-qubit batches are smaller";
    for (const int n : {6, 9}) {
        SCOPED_TRACE(n);
        const QCircuit c = brickwork(n, 40);
        const LibraryThreadsReading before = read_library_threads();
        if (!before.valid)
            GTEST_SKIP() << "no per-thread processor times on this system";
        const std::uint64_t readings = system_readings();
        const auto wall = std::chrono::steady_clock::now();
        const double start = process_seconds();
        int runs = 0;
        while (runs < 3 || std::chrono::steady_clock::now() - wall < std::chrono::milliseconds(250)) {
            (void)Unitary(c);
            ++runs;
        }
        const double spent = process_seconds() - start;
        const std::uint64_t taken = system_readings() - readings;
        const LibraryTime t = library_time_between(before, read_library_threads());
        EXPECT_GE(t.run, 0.8e9 * spent) << "of " << spent << " s of the process";
        if (n == 9)
            EXPECT_GE(taken, 2u) << runs << " runs";
    }
}

TEST(Unitary, ShortTasksThatAskForTeamsCountOnce)
{
    // Two OpenMP threads for each task: a short task's loops of 4,096 items or more (the
    // sweeps of three-qubit gates on 7 + 3 qubits) note calls and register it, and its time
    // is then counted once, not also in the short tasks' total.
    const int count = omp_get_max_threads();
    omp_set_num_threads(2 * int(std::max(1u, std::thread::hardware_concurrency())));
    const Eigen::MatrixXcd u = Eigen::HouseholderQR<Eigen::MatrixXcd>(Eigen::MatrixXcd::Random(8, 8)).householderQ();
    QCircuit c;
    for (size_t l = 0; l < 200; ++l) {
        c << Oracle({l % 7, (l + 1) % 7, (l + 2) % 7}, u);
        c << CNOT(l % 7, (l + 1) % 7);
    }
    const LibraryThreadsReading before = read_library_threads();
    const double start = process_seconds();
    for (int run = 0; run < 5; ++run)
        (void)Unitary(c);
    const double spent = process_seconds() - start;
    const LibraryTime t = library_time_between(before, read_library_threads());
    omp_set_num_threads(count);
    if (!before.valid)
        GTEST_SKIP() << "no per-thread processor times on this system";
    EXPECT_GE(t.run, 0.8e9 * spent) << "of " << spent << " s of the process";
    EXPECT_LE(t.run, 1.2e9 * spent) << "of " << spent << " s of the process";
}

TEST(Unitary, FailingTaskRethrownAfterEveryTaskEnded)
{
    // Repeated qubits are refused by the simulator at the first column of every task.
    QGate bad = X(1);
    bad.m_targets = {1, 1};
    QCircuit c;
    c << bad;
    testing::internal::CaptureStderr();
    EXPECT_THROW_MSG(Unitary{c}, std::runtime_error, "Repeated qubit positions found.");
    const std::string log = testing::internal::GetCapturedStderr();
    // Every task fails at its first column and logs one line before it ends; all of them
    // have ended when the constructor throws. Lines are whole in any interleaving of the
    // tasks, since each is written at once.
    const std::string line = "QuantumState.cpp 38 Zorvath::QuantumState<class Zorvath::QStateCPU<double> >::process_gate "
                             "Repeated qubit positions found.\n";
    std::size_t lines = 0;
    for (std::size_t at = 0; log.compare(at, line.size(), line) == 0; at += line.size())
        ++lines;
    EXPECT_EQ(log.size(), lines * line.size()) << log; // whole lines, each the one refusal
    if (threads_bound_to_places()) {
        // Under OpenMP binding the tasks are a team of the threads available, one to a column at most.
        EXPECT_GE(lines, 1u);
        EXPECT_LE(lines, 4u);
    } else {
        EXPECT_EQ(lines, unitary_detail::task_count(std::thread::hardware_concurrency(), 4));
    }
}

TEST(Unitary, SizeThatCannotBeHeldIsRefused)
{
    QCircuit c;
    c << X(40);
    EXPECT_THROW_PREFIX(Unitary{c}, StateSizeError,
                        "Unitary : a state of 41 qubits with 2^82 stored entries needs more than "
                        "18446744073709551615 bytes of memory, but only ");
    QCircuit d;
    d << X(63);
    EXPECT_THROW(Unitary{d}, std::bad_alloc);
    // The last qubit index needs 2^64 qubits: refused, not wrapped to an empty circuit.
    QCircuit e;
    e << X(SIZE_MAX);
    EXPECT_EQ(unitary_detail::circuit_qubit_count(e), UINT64_MAX);
    EXPECT_THROW(Unitary{e}, StateSizeError);
}

// --- CPUQVM<double>::evolve ---------------------------------------------------------------

TEST(CPUQVMEvolve, RunsOnStoredStateEveryTime)
{
    std::mt19937_64 rng(5);
    const RefCircuit ref = make_ref_circuit(random_gates(3, 12, rng), 3);
    const Eigen::VectorXcd psi = zv_test::random_state(3, rng);
    CPUQVM<double> qvm;
    qvm.init_state(std::vector<cd>(psi.data(), psi.data() + psi.size()), true);
    const Eigen::VectorXcd expected = ref.unitary * psi;
    for (int run = 0; run < 2; ++run) { // the stored state is reloaded, not the last result
        const auto& out = qvm.evolve(ref.circuit);
        ASSERT_EQ(out.size(), 8u);
        for (size_t i = 0; i < 8; ++i)
            EXPECT_LT(std::abs(out[i] - expected(Eigen::Index(i))), 1e-12) << "run " << run << " index " << i;
    }
}

TEST(CPUQVMEvolve, WithoutStoredStateContinuesFromCurrentAmplitudes)
{
    CPUQVM<double> qvm;
    qvm.get_qstate().qubit_count = 2;
    qvm.get_qstate().init_state();
    QCircuit x1;
    x1 << X(1);
    EXPECT_EQ(qvm.evolve(x1), (std::vector<cd>{0, 0, 1, 0}));
    EXPECT_EQ(qvm.evolve(x1), (std::vector<cd>{1, 0, 0, 0}));
}

TEST(CPUQVMEvolve, StoredStateTooSmallForCircuit)
{
    CPUQVM<double> qvm;
    qvm.init_state({0.5, 0.5, 0.5, 0.5}, true);
    QCircuit c;
    c << X(3);
    testing::internal::CaptureStderr();
    EXPECT_THROW_MSG(qvm.evolve(c), std::runtime_error,
                     "evolve: initial state has 2 qubits but circuit uses qubit index up to 3");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(" Zorvath::CPUQVM<double>::evolve evolve: initial state has 2 qubits but circuit uses qubit "
                       "index up to 3\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(qvm.get_state(), (std::vector<cd>{0.5, 0.5, 0.5, 0.5})); // untouched
}

TEST(Unitary, CircuitWideControlsAndDaggerCountAndApply)
{
    // X on qubit 0 controlled by qubit 2: n comes from the control list too.
    QCircuit controlled;
    controlled << X(0);
    controlled.add_control({2});
    const RefCircuit ref = make_ref_circuit({ref_cnot(2, 0)}, 3);
    EXPECT_LT((Unitary(controlled).to_dense() - ref.unitary).cwiseAbs().maxCoeff(), 1e-12);

    // The inverse circuit gives the adjoint.
    std::mt19937_64 rng(21);
    RefCircuit r = make_ref_circuit(random_gates(3, 15, rng), 3);
    r.circuit.toggle_dagger();
    EXPECT_LT((Unitary(r.circuit).to_dense() - r.unitary.adjoint()).cwiseAbs().maxCoeff(), 1e-12);
}
