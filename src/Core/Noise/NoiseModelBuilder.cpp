/*
 * Checks user-given errors and files them in a noise model. The Pauli and Kraus paths validate
 * gate type, sites and numbers first, then build one QuantumError and hand it to add_error, which
 * stores it per site and finally rebuilds the index of that gate type. Readout tables skip this
 * path and go straight into their map. Since the checks come before the first change, refused
 * input leaves the model as it was.
 */
#include "Core/Noise/NoiseModelBuilder.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include "Core/Platform/MemoryCheck.hpp"
#include "Core/QuantumMachine/CPUQVM/QStateCPU.hpp"

namespace Zorvath {
namespace {

// Absolute slack for probability sums, since decimal fractions such as 0.1 are not exact in a
// double and a correct table may miss 1 by a rounding error.
constexpr double kTolerance = 1e-9;

[[noreturn]] void refuse(const std::string& message) { throw std::invalid_argument("NoiseModel: " + message); }

std::string num(double x)
{
    std::ostringstream ss;
    ss << x;
    return ss.str();
}

// Number of qubits an error on this gate type covers (1 or 2); refuses other types.
size_t gate_qubits(GateType gate)
{
    if (is_single_qubit_gate_type(gate))
        return 1;
    if (gate_type_qubit_count(gate) == 2 && !is_non_unitary_type(gate))
        return 2;
    // refuse never returns, so no value is needed after it.
    refuse("errors attach to one- and two-qubit gates only, not " + gate_type_name(gate));
}

void check_sites(GateType gate, size_t k, const NoiseSites& sites)
{
    for (const auto& site : sites) {
        if (site.size() != k)
            refuse("gate " + gate_type_name(gate) + (k == 1 ? " takes single qubits" : " takes qubit pairs"));
        if (k == 2 && site[0] == site[1])
            refuse("a qubit pair needs two different qubits");
    }
}

template <class Entry>
bool is_any(const Entry& e);
template <>
bool is_any(const SingleQubitErrorEntry& e) { return e.qubit == -1; }
template <>
bool is_any(const TwoQubitErrorEntry& e) { return e.qubit0 == -1 && e.qubit1 == -1; }

// An empty site matches only the entry for every qubit, and a particular site never matches that
// entry. This differs from the lookup while rewriting, where -1 fits any qubit; here the two must
// stay separate entries.
bool same_site(const SingleQubitErrorEntry& e, const std::vector<size_t>& site)
{
    return site.empty() ? e.qubit == -1 : e.qubit == int(site[0]);
}

bool same_site(const TwoQubitErrorEntry& e, const std::vector<size_t>& site)
{
    if (site.empty())
        return is_any(e);
    const int a = int(site[0]), b = int(site[1]);
    return (e.qubit0 == a && e.qubit1 == b) || (e.qubit0 == b && e.qubit1 == a);
}

// The unnamed pointer only selects the overload for the entry type; it is passed as null and never
// read.
SingleQubitErrorEntry make_entry(const SingleQubitErrorEntry*, int type, const std::vector<size_t>& site)
{
    return {{}, site.empty() ? -1 : int(site[0]), type};
}

TwoQubitErrorEntry make_entry(const TwoQubitErrorEntry*, int type, const std::vector<size_t>& site)
{
    return {{}, site.empty() ? -1 : int(site[0]), site.empty() ? -1 : int(site[1]), type};
}

// Appends `error` to the entry of (type, site), creating it when absent: entries for
// particular qubits stand before the entry for every qubit, which the lookup meets first.
template <class Entry>
void add_to_entries(std::vector<Entry>& entries, int type, const std::vector<size_t>& site, const QuantumError& error)
{
    // Entries with an empty error list are skipped: they are the fillers of refresh_index, which
    // drops them before the lookup can meet them ahead of the new entry.
    for (Entry& e : entries)
        if (e.gate_type == type && !e.errors.empty() && same_site(e, site)) {
            e.errors.push_back(error);
            return;
        }
    Entry fresh = make_entry(static_cast<const Entry*>(nullptr), type, site);
    fresh.errors.push_back(error);
    // An entry for every qubit goes to the end, one for a particular site just before the entry
    // for every qubit of its type, if there is one. With [any] stored, adding qubit 2 gives [2,
    // any]; the reverse order would hide the error of qubit 2.
    auto pos = entries.end();
    if (!site.empty())
        pos = std::find_if(entries.begin(), entries.end(),
                           [&](const Entry& e) { return e.gate_type == type && is_any(e); });
    entries.insert(pos, std::move(fresh));
}

// Rebuilds the index of `type` from its entries. For two-qubit types without an entry for
// every pair, pairs of indexed qubits that have no entry get an empty one, since the index
// marks every such pair.
void refresh_index(NoiseModel& model, int type, size_t k)
{
    if (k == 1) {
        std::set<size_t> qubits;
        bool any = false;
        for (const auto& e : model.single_qubit_errors)
            if (e.gate_type == type) {
                any |= e.qubit == -1;
                qubits.insert(size_t(e.qubit));
            }
        // An entry for every qubit makes the list empty, which the index reads as no restriction.
        // That also discards the converted -1 that the loop put into the set.
        model.single_qubit_gate_index[type] = any ? std::vector<size_t>{} : std::vector<size_t>(qubits.begin(), qubits.end());
        return;
    }
    auto& entries = model.two_qubit_errors;
    // Old fillers go first, as they could hide real entries. Pairs (0, 1) and (1, 2) leave a
    // filler for (0, 2); if an error for every pair is added next, the filler would stand before
    // it and (0, 2) would get no error.
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const TwoQubitErrorEntry& e) { return e.gate_type == type && e.errors.empty(); }),
                  entries.end());
    bool any = false;
    std::set<size_t> qubits;
    for (const auto& e : entries)
        if (e.gate_type == type) {
            any |= is_any(e);
            qubits.insert(size_t(e.qubit0));
            qubits.insert(size_t(e.qubit1));
        }
    if (any) {
        model.two_qubit_gate_index[type] = {};
        return;
    }
    const std::vector<size_t> list(qubits.begin(), qubits.end());
    model.two_qubit_gate_index[type] = list;
    // The index lists qubits, not pairs, so it marks more than was asked for. Pairs (0, 1) and (2,
    // 3) give the list {0, 1, 2, 3} with six pairs; the four others get an empty entry, without
    // which rewriting a gate on (0, 2) would throw.
    for (size_t i = 0; i < list.size(); ++i)
        for (size_t j = i + 1; j < list.size(); ++j) {
            const std::vector<size_t> site{list[i], list[j]};
            const bool covered = std::any_of(entries.begin(), entries.end(), [&](const TwoQubitErrorEntry& e) {
                return e.gate_type == type && same_site(e, site);
            });
            if (!covered)
                entries.push_back({{}, int(list[i]), int(list[j]), type});
        }
}

