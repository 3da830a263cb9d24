// QResult: register keys, outcome strings, probability tables from counts and from the
// final state, and their refusals.
#include "Core/Platform/MemoryCheck.hpp"
#include "Core/QuantumMachine/QResult.hpp"
#include "TestUtil.hpp"

#include <cmath>

using namespace Zorvath;
using cd = std::complex<double>;

namespace {

struct KeyCase {
    std::map<size_t, bool> bits;
    std::string key;
};

class RegisterKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(RegisterKey, HighestBitFirstOneCharacterPerPresentBit)
{
    QResult r;
    for (const auto& kv : GetParam().bits)
        r.set_cbit(kv.first, kv.second);
    r.record_shot();
    r.record_shot();
    EXPECT_EQ(r.shots, 2u);
    ASSERT_EQ(r.outcome_counts.size(), 1u);
    EXPECT_EQ(r.outcome_counts.begin()->first, GetParam().key);
    EXPECT_EQ(r.outcome_counts.begin()->second, 2u);
}

INSTANTIATE_TEST_SUITE_P(Keys, RegisterKey,
                         ::testing::Values(KeyCase{{{0, true}, {1, false}, {2, true}}, "101"},
                                           KeyCase{{{0, true}, {5, false}}, "01"},
                                           KeyCase{{{3, true}, {0, false}, {1, false}}, "100"},
                                           KeyCase{{}, ""}));

TEST(QResult, OutcomeToBits)
{
    EXPECT_EQ(QResult::outcome_to_bits(5, 3), "101");
    EXPECT_EQ(QResult::outcome_to_bits(5, 2), "01");
    EXPECT_EQ(QResult::outcome_to_bits(1, 4), "0001");
    EXPECT_EQ(QResult::outcome_to_bits(7, 0), "");
    EXPECT_EQ(QResult::outcome_to_bits(1, 66), std::string(65, '0') + "1");
}

TEST(QResult, ProbListFromCountsIgnoresQubits)
{
    QResult r;
    r.final_state = {1.0, 0.0};
    for (int i = 0; i < 3; ++i) {
        r.set_cbit(0, true);
        r.set_cbit(1, false);
        r.record_shot();
    }
    r.set_cbit(0, false);
    r.set_cbit(1, true);
    r.record_shot();
    const std::vector<double> expect{0, 0.75, 0.25, 0};
    EXPECT_EQ(r.get_prob_list({}), expect);
    EXPECT_EQ(r.get_prob_list({0, 1, 2, 7}), expect);
}

TEST(QResult, ProbListSizedByLongestKey)
{
    // Shots that wrote different sets of bits: the table covers the longest key, whatever
    // the map's iteration order, and no count is lost.
    QResult r;
    r.set_cbit(0, true);
    r.record_shot(); // "1"
    r.set_cbit(4, true);
    r.set_cbit(2, false);
    r.record_shot(); // "101"
    r.classical_register.clear();
    r.set_cbit(0, true);
    r.record_shot(); // "1" again
    const std::vector<double> table = r.get_prob_list({});
    ASSERT_EQ(table.size(), 8u);
    EXPECT_DOUBLE_EQ(table[1], 2.0 / 3.0);
    EXPECT_DOUBLE_EQ(table[5], 1.0 / 3.0);
    double total = 0;
    for (double p : table)
        total += p;
    EXPECT_DOUBLE_EQ(total, 1.0);
}

TEST(QResult, ProbListRefusesTableBeyondMemory)
{
    QResult r;
    for (size_t c = 0; c < 70; ++c)
        r.set_cbit(c, c % 3 == 0);
    r.record_shot();
    EXPECT_THROW_PREFIX(r.get_prob_list({}), MemoryLimitError,
                        "get_prob_list: a table of 2^70 outcomes needs more than 18446744073709551615 bytes of "
                        "memory, but only ");
    QResult s;
    s.set_cbit(0, true);
    for (size_t c = 1; c < 45; ++c)
        s.set_cbit(c, false);
    s.record_shot();
    EXPECT_THROW_PREFIX(s.get_prob_list({}), MemoryLimitError,
                        "get_prob_list: a table of 2^45 outcomes needs 281474976710656 bytes (262144.0 GiB) of "
                        "memory, but only ");
}

TEST(QResult, ProbListFromStateOrdersBitsByList)
{
    QResult r;
    const double h = 1 / std::sqrt(2.0);
    r.final_state = {h, 0, 0, h}; // (|00> + |11>)/sqrt2
    EXPECT_EQ(r.get_prob_list({}).size(), 4u);
    for (auto [list, expect] : std::vector<std::pair<std::vector<size_t>, std::vector<double>>>{
             {{}, {0.5, 0, 0, 0.5}}, {{1}, {0.5, 0.5}}, {{1, 0}, {0.5, 0, 0, 0.5}}, {{0, 0}, {0.5, 0, 0, 0.5}}}) {
        const auto got = r.get_prob_list(list);
        ASSERT_EQ(got.size(), expect.size());
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_NEAR(got[i], expect[i], 1e-15) << i;
    }
    // |q2 q1 q0> = |110> with amplitude a, |001> with b: list [2, 0] puts q2 at bit 0.
    r.final_state.assign(8, 0.0);
    r.final_state[6] = cd(0, 0.6);
    r.final_state[1] = 0.8;
    const auto got = r.get_prob_list({2, 0});
    EXPECT_NEAR(got[1], 0.36, 1e-15); // q2=1, q0=0
    EXPECT_NEAR(got[2], 0.64, 1e-15); // q2=0, q0=1
    EXPECT_NEAR(got[0] + got[3], 0.0, 1e-15);
}

TEST(QResult, ProbListStateErrors)
{
    QResult r;
    r.final_state.assign(8, 0.0);
    r.final_state[0] = 1.0;
    EXPECT_THROW_MSG(r.get_prob_list({3}), std::runtime_error, "qubits_list arg error.");
    EXPECT_THROW_MSG(r.get_prob_list({0, 64}), std::runtime_error, "qubits_list arg error.");
    EXPECT_EQ(r.get_prob_list({2}), (std::vector<double>{1.0, 0.0}));
    // No run yet: the state has no qubits, so every listed qubit is refused as after a
    // run; the empty list gives an empty table.
    QResult fresh;
    for (const std::vector<size_t>& list : std::vector<std::vector<size_t>>{{0}, {0, 5}, {64}})
        EXPECT_THROW_MSG(fresh.get_prob_list(list), std::runtime_error, "qubits_list arg error.");
    EXPECT_TRUE(fresh.get_prob_list({}).empty());
}

// Marginal probabilities of `unit` over `list` (bit j of the index is list[j]), summed
// entry by entry from the definition.
std::vector<double> marginal(const std::vector<cd>& unit, const std::vector<size_t>& list)
{
    std::vector<double> p(size_t(1) << list.size(), 0.0);
    for (size_t i = 0; i < unit.size(); ++i) {
        size_t k = 0;
        for (size_t j = 0; j < list.size(); ++j)
            k |= ((i >> list[j]) & 1u) << j;
        p[k] += std::norm(unit[i]);
    }
    return p;
}

// Sampling weights of a state scaled far beyond the range of squares: proportional to the
// probabilities of the unit state, for every kind of qubit list; in the usual range they
// are the probability table itself, bit for bit.
TEST(QResult, SamplingWeightsOfScaledStatesAreProportionalToTheUnitState)
{
    const std::vector<cd> unit{cd(0.1, 0.2), cd(0.3, -0.1), cd(0.0, 0.4), cd(0.2, 0.2),
                               cd(-0.5, 0.1), cd(0.1, 0.0), cd(0.3, 0.3), cd(0.0, -0.3)};
    double norm2 = 0;
    for (const cd& a : unit)
        norm2 += std::norm(a);
    const std::vector<std::vector<size_t>> lists{{}, {0, 1, 2}, {1}, {2, 0}, {0, 0}};
    for (double scale : {1.0, 1e160, 1e-170, 1e300, 1e-305}) {
        QResult r;
        for (const cd& a : unit)
            r.final_state.push_back(a * scale / std::sqrt(norm2));
        for (const auto& list : lists) {
            SCOPED_TRACE(std::to_string(scale) + ", list of " + std::to_string(list.size()));
            const std::vector<double> w = r.sampling_weights(list);
            if (scale == 1.0)
                EXPECT_EQ(w, r.get_prob_list(list));
            double total = 0;
            for (double x : w)
                total += x;
            ASSERT_TRUE(std::isfinite(total) && total > 0) << total;
            const std::vector<double> want = marginal(unit, list.empty() ? std::vector<size_t>{0, 1, 2} : list);
            ASSERT_EQ(w.size(), want.size());
            for (size_t k = 0; k < w.size(); ++k)
                EXPECT_NEAR(w[k] / total, want[k] / norm2, 1e-14) << k;
        }
    }
}

// A final state holding NaN or infinity has neither probabilities nor sampling weights,
// whatever the list; squares that merely overflow are not refused by the table.
TEST(QResult, NonFiniteStatesHaveNoProbabilities)
{
    const double nan = std::nan(""), inf = HUGE_VAL;
    for (cd bad : {cd(nan, 0), cd(0, inf), cd(-inf, nan)})
        for (const std::vector<size_t>& list : std::vector<std::vector<size_t>>{{}, {1}, {1, 0}}) {
            QResult r;
            r.final_state = {0.6, bad, 0.0, 0.8};
            EXPECT_THROW_MSG(r.get_prob_list(list), std::runtime_error,
                             "get_prob_list: the state holds non-finite amplitudes (NaN or infinity)");
            EXPECT_THROW_MSG(r.sampling_weights(list), std::runtime_error,
                             "sample_measurements: the state holds non-finite amplitudes (NaN or infinity)");
        }
    QResult big;
    big.final_state = {1e200, 0.0, 0.0, 1e200};
    EXPECT_NO_THROW(big.get_prob_list({}));
}

TEST(QResult, ClearKeepsFinalState)
{
    QResult r;
    r.final_state = {0.0, 1.0};
    r.qubit_order = {0};
    r.set_cbit(0, true);
    r.record_shot();
    r.clear();
    EXPECT_EQ(r.shots, 0u);
    EXPECT_TRUE(r.classical_register.empty());
    EXPECT_TRUE(r.outcome_counts.empty());
    EXPECT_EQ(r.get_prob_list({}), (std::vector<double>{0.0, 1.0}));
    EXPECT_EQ(r.qubit_order, std::vector<size_t>{0});
}

} // namespace

