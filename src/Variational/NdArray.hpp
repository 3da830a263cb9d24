#pragma once
// Row-major shape of an n-dimensional array, and the same shape with a pointer to
// caller-owned values. Used by Parameter and by the result objects.
#include <cstddef>
#include <vector>

namespace Zorvath {

class NdArrayBase {
public:
    // Sets dims, strides and total. An empty list changes nothing. Refuses (leaving the
    // shape as it was) a zero size before a further dimension and products that may
    // not fit in 64 bits: std::runtime_error "NdArrayBase : failed to set dim_size_s\n".
    void set_dims(const std::vector<size_t>& dims);

    // Row-major position of a multi-index. Only the position is bounded (a single
    // index may exceed its own dimension): IndexOutOfBoundsException once the running
    // position reaches total; std::out_of_range "invalid vector subscript" for more
    // indices than dimensions. An empty or shorter multi-index uses its leading strides.
    size_t flat_index(const std::vector<size_t>& idx) const;
    // The same position for lookups into a result list: only a running position past
    // total throws IndexOutOfBoundsException; a position equal to total is returned, and the
    // caller's bounded access reports it as std::out_of_range like any other end position.
    size_t result_position(const std::vector<size_t>& idx) const;

    // Components of a flat position, stride by stride; not bounded by total.
    std::vector<size_t> unflatten(size_t pos) const;

    const std::vector<size_t>& dims() const { return m_dims; }
    const std::vector<size_t>& strides() const { return m_strides; }
    size_t total() const { return m_total; }

private:
    std::vector<size_t> m_dims;
    std::vector<size_t> m_strides;
    size_t m_total = 0;
    bool m_flag = false; // carried along with the shape, never interpreted
};

class NdArray : public NdArrayBase {
public:
    const double* data() const { return m_data; }
    void set_data(const double* data) { m_data = data; }

private:
    const double* m_data = nullptr; // caller's values, never owned
};

} // namespace Zorvath
