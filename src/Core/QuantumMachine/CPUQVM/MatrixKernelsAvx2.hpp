#pragma once
// AVX2/FMA kernels for dense gates on 3, 4 or 5 target qubits without controls.
// Declarations only, safe to include anywhere: the definitions live in MatrixKernelsAvx2.cpp,
// the one unit compiled with -mavx2 -mfma. Call them only when cpu_supports_avx2_fma() holds.
#include <complex>
#include <cstddef>

namespace Zorvath {

// Replaces every group of 2^K amplitudes that agree on all non-target qubits by the dense
// 2^K x 2^K matrix times that group.
// - amplitudes: 2^qubit_count values, changed in place; no alignment needed beyond the element's.
// - targets: K distinct qubits below qubit_count, any order (pass a copy, e.g. vector::data());
//   sorted ascending in place. Bit b of the in-group (matrix) index stands for the b-th smallest target.
// - matrix: 4^K entries, row-major (entry r * 2^K + c is M[r][c]), read only. A daggered gate must
//   already be conjugate-transposed by the caller; the kernel takes no dagger flag.
// Runs on the threads kernel_threads() grants for the call's work (one thread for a small state).
// The interface takes raw pointers so that no standard-library template gets instantiated in the
// AVX2 unit (such a copy could be the one every caller links to).
// Each output is accumulated over ascending columns with fused multiply-adds, so the result agrees
// with the scalar generic kernels up to rounding, and does not depend on which qubits are targets.
template <std::size_t K>
void apply_matrix_avx(std::complex<double>* amplitudes, std::size_t* targets,
                      const std::complex<double>* matrix, std::size_t qubit_count);

extern template void apply_matrix_avx<3>(std::complex<double>*, std::size_t*,
                                         const std::complex<double>*, std::size_t);
extern template void apply_matrix_avx<4>(std::complex<double>*, std::size_t*,
                                         const std::complex<double>*, std::size_t);
extern template void apply_matrix_avx<5>(std::complex<double>*, std::size_t*,
                                         const std::complex<double>*, std::size_t);

} // namespace Zorvath
