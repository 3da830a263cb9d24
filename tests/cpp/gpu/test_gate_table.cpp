// The device functor registry against the circuit model's gate tables, and the engine's
// host arithmetic: partition plans, work-item ranges, launch geometry, the measuring
// partition.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "Core/QuantumCircuit/GateType.hpp"
#include "Core/QuantumMachine/GPU/Host/DevicePlan.hpp"
#include "Core/QuantumMachine/GPU/Host/GateFunTable.hpp"
#include "TestUtil.hpp"

using Zorvath::GateType;

// Each test feeds small hand-worked inputs to host-side functions and compares plain values,
// launching no kernel itself. The gate half goes from an integer type code to a GateFunClass, then
// to the matrix entries and qubit masks that class needs, which are written into a GateArgs reused
// between calls. The plan half divides amplitudes among devices, turns each share into work items
// and sizes a launch for them. The last part checks that a malformed gate is refused with an exact
// message. The tests share constants but no mutable state, so they can run in any order.
TEST(GateFunTable, EveryOneAndTwoQubitGateTypeHasAFunctorOfItsWidth)
{
    // Collects each type the loop finds registered, so that the registry can be compared with it
    // as a whole at the end.
    std::set<int> expected;
    for (const auto& [type, name] : Zorvath::gate_type_to_name_table()) {
        const int t = static_cast<int>(type);
        const int width = Zorvath::gate_type_qubit_count(type);
        GateFunClass c;
        const bool has = gate_fun_class_of(t, c);
        SCOPED_TRACE(name);
        // These two must be registered whatever width the model gives them, so they are tested
        // before the width rule below and their target count is not compared.
        if (type == GateType::ORACLE || type == GateType::BARRIER) {
            EXPECT_TRUE(has);
            expected.insert(t);
        } else if (Zorvath::is_non_unitary_type(type) || width < 1 || width > 2) {
            EXPECT_FALSE(has); // Measure, ECHO, IDLE, TOFFOLI, the unnamed kinds
        } else {
            ASSERT_TRUE(has);
            EXPECT_EQ(gate_fun_target_count(c), std::uint64_t(width)) << gate_fun_class_name(c);
            expected.insert(t);
        }
    }
    // Raw integers reach codes that the name table may not list: 14 appears below as an unnamed
    // type, and -1 checks that a negative code is refused. The temporary GateFunClass lives until
    // the full expression ends, long enough for the call to write to it.
    for (int t : {0, 1, 14, 39, 40, 47, 54, 56, 57, 58, 59, -1})
        EXPECT_FALSE(gate_fun_class_of(t, *std::make_unique<GateFunClass>())) << t;

    // The registry is built from exactly these types, each once.
    const std::vector<int>& order = gate_registry_order();
    // A set drops duplicates, so the comparison on the next line cannot notice a type listed
    // twice; the size check does.
    EXPECT_EQ(order.size(), 37u);
    EXPECT_EQ(std::set<int>(order.begin(), order.end()), expected);
}

TEST(GateFunTable, DedicatedClassesOfTheFixedAndDiagonalGates)
{
    const std::vector<std::pair<GateType, const char*>> cases = {
        {GateType::X, "XFun"},          {GateType::Y, "YFun"},        {GateType::Z, "ZFun"},
        {GateType::S, "SFun"},          {GateType::H, "HFun"},        {GateType::T, "U1Fun"},
        {GateType::U1, "U1Fun"},        {GateType::P, "PFun"},        {GateType::RZ, "RZFun"},
        {GateType::Z1, "RZFun"},        {GateType::U3, "SingleGateFun"}, {GateType::I, "SingleGateFun"},
        {GateType::CNOT, "CNOTFun"},    {GateType::CZ, "CZFun"},      {GateType::CP, "CPFun"},
        {GateType::CU, "CUFun"},        {GateType::SWAP, "SWAPFun"},  {GateType::ISWAP, "ISWAPFun"},
        {GateType::SQISWAP, "ISWAPThetaFun"}, {GateType::RXX, "DoubleGateFun"}, {GateType::ORACLE, "ORACLEFun"},
    };
    for (const auto& [type, name] : cases) {
        GateFunClass c;
        ASSERT_TRUE(gate_fun_class_of(static_cast<int>(type), c));
        EXPECT_STREQ(gate_fun_class_name(c), name);
    }
    EXPECT_FALSE(gate_type_launches_kernel(static_cast<int>(GateType::I)));
    EXPECT_FALSE(gate_type_launches_kernel(static_cast<int>(GateType::BARRIER)));
    EXPECT_TRUE(gate_type_launches_kernel(static_cast<int>(GateType::X)));
}

