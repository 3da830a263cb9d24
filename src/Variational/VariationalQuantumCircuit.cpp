/*
 * Builds variational circuits, turns them into concrete circuits and computes their gradients. A
 * circuit keeps one Parameter that its template and its gradient driver share, so binding an array
 * to that Parameter is what gives values to both. Circuit generation and the gradient calls follow
 * the same path: bind the first group, produce its result, then rebind to the next group in the
 * same array. Where results for many groups are kept, their memory is estimated and requested as a
 * whole before the bulk of the work. Since the Parameter is shared state, two such calls on
 * circuits sharing it must not overlap.
 */
#include "Variational/VariationalQuantumCircuit.hpp"

#include <algorithm>
#include <complex>
#include <cstdint>
#include <string>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "Core/Platform/CheckedAccess.hpp"
#include "Core/Platform/MemoryCheck.hpp"
#include "Variational/VariationalMessages.hpp"

namespace Zorvath {

// The driver is built from the two pointers before it, which works because m_parameter and
// m_template are declared ahead of m_driver. Reordering the members would hand it empty pointers.
VariationalQuantumCircuit::VariationalQuantumCircuit(bool pre_split)
    : m_parameter(std::make_shared<Parameter>()), m_template(std::make_shared<MarlekTemplate>()),
      m_driver(m_template, m_parameter), m_pre_split(pre_split)
{
    m_template->set_parameter(m_parameter);
}

// All checks come before the first gate is added, so a refused map leaves this circuit as it was.
VariationalQuantumCircuit& VariationalQuantumCircuit::append(const VariationalQuantumCircuit& sub_vqc,
                                                             const std::vector<PlaceholderPair>& placeholder_map)
{
    std::unordered_map<size_t, size_t> old_to_new;
    for (const auto& [sub, own] : placeholder_map) {
        if (!sub.is_variable() || !own.is_variable())
            throw std::runtime_error(VariationalMessages::kAppendNotBare);
        // Compared by pointer: the first of a pair must come from the sub circuit's own Parameter
        // and the second from this one's. When a circuit is appended to itself, both are the same
        // object.
        if (sub.parameter() != sub_vqc.m_parameter || own.parameter() != m_parameter)
            throw std::runtime_error(VariationalMessages::kAppendWrongParameter);
        // A sub placeholder listed twice keeps its last partner. Two sub placeholders may share
        // one partner, which ties their values together.
        old_to_new[sub.first_placeholder_idx()] = own.first_placeholder_idx();
    }
    const size_t sub_total = sub_vqc.m_parameter->size();
    const size_t own_total = m_parameter->size();
    // The count alone is not enough. With 2 sub elements, keys {0, 2} pass here and are refused
    // below because 2 >= 2; distinct keys that pass both tests cover every element.
    if (old_to_new.size() != sub_total)
        throw std::runtime_error(VariationalMessages::kAppendNotCovered);
    for (const auto& [from, to] : old_to_new)
        if (from >= sub_total || to >= own_total)
            throw std::runtime_error(VariationalMessages::kAppendSlotOutside);

    // A copy of the list, so appending a circuit to itself visits its own gates once.
    const std::vector<VariationalQuantumGate> gates = sub_vqc.m_template->gates();
    // Each remapped gate is a new object over this Parameter, so the gates of the sub circuit keep
    // their own.
    for (const auto& g : gates)
        m_template->append(g.remap(m_parameter, old_to_new));
    return *this;
}

namespace {

// Bytes the allocator gives for a request of `n` (16-byte steps with an 8-byte header, 32
// at least; nothing for an empty request).
std::uint64_t chunk_bytes(std::uint64_t n)
{
    // Near the top of the range the rounding below would wrap to a small number, so the result is
    // pinned at the maximum.
    if (n > UINT64_MAX - 32)
        return UINT64_MAX;
    // For example, 24 bytes give (24 + 23) / 16 * 16 = 32, and 25 bytes give 48.
    return n == 0 ? 0 : std::max<std::uint64_t>(32, (n + 8 + 15) / 16 * 16);
}

// Strings of capacity 15 or less live inside the string object itself and cost no heap; longer
// ones also need a byte for the terminator.
std::uint64_t heap_bytes(const std::string& s) { return s.capacity() > 15 ? chunk_bytes(s.capacity() + 1) : 0; }

// Counts the capacity, since that is what was allocated, and only the element array. Heap memory
// owned by the elements must be added by the caller.
template <class T>
std::uint64_t heap_bytes(const std::vector<T>& v)
{
    return chunk_bytes(v.capacity() * sizeof(T));
}

// Heap memory a generated circuit holds beyond its own object: its lists, names and, per
// gate, the gate's lists and matrix.
std::uint64_t heap_bytes(const QCircuit& c)
{
    std::uint64_t bytes = heap_bytes(c.m_dagger_segments) + heap_bytes(c.m_used_qubits.m_name) +
                          heap_bytes(c.m_used_qubits.m_qubits) + heap_bytes(c.m_name) +
                          heap_bytes(c.m_control_records) + heap_bytes(c.m_items);
    for (const ControlRecord& r : c.m_control_records)
        bytes += heap_bytes(r.controls);
    for (const QCircuitNode& node : c.m_items) {
        if (const QCircuit* inner = std::get_if<QCircuit>(&node)) {
            // The nested circuit object is already counted in the m_items array, so the recursion
            // adds just what it holds beyond itself.
            bytes += heap_bytes(*inner);
            continue;
        }
        const QGate& g = std::get<QGate>(node);
        bytes += heap_bytes(g.m_name) + heap_bytes(g.m_targets) + heap_bytes(g.m_controls) +
                 heap_bytes(g.m_aux_indices) + heap_bytes(g.m_parameters) +
                 chunk_bytes(std::uint64_t(g.m_matrix.size()) * sizeof(std::complex<double>));
    }
    return bytes;
}

} // namespace

MarlekResultOld VariationalQuantumCircuit::operator()(const double* data, const std::vector<size_t>& shape)
{
    const std::vector<size_t>& dims = m_parameter->dims();
    // Must come before the subtraction, which would wrap around for an array with too few
    // dimensions.
    if (shape.size() < dims.size())
        throw std::out_of_range(kInvalidVectorSubscript);
    // With Parameter dimensions {2, 3} and shape {5, 2, 3}, k is 1, the grid is {5}, and group g
    // starts at data + 6 * g.
    const size_t k = shape.size() - dims.size();
    if (!std::equal(dims.begin(), dims.end(), shape.begin() + k))
        throw std::runtime_error(VariationalMessages::kTrailingShape);

    std::vector<size_t> grid_dims(shape.begin(), shape.begin() + k);
    if (grid_dims.empty())
        grid_dims.push_back(1);
    NdArrayBase grid; // refuses grids that overflow before anything is read
    grid.set_dims(grid_dims);
    const size_t groups = grid.total();
    const size_t total = m_parameter->size();

    std::vector<QCircuit> circuits;
    // A grid with a zero dimension skips the binding, so data is not read, and the result keeps
    // the grid shape with no circuits.
    if (groups > 0) {
        ParameterBinding binding(*m_parameter, data);
        // The first circuit shows what each costs; all of them are refused together
        // before the list is allocated when the memory is not there.
        QCircuit first;
        m_template->to_circuit(first, false);
        // The first circuit serves as the measure for the others because they all come from the
        // same template and differ in their bound values.
        const std::uint64_t each = sizeof(QCircuit) + heap_bytes(first);
        require_memory(saturating_bytes(groups, each), [&] {
            return "Marlek : " + std::to_string(groups) + " circuits of " + std::to_string(each) + " bytes";
        });
        circuits.resize(groups);
        circuits[0] = std::move(first);
        // Starts at 1 because group 0 was already generated for the estimate and moved into place.
        for (size_t g = 1; g < groups; ++g) {
            binding.rebind(data + g * total);
            m_template->to_circuit(circuits[g], false);
        }
    }
    MarlekResultOld result;
    result.set_circuits(std::move(circuits), grid_dims);
    return result;
}

namespace {

// The Parameter's gradients shaped as the Parameter, with its expectation value when asked.
template <class Result>
Result group_result(const Parameter& p)
{
    // Decided at compile time, so the three-argument constructor is required only of the result
    // type that carries an expectation value.
    if constexpr (std::is_same_v<Result, MarlekResult::ResGradientsAndExpectation>)
        return Result(p.gradients(), p.dims(), p.expectation());
    else
        return Result(p.gradients(), p.dims());
}

template <class Result>
constexpr bool with_expectation = std::is_same_v<Result, MarlekResult::ResGradientsAndExpectation>;

// The binding must outlive compute, which works on the bound values, and the result is built
// before it ends.
template <class Result>
Result gradients_one(Parameter& parameter, AdjointDiffDriver& driver, const double* data, const Hamiltonian& observable)
{
    ParameterBinding binding(parameter, data);
    driver.prepare();
    driver.compute(observable, with_expectation<Result>);
    return group_result<Result>(parameter);
}

template <class Result>
MarlekResult::ResN<Result> gradients_n(Parameter& parameter, AdjointDiffDriver& driver, const double* data,
                                       const Hamiltonian& observable, size_t groups)
{
    MarlekResult::ResN<Result> out;
    const size_t total = parameter.size();
    // Every group's result is kept: all of them are refused together, before any work, when
    // the memory for them is not there (the gradient list and the shape's two lists each).
    const std::uint64_t shape = chunk_bytes(saturating_bytes(parameter.dims().size(), sizeof(size_t)));
    // For dimensions {2, 3}, each shape list takes 32 bytes and the six gradients take 64, so a
    // result counts as its own size plus 128. Saturating arithmetic keeps a huge total from
    // wrapping into one that looks affordable.
    const std::uint64_t each = saturating_sum(sizeof(Result) + 2 * shape,
                                              chunk_bytes(saturating_bytes(total, sizeof(double))));
    require_memory(saturating_bytes(groups, each), [&] {
        return "Marlek : " + std::to_string(groups) + " gradient results of " + std::to_string(each) + " bytes";
    });
    // Done once for all groups, since only the bound values change between them, not the gates.
    driver.prepare();
    if (groups == 0)
        return out;
    out.reserve(groups);
    ParameterBinding binding(parameter, data);
    for (size_t k = 0; k < groups; ++k) {
        // Group 0 was bound by the constructor of the binding.
        if (k > 0)
            binding.rebind(data + k * total);
        driver.compute(observable, with_expectation<Result>);
        // Taken inside the loop because the next compute replaces the gradients held by the
        // Parameter.
        out.push_back(group_result<Result>(parameter));
    }
    return out;
}

} // namespace

MarlekResult::ResGradients VariationalQuantumCircuit::get_gradients(const double* data, const Hamiltonian& observable,
                                                                    DiffMethod)
{
    return gradients_one<MarlekResult::ResGradients>(*m_parameter, m_driver, data, observable);
}

MarlekResult::ResN<MarlekResult::ResGradients> VariationalQuantumCircuit::get_gradients(const double* data,
                                                                                        const Hamiltonian& observable,
                                                                                        size_t param_group_total,
                                                                                        DiffMethod)
{
    return gradients_n<MarlekResult::ResGradients>(*m_parameter, m_driver, data, observable, param_group_total);
}

MarlekResult::ResGradientsAndExpectation
VariationalQuantumCircuit::get_gradients_and_expectation(const double* data, const Hamiltonian& observable, DiffMethod)
{
    return gradients_one<MarlekResult::ResGradientsAndExpectation>(*m_parameter, m_driver, data, observable);
}

MarlekResult::ResN<MarlekResult::ResGradientsAndExpectation>
VariationalQuantumCircuit::get_gradients_and_expectation(const double* data, const Hamiltonian& observable,
                                                         size_t param_group_total, DiffMethod)
{
    return gradients_n<MarlekResult::ResGradientsAndExpectation>(*m_parameter, m_driver, data, observable,
                                                                 param_group_total);
}

} // namespace Zorvath