void add_error(NoiseModel& model, GateType gate, size_t k, const QuantumError& error, const NoiseSites& sites)
{
    const int type = static_cast<int>(gate);
    // No sites becomes one empty site, the form that stands for every qubit; looping over the
    // empty list itself would store nothing. A site given twice receives the error twice.
    const NoiseSites all = sites.empty() ? NoiseSites{{}} : sites;
    for (const auto& site : all) {
        if (k == 1)
            add_to_entries(model.single_qubit_errors, type, site, error);
        else
            add_to_entries(model.two_qubit_errors, type, site, error);
    }
    refresh_index(model, type, k);
}

} // namespace

void add_pauli_error(NoiseModel& model, GateType gate, const PauliTable& table, const NoiseSites& sites)
{
    const size_t k = gate_qubits(gate);
    check_sites(gate, k, sites);
    if (table.empty())
        refuse("empty Pauli table");
    // The first string sets the length that the others must match.
    const size_t len = table.begin()->first.size();
    double sum = 0.0;
    for (const auto& [s, p] : table) {
        // The empty string needs its own test, because find_first_not_of finds nothing wrong in
        // it.
        if (s.empty() || s.find_first_not_of("IXYZ") != std::string::npos)
            refuse("Pauli string '" + s + "' is not made of the letters I, X, Y, Z");
        if (s.size() != len)
            refuse("Pauli strings of different lengths");
        // Written as a negated comparison so that NaN, for which p >= 0.0 is false, is refused
        // too; infinity is left to isfinite.
        if (!(p >= 0.0) || !std::isfinite(p))
            refuse("probability " + num(p) + " of '" + s + "' is not a non-negative number");
        sum += p;
    }
    if (len > k)
        refuse("Pauli strings of length " + std::to_string(len) + " do not fit gate " + gate_type_name(gate) + " on " +
               std::to_string(k) + (k == 1 ? " qubit" : " qubits"));
    if (std::abs(sum - 1.0) > kTolerance)
        refuse("Pauli probabilities sum to " + num(sum) + ", not 1");
    QuantumError e;
    // The length of the strings, not the gate's qubit count: a two-qubit gate with one-letter
    // strings stores 1 here.
    e.qubit_count = len;
    e.kind = QuantumError::PAULI;
    e.pauli_table = table;
    add_error(model, gate, k, e, sites);
}