TEST(GateFunTable, FixedGatesUploadNoMatrixAndOthersOnlyWhatTheyRead)
{
    zv_gpu::GateArgs g;
    // Sixteen entries are enough for a two-qubit gate, so an empty result means the class reads no
    // matrix, not that none was supplied.
    const std::vector<std::complex<double>> m(16, {1.0, 2.0});
    for (GateFunClass c : {GateFunClass::X, GateFunClass::Y, GateFunClass::Z, GateFunClass::S, GateFunClass::H,
                           GateFunClass::CNOT, GateFunClass::CZ, GateFunClass::SWAP}) {
        EXPECT_TRUE(prepare_matrix(c, m, true, g).empty()) << gate_fun_class_name(c);
        EXPECT_TRUE(g.dagger);
    }
    // A short matrix is padded, never read past its end.
    g.qubit_count = 2;
    // The size follows from qubit_count, which must therefore be set first: two qubits give a 4 x
    // 4 matrix, so one supplied entry grows to 16.
    EXPECT_EQ(prepare_matrix(GateFunClass::ORACLE, {{1, 0}}, true, g).size(), 16u);
}

TEST(GateFunTable, QubitBindingMasksAndUploads)
{
    zv_gpu::GateArgs g;
    // The last k qubits are targets and those before them are controls. With k = 1, {1, 2, 0} has
    // target 0 and controls 1 and 2, giving the mask 2 + 4 = 0b110.
    EXPECT_EQ(bind_qubits(GateFunClass::X, {1, 2, 0}, 1, g), (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(g.control_mask, 0b110u);
    EXPECT_EQ(g.target_bit, 0b1u);
    // With k = 2 only qubit 4 enters the control mask. CNOT's own qubits 3 and 1 keep their order
    // and become the first and second target bits. The mask from the previous call is replaced,
    // not added to.
    EXPECT_EQ(bind_qubits(GateFunClass::CNOT, {4, 3, 1}, 2, g), (std::vector<std::uint64_t>{3, 1}));
    EXPECT_EQ(g.control_mask, 0b10000u);
    EXPECT_EQ(g.target_bit, 0b1000u);
    EXPECT_EQ(g.second_target_bit, 0b10u);
    EXPECT_EQ(g.qubit_count, 2);
    // Dense gates upload their targets in ascending order.
    EXPECT_EQ(bind_qubits(GateFunClass::ORACLE, {5, 0, 3}, 3, g), (std::vector<std::uint64_t>{0, 3, 5}));
    // Targets come first here and controls second, unlike the single list of bind_qubits. Controls
    // 1 and 7 give 2 + 128 = 0b10000010.
    EXPECT_EQ(bind_controlled_oracle({6, 2}, {1, 7}, g), (std::vector<std::uint64_t>{2, 6}));
    EXPECT_EQ(g.control_mask, 0b10000010u);
    EXPECT_EQ(g.qubit_count, 2);
}

namespace {
constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::uint64_t kReserve = 300 * MiB;
} // namespace

TEST(DevicePlan, OneGpuWithAmpleMemoryHoldsEverything)
{
    const auto plan = plan_partitions({{0, 8000 * MiB, 8192 * MiB}, {1, 8000 * MiB, 8192 * MiB}}, 1u << 20, kReserve);
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].device, 0);
    EXPECT_EQ(plan[0].offset, 0u);
    EXPECT_EQ(plan[0].count, 1u << 20);
}

