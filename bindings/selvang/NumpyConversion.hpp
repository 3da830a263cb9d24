#pragma once
// Conversions from the library's matrices to new NumPy complex128 arrays and to text, shared
// by every class binding of selvang. Array arguments come in through pybind11's Eigen caster
// (Eigen::MatrixXcd: 1-D length m gives m x 1, 2-D any strides, other ranks do not match).
#include <complex>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "QuantumInformation/Matrix.hpp"
#include "common/ArrayArgument.hpp"

namespace zv_bind {

using ComplexMatrix = Zorvath::QuantumInformation::Matrix<std::complex<double>>;
using ComplexArray = pybind11::array_t<std::complex<double>>;

// New C-ordered (row_total, col_total) array; absent entries are 0, entries stored outside
// the sizes are not read.
ComplexArray matrix_to_ndarray(const ComplexMatrix& m);

// The same two-dimensional form for a channel's representation matrix.
inline ComplexArray channel_to_ndarray(const ComplexMatrix& representation)
{
    return matrix_to_ndarray(representation);
}

// Two-dimensional form for the matrix part of a Unitary or DensityMatrix.
inline ComplexArray state_to_ndarray(const ComplexMatrix& state)
{
    return matrix_to_ndarray(state);
}

// One-dimensional (dim(),) form for the column of a StateVector: element i is entry (i, 0).
ComplexArray state_vector_to_ndarray(const ComplexMatrix& column);

// Python's str() of an array, under NumPy's print options at the time of the call.
std::string ndarray_text(const pybind11::array& array);

} // namespace zv_bind