namespace {

// Bulk recording of sampled counts equals writing each outcome's bits and recording its
// shots one outcome at a time: keys, counts, shot total and the register left behind, with
// register bits already present, repeated classical bits and bits past 63.
struct BulkCase {
    std::map<size_t, bool> before;
    std::vector<size_t> cbits;
    std::vector<size_t> counts;
};

class RecordOutcomeCounts : public ::testing::TestWithParam<BulkCase> {};

TEST_P(RecordOutcomeCounts, SameAsOneOutcomeAtATime)
{
    const BulkCase& c = GetParam();
    QResult bulk, each;
    for (const auto& kv : c.before) {
        bulk.set_cbit(kv.first, kv.second);
        each.set_cbit(kv.first, kv.second);
    }
    bulk.record_outcome_counts(c.counts, c.cbits);
    for (size_t outcome = 0; outcome < c.counts.size(); ++outcome) {
        if (c.counts[outcome] == 0)
            continue;
        for (size_t i = 0; i < c.cbits.size(); ++i)
            each.set_cbit(c.cbits[i], i < 64 && ((std::uint64_t(outcome) >> i) & 1u) != 0);
        each.record_shots(c.counts[outcome]);
    }
    EXPECT_EQ(bulk.shots, each.shots);
    EXPECT_EQ(bulk.outcome_counts, each.outcome_counts);
    EXPECT_EQ(bulk.classical_register, each.classical_register);
}

std::vector<size_t> spread_counts(size_t outcomes)
{
    std::vector<size_t> counts(outcomes, 0);
    for (size_t i = 0; i < outcomes; ++i)
        counts[i] = (i * 7 + 3) % 5 == 0 ? 0 : (i * 13) % 4;
    return counts;
}

INSTANTIATE_TEST_SUITE_P(
    QResult, RecordOutcomeCounts,
    ::testing::Values(BulkCase{{}, {0, 1, 2}, spread_counts(8)},
                      BulkCase{{{5, true}, {1, false}}, {2, 0, 7}, spread_counts(8)},
                      BulkCase{{}, {3, 3, 1}, spread_counts(8)}, // cbit 3 takes bit 1
                      BulkCase{{{9, true}}, {4, 0, 2, 1}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 6}},
                      BulkCase{{{2, true}}, {0, 1}, {0, 0, 0, 0}}, // nothing recorded, register as it was
                      BulkCase{{}, [] {
                                   std::vector<size_t> bits(66);
                                   for (size_t i = 0; i < bits.size(); ++i)
                                       bits[i] = i;
                                   return bits;
                               }(),
                               spread_counts(16)}),
    [](const ::testing::TestParamInfo<BulkCase>& info) { return "case" + std::to_string(info.index); });

} // namespace