TEST(DevicePlan, ALargeStateFillsTheFirstGpuUpToItsReserve)
{
    // An amplitude takes 16 bytes, so 160007 bytes beyond the reserve hold 10000 and the odd 7
    // bytes are lost. Device 0 has nothing beyond its reserve and device 3 is one byte short of an
    // amplitude.
    const std::uint64_t free0 = kReserve + 160 * 1000 + 7; // room for 10000 amplitudes
    const auto plan = plan_partitions(
        {{0, kReserve, 1}, {2, free0, 1}, {3, kReserve + 15, 1}, {5, 1000 * MiB, 1}}, 25000, kReserve);
    ASSERT_EQ(plan.size(), 2u); // devices without room for one amplitude are skipped
    EXPECT_EQ(plan[0].device, 2);
    EXPECT_EQ(plan[0].count, 10000u);
    EXPECT_EQ(plan[1].device, 5);
    EXPECT_EQ(plan[1].offset, 10000u);
    EXPECT_EQ(plan[1].count, 15000u);
}

TEST(DevicePlan, TooLittleMemoryGivesNoPlan)
{
    // Each device has room for 1600 / 16 = 100 amplitudes. With 201 requested the result is empty,
    // not a partial plan, while 200 fits exactly.
    EXPECT_TRUE(plan_partitions({{0, kReserve + 1600, 1}, {1, kReserve + 1600, 1}}, 201, kReserve).empty());
    EXPECT_EQ(plan_partitions({{0, kReserve + 1600, 1}, {1, kReserve + 1600, 1}}, 200, kReserve).size(), 2u);
    EXPECT_TRUE(plan_partitions({}, 1, kReserve).empty());
    EXPECT_TRUE(plan_partitions({{0, 8000 * MiB, 1}}, 0, kReserve).empty());
}

// Whatever the partition sizes, every work item of a gate is run by exactly one device.
TEST(DevicePlan, WorkRangesOfConsecutivePartitionsCoverEveryItemOnce)
{
    std::mt19937_64 rng(3);
    for (int trial = 0; trial < 200; ++trial) {
        const std::uint64_t n = 4 + rng() % 7;
        const std::uint64_t k = rng() % 6;
        if (k > n)
            continue;
        const std::uint64_t total = std::uint64_t(1) << n;
        // Three random cuts between the two ends make four partitions. Equal cuts give empty ones,
        // which the ranges must cope with too.
        std::vector<std::uint64_t> cuts = {0, total};
        for (int c = 0; c < 3; ++c)
            cuts.push_back(rng() % total);
        std::sort(cuts.begin(), cuts.end());
        // The first item not yet covered. Requiring each non-empty range to start here rules out
        // both gaps and overlaps.
        std::uint64_t next = 0;
        for (std::size_t d = 0; d + 1 < cuts.size(); ++d) {
            // A gate on k targets has 2^(n-k) items, so n = 4 and k = 2 share 4 items among 16
            // amplitudes. A small partition may get none, and its first is then not checked.
            const WorkRange r = work_range(cuts[d], cuts[d + 1] - cuts[d], k);
            if (r.span == 0)
                continue;
            EXPECT_EQ(r.first, next);
            next = r.first + r.span;
        }
        EXPECT_EQ(next, total >> k) << "n=" << n << " k=" << k;
    }
}

TEST(DevicePlan, LaunchGeometry)
{
    // Columns are items, block and grid. The grid is items / block rounded up: 33 items in blocks
    // of 2 need 17 blocks, and rounding down would leave the last item out.
    const std::vector<std::array<std::uint64_t, 3>> cases = {
        {1, 1, 1}, {31, 1, 31}, {33, 2, 17}, {1024, 32, 32}, {1025, 1024, 2}, {std::uint64_t(1) << 30, 1024, 1 << 20}};
    for (const auto& [items, block, grid] : cases) {
        const LaunchGeometry g = launch_geometry(items);
        EXPECT_EQ(g.block, block) << items;
        EXPECT_EQ(g.grid, grid) << items;
        EXPECT_GE(g.block * g.grid, items);
    }
}

TEST(DevicePlan, MeasurementRunsOnTheFirstPartitionReachingTheQubit)
{
    EXPECT_EQ(measure_partition({16}, 3), 0);
    // The results follow the running totals 5, 8 and 16 against 2^q. Qubit 2 needs 4 and stops at
    // the first partition, qubit 3 needs 8 and stops at the second, and qubit 5 needs 32, which
    // none reaches, hence -1.
    EXPECT_EQ(measure_partition({5, 3, 8}, 2), 0);
    EXPECT_EQ(measure_partition({5, 3, 8}, 3), 1);
    EXPECT_EQ(measure_partition({5, 3, 8}, 4), 2);
    EXPECT_EQ(measure_partition({5, 3, 8}, 5), -1);
}