void add_kraus_error(NoiseModel& model, GateType gate, const std::vector<Eigen::MatrixXcd>& ops,
                     const NoiseSites& sites)
{
    const size_t k = gate_qubits(gate);
    check_sites(gate, k, sites);
    if (ops.empty())
        refuse("no Kraus operators");
    // 2^k: 2 for a one-qubit gate type, 4 for a two-qubit one.
    const Eigen::Index d = Eigen::Index(1) << k;
    Eigen::MatrixXcd sum = Eigen::MatrixXcd::Zero(d, d);
    for (size_t i = 0; i < ops.size(); ++i) {
        const auto& op = ops[i];
        if (op.rows() != d || op.cols() != d)
            refuse("Kraus operator " + std::to_string(i) + " is " + std::to_string(op.rows()) + "x" +
                   std::to_string(op.cols()) + ", gate " + gate_type_name(gate) + " needs " + std::to_string(d) + "x" +
                   std::to_string(d));
        // Comparisons with NaN are false, so the deviation test after the loop could let such an
        // operator through.
        if (!op.allFinite())
            refuse("Kraus operator " + std::to_string(i) + " has a NaN or infinite entry");
        sum += op.adjoint() * op;
    }
    // Largest deviation of a single entry from the identity. For diag(1, 0.8) and an operator with
    // only 0.6 at (0, 1), the products are diag(1, 0.64) and diag(0, 0.36), which sum to I.
    const double off = (sum - Eigen::MatrixXcd::Identity(d, d)).cwiseAbs().maxCoeff();
    if (off > 1e-8)
        refuse("Kraus operators are not trace preserving (sum of K^dagger K differs from I by " + num(off) + ")");
    // The operators' row-major copies: one in the error, one more for each site that keeps it.
    const std::uint64_t copies = sites.empty() ? 2 : sites.size() + 1;
    // Asked before the first copy is allocated and before the model changes.
    require_memory(kraus_copies_bytes(ops.size(), std::uint64_t(d * d), copies),
                   [&] { return kraus_copies_subject(ops.size(), copies); });
    QuantumError e;
    e.qubit_count = k;
    e.kind = 1;
    e.kraus_ops.reserve(ops.size());
    for (const auto& op : ops) {
        std::vector<std::complex<double>> flat(size_t(d * d));
        // Copied entry by entry because Eigen stores matrices by column unless told otherwise,
        // while the error keeps rows: in a 2x2 operator, entry (1, 0) goes to position 2.
        for (Eigen::Index r = 0; r < d; ++r)
            for (Eigen::Index c = 0; c < d; ++c)
                flat[size_t(r * d + c)] = op(r, c);
        e.kraus_ops.push_back(std::move(flat));
    }
    add_error(model, gate, k, e, sites);
}

std::uint64_t kraus_copies_bytes(std::uint64_t count, std::uint64_t entries, std::uint64_t copies)
{
    using Flat = std::vector<std::complex<double>>;
    // One operator costs its vector object plus a heap block for its entries; 16 entries of 16
    // bytes make 256 bytes of payload.
    const std::uint64_t one_op =
        saturating_sum(sizeof(Flat), heap_block_bytes(saturating_bytes(entries, sizeof(std::complex<double>))));
    return saturating_bytes(saturating_bytes(count, one_op), copies);
}

std::string kraus_copies_subject(std::uint64_t count, std::uint64_t copies)
{
    return "NoiseModel : " + std::to_string(copies) + " copies of " + std::to_string(count) + " Kraus operators";
}

void set_readout_error(NoiseModel& model, const std::vector<std::vector<double>>& table, int qubit)
{
    if (qubit < -1)
        refuse("readout qubit must be -1 (every qubit) or a qubit index");
    // The shape comes first, since the loop below indexes two rows of two entries.
    if (table.size() != 2 || table[0].size() != 2 || table[1].size() != 2)
        refuse("readout table must be 2x2");
    for (size_t r = 0; r < 2; ++r) {
        if (!(table[r][0] >= 0.0 && table[r][1] >= 0.0) || !std::isfinite(table[r][0] + table[r][1]))
            refuse("readout row " + std::to_string(r) + " has a negative or non-finite entry");
        if (std::abs(table[r][0] + table[r][1] - 1.0) > kTolerance)
            refuse("readout row " + std::to_string(r) + " sums to " + num(table[r][0] + table[r][1]) + ", not 1");
    }
    // Replaces an earlier table for the same qubit, unlike gate errors, which accumulate.
    model.readout_errors[qubit] = table;
}

} // namespace Zorvath
