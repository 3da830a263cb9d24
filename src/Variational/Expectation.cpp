/*
 * Computes the expectation value of a Pauli sum for a concrete program. Each backend choice ends
 * in expectation_with, which creates the simulator and splits on the noise model. Without noise,
 * the gates run once and each term is summed over the amplitudes of the widened final state. With
 * noise, each non-identity term gets its own program of gates, basis changes and measurements, and
 * its value is the average parity of the recorded outcomes.
 */
#include "Variational/Expectation.hpp"
#include "Core/Platform/OrderedSum.hpp"

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <map>
#include <stdexcept>
#include <vector>

#include <omp.h>

#include "Core/Platform/KernelThreads.hpp"
#include "Core/Platform/MemoryCheck.hpp"
#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.hpp"
#include "Core/QuantumMachine/GPUQVM.hpp"

namespace Zorvath {

void cover_qubits(Amplitudes& psi, size_t qubits)
{
    if (psi.empty())
        psi.push_back({1.0, 0.0});
    // Finds the smallest held with 2^held >= size, so width never falls below the current state
    // and the resize cannot cut amplitudes off. With 4 amplitudes and qubits = 3, held is 2, width
    // is 3 and the state grows to 8.
    size_t held = 0;
    while ((size_t(1) << held) < psi.size())
        ++held;
    const size_t width = std::max({held, qubits, size_t(1)});
    // Any width is answered the same way: a state of 63 qubits or more has no byte count that fits
    // in 64 bits and is refused like any other state the process cannot hold.
    const auto subject = [&] { return "expectation : a state of " + std::to_string(width) + " qubits"; };
    if (width >= 63)
        throw MemoryLimitError(memory_limit_message(subject(), UINT64_MAX, available_memory_bytes()));
    // Memory is checked only when the resize has to allocate.
    if ((size_t(1) << width) > psi.capacity())
        require_memory(power_of_two_bytes(width, sizeof(std::complex<double>)), subject);
    psi.resize(size_t(1) << width, {0.0, 0.0});
}

double pauli_term_expectation(const Amplitudes& psi, const PauliTerm& term, unsigned t, std::complex<double> f)
{
    // A string with flip zero is diagonal, so each amplitude is summed by itself; otherwise the
    // amplitudes are taken in pairs linked by the flipped bits.
    const PauliMasks m = pauli_masks(term);
    const double coefficient = term.coefficient.real();
    // The identity returns before the state is looked at, so it gives the coefficient even for an
    // empty psi, and f plays no part.
    if (m.flip == 0 && m.phase == 0)
        return coefficient;
    if (psi.empty())
        return 0.0;
    // The highest qubit named must be an index bit of the state: qubit 2 needs more than 4
    // amplitudes. The first test keeps the shift count at 62 or less.
    if (m.max_qubit_plus_one > 63 || (size_t(1) << (m.max_qubit_plus_one - 1)) >= psi.size())
        throw std::runtime_error("Pauli term acts on qubit " + std::to_string(m.max_qubit_plus_one - 1) +
                                 " outside a state of " + std::to_string(psi.size()) + " amplitudes.");
    std::complex<double> factor = f;
    multiply_by_minus_i_power(factor, m.n_y);
    const std::int64_t n = static_cast<std::int64_t>(psi.size());
    const SumTeam team = pauli_sum_threads(psi.size(), t);
    // Summed in fixed blocks: the value is the same whatever the team.
    const double acc =
        m.flip == 0
            ? ordered_sum(
                  n, team.threads,
                  [&](std::int64_t y, double& a) { pauli_diagonal_expectation(std::uint64_t(y), psi, m, factor, a); },
                  team.region)
            : pauli_pairs_expectation(psi, m, factor, team);
    return acc * coefficient;
}

namespace {

bool is_identity(const PauliTerm& term)
{
    return std::all_of(term.letters.begin(), term.letters.end(), [](const auto& kv) { return is_pauli_i(kv.second); });
}

template <class Sim>
double exact_expectation(Sim& sim, const QProg& prog, const PauliOperator& op, unsigned t)
{
    // The program's gates alone: measurements and noise operations play no part, and the
    // bodies of qif/qwhile programs are applied once.
    const QCircuit gates = prog.to_circuit();
    // Stays empty when there are no gates to run; cover_qubits then makes it |0...0>, where Z on
    // qubit 0 gives 1.
    Amplitudes psi;
    if (!gates.gate_operations().empty()) {
        sim.run(QProg(gates), 1, NoiseModel());
        psi = std::move(sim.get_result().final_state);
    }
    // Must come before the sum, because pauli_term_expectation throws for a qubit outside the
    // state.
    cover_qubits(psi, op.qubit_count());
    double sum = 0.0;
    for (const auto& kv : op.terms())
        sum += pauli_term_expectation(psi, kv.second, t, {1.0, 0.0});
    return sum;
}

// Fraction-weighted parity: sum over recorded outcomes of (+1 or -1) * count / shots, the sign
// the parity of the listed classical bits. A key lists the written bits, highest first.
double parity_estimate(const QResult& r, const std::vector<size_t>& present_cbits, const std::vector<size_t>& cbits)
{
    if (r.shots == 0)
        return 0.0;
    // A key has one character per written bit, so a bit is found by its rank among the sorted,
    // distinct present_cbits, not by its index. With bits {0, 2, 5}, bit 5 has rank 2 and is
    // key[0] of a three-character key.
    std::vector<size_t> ranks;
    for (size_t c : cbits)
        ranks.push_back(size_t(std::lower_bound(present_cbits.begin(), present_cbits.end(), c) - present_cbits.begin()));
    double e = 0.0;
    for (const auto& [key, count] : r.outcome_counts) {
        bool odd = false;
        for (size_t rank : ranks)
            if (rank < key.size() && key[key.size() - 1 - rank] != '0')
                odd = !odd;
        e += odd ? -double(count) : double(count);
    }
    // 60 even and 40 odd outcomes in 100 shots give 0.2.
    return e / double(r.shots);
}

template <class Sim>
double noisy_expectation(Sim& sim, QProg& prog, const PauliOperator& op, size_t shots, const NoiseModel& model)
{
    if (shots == 0)
        throw std::runtime_error(ExpectationMessages::kZeroShots);
    std::vector<QProgNode> measures = prog.measure_operations();
    if (measures.empty()) {
        std::cerr << ExpectationMessages::kNoMeasureNodes << std::flush;
        for (size_t q : prog.qubits())
            prog << QMeasure(q, CBit{0, q});
        measures = prog.measure_operations();
    }
    // Where each qubit's outcome lands: the last measurement of a qubit counts.
    std::map<size_t, size_t> cbit_of;
    std::vector<size_t> written;
    for (const auto& node : measures) {
        const QMeasure& m = std::get<QMeasure>(node);
        cbit_of[m.qubit()] = m.cbit().index;
        written.push_back(m.cbit().index);
    }
    // Fresh bits start above the highest written one, so they cannot overwrite a program result:
    // bits {0, 3} give 4.
    const size_t first_free = written.empty() ? 0 : *std::max_element(written.begin(), written.end()) + 1;
    // Measurements are left out here and appended per term, because the basis changes have to sit
    // between the gates and the measurements.
    const QCircuit gates = prog.to_circuit();

    double sum = 0.0;
    for (const auto& kv : op.terms()) {
        const PauliTerm& term = kv.second;
        if (is_identity(term)) {
            sum += term.coefficient.real();
            continue;
        }
        QProg run;
        run << gates;
        std::vector<size_t> parity_cbits;
        std::vector<QMeasure> extra;
        size_t fresh = first_free;
        for (const auto& [q, code] : term.letters) {
            if (is_pauli_i(code))
                continue;
            // H turns X into Z and RX by pi/2 turns Y into Z, so a Z measurement then yields the
            // letter's eigenvalue. Z itself needs no gate.
            if (is_pauli_x(code))
                run << H(q);
            else if (is_pauli_y(code))
                run << RX(q, 1.5707963267948966);
            const auto it = cbit_of.find(q);
            if (it != cbit_of.end()) {
                parity_cbits.push_back(it->second);
            } else {
                extra.emplace_back(q, CBit{0, fresh});
                parity_cbits.push_back(fresh++);
            }
        }
        for (const auto& node : measures)
            run << node;
        std::vector<size_t> present = written;
        for (const auto& m : extra) {
            run << m;
            present.push_back(m.cbit().index);
        }
        // The binary search in parity_estimate needs sorted bits, and a bit written twice must
        // count once for ranks to match key positions: {2, 0, 2} with fresh bit 3 becomes {0, 2,
        // 3}.
        std::sort(present.begin(), present.end());
        present.erase(std::unique(present.begin(), present.end()), present.end());
        sim.run(run, shots, model);
        sum += parity_estimate(sim.get_result(), present, parity_cbits) * term.coefficient.real();
    }
    return sum;
}

template <class Sim>
double expectation_with(QProg prog, const PauliOperator& op, size_t shots, const NoiseModel& model,
                        size_t used_threads)
{
    // A request for 16 threads under a team limit of 8 gives 8. Only the exact path uses t.
    const unsigned t = unsigned(std::min<size_t>(used_threads, size_t(std::max(1, team_limit()))));
    Sim sim;
    if (!model.enabled())
        return exact_expectation(sim, prog, op, t);
    return noisy_expectation(sim, prog, op, shots, model);
}

} // namespace

double expectation_cpu(QProg prog, const PauliOperator& op, size_t shots, NoiseModel model, size_t used_threads)
{
    return expectation_with<CPUQVM<double>>(std::move(prog), op, shots, model, used_threads);
}

// Creating the GPU simulator is part of the attempt: without usable CUDA devices it throws.
double expectation_gpu(QProg prog, const PauliOperator& op, size_t shots, NoiseModel model, size_t used_threads)
{
    return expectation_with<GPUQVM>(std::move(prog), op, shots, model, used_threads);
}

double expectation_on_backend(QProg prog, const PauliOperator& op, size_t shots, NoiseModel model,
                              size_t used_threads, std::string backend)
{
    if (backend == "CPU")
        return expectation_cpu(std::move(prog), op, shots, std::move(model), used_threads);
    if (backend == "GPU") {
        try {
            // prog and model are passed without std::move because the CPU run below needs them
            // after a failure. Errors unrelated to the device are caught too; zero shots with
            // noise is then thrown again by the CPU run.
            return expectation_gpu(prog, op, shots, model, used_threads);
        } catch (const std::exception&) {
            std::cerr << ExpectationMessages::kGpuFallBack << std::endl;
            return expectation_cpu(std::move(prog), op, shots, std::move(model), used_threads);
        }
    }
    std::cerr << ExpectationMessages::kInvalidBackend << std::endl;
    return expectation_cpu(std::move(prog), op, shots, std::move(model), used_threads);
}

double expectation_on_backend(QProg prog, const Hamiltonian& h, size_t shots, NoiseModel model, size_t used_threads,
                              std::string backend)
{
    return expectation_on_backend(std::move(prog), h.pauli_operator(), shots, std::move(model), used_threads,
                                  std::move(backend));
}

} // namespace Zorvath