namespace {
struct CheckCase {
    const char* name;
    int type;
    std::size_t entries;
    std::vector<std::uint64_t> qubits;
    std::uint64_t k;
    const char* error; // nullptr: accepted
    // Compared only when error is null; in refused rows the value is just a filler.
    GateFunClass cls;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CheckCase; it prints the row's name as the parameter.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }
// Valid qubits are 0 to 5, so the 6 and 9 in the rows below are out of range.
const std::uint64_t kN = 6;
// Extra qubits before the last k turn type 38 from ORACLE into CORACLE. Five targets with 1024 =
// 32 x 32 entries are accepted; six targets are refused even with 4 entries, and 1025 entries are
// refused even for one target.
const std::vector<CheckCase> kChecks = {
    {"x", 5, 4, {0}, 1, nullptr, GateFunClass::X},
    {"controlled_u3", 22, 4, {5, 1, 0}, 1, nullptr, GateFunClass::SingleGate},
    {"cnot_with_control", 26, 16, {2, 0, 1}, 2, nullptr, GateFunClass::CNOT},
    {"oracle_5_targets", 38, 1024, {0, 1, 2, 3, 4}, 5, nullptr, GateFunClass::ORACLE},
    {"oracle_with_controls", 38, 4, {3, 5, 0}, 1, nullptr, GateFunClass::CORACLE},
    {"identity_on_two", 4, 4, {1, 2}, 2, nullptr, GateFunClass::SingleGate},
    {"oracle_6_targets", 38, 4096, {0, 1, 2, 3, 4, 5}, 6, "gate matrix is too large for GPUQVM",
     GateFunClass::ORACLE},
    {"oracle_6_targets_short_matrix", 38, 4, {0, 1, 2, 3, 4, 5}, 6, "gate matrix is too large for GPUQVM",
     GateFunClass::ORACLE},
    {"single_matrix_too_large", 16, 1025, {0}, 1, "gate matrix is too large for GPUQVM", GateFunClass::X},
    {"toffoli_type", 39, 64, {0, 1, 2}, 3, "gate type", GateFunClass::X},
    {"measure_type", 56, 4, {0}, 1, "gate type", GateFunClass::X},
    {"unnamed_type", 14, 4, {0}, 1, "gate type", GateFunClass::X},
    {"x_on_two_targets", 5, 4, {0, 1}, 2, "gate type", GateFunClass::X},
    {"cnot_on_one_target", 26, 16, {0, 1}, 1, "gate type", GateFunClass::X},
    {"target_outside", 5, 4, {6}, 1, "gate qubit out of range", GateFunClass::X},
    {"control_outside", 5, 4, {9, 0}, 1, "gate qubit out of range", GateFunClass::X},
};
class CheckGate : public ::testing::TestWithParam<CheckCase> {};
} // namespace

TEST_P(CheckGate, AcceptsOrRefusesBeforeAnyDeviceWork)
{
    const CheckCase& c = GetParam();
    if (c.error) {
        try {
            check_gate(c.type, c.entries, c.qubits, c.k, kN);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            // The refusals share one exception type, so only the text tells which rule rejected
            // the gate.
            EXPECT_STREQ(e.what(), c.error);
        }
    } else {
        EXPECT_EQ(check_gate(c.type, c.entries, c.qubits, c.k, kN), c.cls);
    }
}
// The row names become test names, so they must be unique and contain only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, CheckGate, ::testing::ValuesIn(kChecks),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CheckGate, ControlledOracleForm)
{
    // Three targets need (2^3)^2 = 64 entries; the two controls do not add to the matrix size.
    EXPECT_NO_THROW(check_controlled_oracle(38, 64, {0, 2, 4}, {1, 5}, kN));
    EXPECT_THROW_MSG(check_controlled_oracle(37, 16, {0, 2}, {1}, kN), std::runtime_error, "gate type");
    EXPECT_THROW_MSG(check_controlled_oracle(38, 16, {0, 2}, {6}, kN), std::runtime_error, "gate qubit out of range");
    EXPECT_THROW_MSG(check_controlled_oracle(38, 4096, {0, 1, 2, 3, 4, 5}, {}, 7), std::runtime_error,
                     "gate matrix is too large for GPUQVM");
}
