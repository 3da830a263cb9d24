// Quantum Shannon and cosine-sine decompositions of n-qubit unitaries.
#include "Transpiler/Decomposition/QSDecomposition.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <iostream>
#include <set>
#include <stdexcept>

#include "Core/Platform/ErrorLog.hpp"
#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "Utils/UniformlyControlledGates.hpp"

namespace Zorvath {

using cd = std::complex<double>;

namespace {

size_t log2_floor(Eigen::Index n) { return static_cast<size_t>(std::log2(static_cast<double>(n))); }

bool exactly_self_adjoint(const Eigen::MatrixXcd& m)
{
    for (Eigen::Index r = 0; r < m.rows(); ++r)
        for (Eigen::Index c = 0; c < m.cols(); ++c)
            if (m(r, c).real() != m(c, r).real() || m(r, c).imag() != -m(c, r).imag())
                return false;
    return true;
}

// Largest entry of |a - b| (NaN when either holds one).
double max_distance(const Eigen::MatrixXcd& a, const Eigen::MatrixXcd& b)
{
    if (a.rows() != b.rows() || a.cols() != b.cols() || !a.allFinite() || !b.allFinite())
        return std::nan("");
    return (a - b).cwiseAbs().maxCoeff();
}

// Above this a demultiplexing step takes the second eigen solver: a sound one rebuilds the
// blocks within a few hundred rounding errors at the widest oracles.
constexpr double kDemultiplexTolerance = 1e-10;
// A block unitary within this is exact to rounding: every step has an exact answer for it,
// and a step that misses it by more than kExactMiss after its second try is refused (the
// texts of the 0.01 checks) rather than synthesised wrongly. Smaller misses remain on some
// 8-target permutations (whole circuits off by up to 1e-8), as before.
constexpr double kExactUnitary = 1e-12;
constexpr double kExactMiss = 1e-7;
constexpr double kPi = 3.14159265358979323846;

// An orthonormal eigenbasis V of the normal matrix M and the principal square roots d of
// its eigenvalues, column i of V belonging to d_i.
void eigen_of_normal(const Eigen::MatrixXcd& M, bool shifted_schur, Eigen::MatrixXcd& V, Eigen::VectorXcd& d)
{
    if (!shifted_schur && exactly_self_adjoint(M)) {
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXcd> solver(M, Eigen::ComputeEigenvectors);
        V = solver.eigenvectors();
        d.resize(solver.eigenvalues().size());
        for (Eigen::Index i = 0; i < d.size(); ++i)
            d(i) = std::sqrt(cd(solver.eigenvalues()(i), 0.0));
        return;
    }
    // The Schur form of a normal matrix is diagonal up to rounding and its Schur vectors are
    // an orthonormal eigenbasis, also where eigenvalues (nearly) coincide; eigenvectors from
    // back substitution lose orthogonality there.
    //
    // The QR iteration drops a subdiagonal entry only when it is small against the two
    // diagonal entries beside it. For a unitary M (a permutation with phases, say) those can
    // stay near zero; the subdiagonal then decays into subnormal numbers, whose Givens
    // rotations are no longer unitary, and the basis comes out wrong by up to 1e-5. M + 2I
    // has the same Schur vectors, and every diagonal entry of a unitary transform of it has
    // modulus at least 1. The first try keeps M itself so that inputs it serves keep their
    // circuits.
    const double shift = shifted_schur ? 2.0 : 0.0;
    Eigen::MatrixXcd A = M;
    A.diagonal().array() += shift;
    Eigen::ComplexSchur<Eigen::MatrixXcd> schur(A, true);
    V = schur.matrixU();
    d.resize(M.rows());
    for (Eigen::Index i = 0; i < d.size(); ++i)
        d(i) = std::sqrt(schur.matrixT()(i, i) - shift);
}

} // namespace

bool is_approx_equal(const Eigen::MatrixXcd& a, const Eigen::MatrixXcd& b, double tol)
{
    if (!a.allFinite() || !b.allFinite())
        return false;
    if (a.rows() != b.rows() || a.cols() != b.cols())
        return false;
    for (Eigen::Index c = 0; c < a.cols(); ++c)
        for (Eigen::Index r = 0; r < a.rows(); ++r)
            if (std::abs(a(r, c) - b(r, c)) > tol)
                return false;
    return true;
}

QCircuit QSDecomposition::decompose(const Eigen::MatrixXcd& matrix, const std::vector<size_t>& qubits,
                                    DecompositionMode mode_in, bool keep_order_in)
{
    std::vector<size_t> working = qubits;
    if (mode_in != DecompositionMode::QSD && mode_in != DecompositionMode::CSD)
        throw std::runtime_error("supports qsd or csd");
    if (std::set<size_t>(working.begin(), working.end()).size() != working.size())
        throw std::runtime_error("input repeated qubits, need check");
    const Eigen::Index r = matrix.rows();
    // An empty matrix has no qubit count; log2(0) would be -inf.
    if (r == 0)
        throw std::runtime_error("matrix dim need 2**qnum");
    const size_t n = log2_floor(r);
    if (n != working.size())
        throw std::runtime_error("matrix dim not matching qubits size");
    if ((Eigen::Index(1) << n) != r)
        throw std::runtime_error("matrix dim need 2**qnum");
    if (r != matrix.cols() || !matrix.isUnitary(1e-6))
        throw std::runtime_error("is not a unitary matrix");
    if (!keep_order_in)
        std::reverse(working.begin(), working.end());
    mode = mode_in;
    keep_order = keep_order_in;
    // The demultiplexing checks and the multiplexor synthesis need a unitary to rounding; an
    // input accepted above but unitary only within 1e-6 is replaced once by its closest
    // unitary, so every later step sees an exact one. Exact unitaries pass unchanged.
    const double deviation =
        (matrix.adjoint() * matrix - Eigen::MatrixXcd::Identity(r, r)).cwiseAbs().maxCoeff();
    if (deviation > 1e-13) {
        Eigen::BDCSVD<Eigen::MatrixXcd> svd(matrix, Eigen::ComputeThinU | Eigen::ComputeThinV);
        return _decompose(svd.matrixU() * svd.matrixV().adjoint(), working);
    }
    return _decompose(matrix, working);
}

QCircuit QSDecomposition::_decompose(const Eigen::MatrixXcd& U, const std::vector<size_t>& q) const
{
    const Eigen::Index d = U.rows();
    const size_t n = log2_floor(d);
    QCircuit result(n);
    // A 1x1 unitary is a global phase: nothing to emit.
    if (d <= 1)
        return result;
    if (is_approx_equal(U, Eigen::MatrixXcd::Identity(d, d), 1e-7))
        return result;
    if (d == 2) {
        result << unitary_to_U4(q[0], U);
        return result;
    }
    if (d == 4) {
        const TwoQubitBasisDecomposer& dec = decomposer ? *decomposer : get_cz_basis_decomposer();
        result << dec.decompose(U, q);
        return result;
    }
    const Eigen::Index h = d / 2;
    const auto small = [](const Eigen::MatrixXcd& m) {
        for (Eigen::Index c = 0; c < m.cols(); ++c)
            for (Eigen::Index r = 0; r < m.rows(); ++r)
                if (std::abs(m(r, c)) > 1e-8)
                    return false;
        return true;
    };
    if (small(U.bottomLeftCorner(h, h)) && small(U.topRightCorner(h, h)))
        return _demultiplex({U.topLeftCorner(h, h), U.bottomRightCorner(h, h)}, q);

    Eigen::MatrixXcd L0, L1, R0, R1;
    std::vector<double> theta;
    _cosine_sine_decomposition(U, L0, L1, theta, R0, R1);
    result << _demultiplex({R0, R1}, q);
    std::vector<double> angles(theta.size());
    for (size_t i = 0; i < theta.size(); ++i)
        angles[i] = 2.0 * theta[i];
    result << uc_ry_circuit(std::vector<size_t>(q.begin(), q.begin() + (n - 1)), q[n - 1], angles);
    result << _demultiplex({L0, L1}, q);
    return result;
}

namespace {

// Largest entry of |X^H X - I|.
double unitarity_deviation(const Eigen::MatrixXcd& X)
{
    return (X.adjoint() * X - Eigen::MatrixXcd::Identity(X.cols(), X.cols())).cwiseAbs().maxCoeff();
}

// The largest of the factors' deviations from unitarity and the rebuilt product's distance
// from U (NaN when not finite); the deviations only when the product is within tolerance or
// with always_unitarity.
double cosine_sine_error(const Eigen::MatrixXcd& U, const Eigen::MatrixXcd& L0, const Eigen::MatrixXcd& L1,
                         const Eigen::VectorXd& Cs, const Eigen::VectorXd& Sn, const Eigen::MatrixXcd& R0,
                         const Eigen::MatrixXcd& R1, bool always_unitarity = false)
{
    const Eigen::Index m = L0.rows();
    // Diagonal scalings, one matrix product per block.
    const Eigen::VectorXcd C = Cs.cast<cd>(), S = Sn.cast<cd>();
    Eigen::MatrixXcd rebuilt(2 * m, 2 * m);
    rebuilt.topLeftCorner(m, m) = L0 * C.asDiagonal() * R0;
    rebuilt.topRightCorner(m, m) = -(L0 * S.asDiagonal() * R1);
    rebuilt.bottomLeftCorner(m, m) = L1 * S.asDiagonal() * R0;
    rebuilt.bottomRightCorner(m, m) = L1 * C.asDiagonal() * R1;
    const double off = max_distance(rebuilt, U);
    if (!(off <= kDemultiplexTolerance) && !always_unitarity)
        return off;
    // L1 is a Householder product: unitary by construction.
    return std::max({off, unitarity_deviation(L0), unitarity_deviation(R0), unitarity_deviation(R1)});
}

// The singular value decomposition of U's upper-left block, the cosines ascending: U00 =
// L0 Cs Yr^H. The expensive part of a cosine-sine decomposition; a repair reuses it.
struct UpperLeftSvd {
    Eigen::MatrixXcd L0, Yr;
    Eigen::VectorXd Cs;
};

UpperLeftSvd upper_left_svd(const Eigen::MatrixXcd& U)
{
    const Eigen::Index m = U.rows() / 2;
    Eigen::JacobiSVD<Eigen::MatrixXcd> svd(U.topLeftCorner(m, m), Eigen::ComputeFullU | Eigen::ComputeFullV);
    return {svd.matrixU().rowwise().reverse(), svd.matrixV().rowwise().reverse(), svd.singularValues().reverse()};
}

// The cosine-sine decomposition of U (see the header) completed from the SVD of its
// upper-left block, with cosine_sine_error of it (always_unitarity passed on).
//
// Cosines within rounding of 1 (sines below about 1e-8) are one cluster to the SVD of U00:
// its right vectors there are any basis of the cluster's span, the columns of U10 Yr are then
// not orthogonal (by about the sines) and dropping the triangular factor's off-diagonal
// entries misses U by as much. With resolve_small_sines the right vectors of every cosine
// above 1/sqrt2 are taken from the SVD of U10 on their span instead, where those sines are
// told apart, and their cosines and left vectors are recomputed from U00.
double cosine_sine_from_svd(const Eigen::MatrixXcd& U, UpperLeftSvd svd, bool resolve_small_sines,
                            Eigen::MatrixXcd& L0, Eigen::MatrixXcd& L1, Eigen::VectorXd& Cs, Eigen::VectorXd& Sn,
                            Eigen::MatrixXcd& R0, Eigen::MatrixXcd& R1, bool always_unitarity = false)
{
    const Eigen::Index m = U.rows() / 2;
    const Eigen::MatrixXcd U00 = U.topLeftCorner(m, m), U01 = U.topRightCorner(m, m);
    const Eigen::MatrixXcd U10 = U.bottomLeftCorner(m, m), U11 = U.bottomRightCorner(m, m);

    L0 = std::move(svd.L0);
    Eigen::MatrixXcd Yr = std::move(svd.Yr);
    Cs = std::move(svd.Cs);
    if (resolve_small_sines) {
        // Cosines ascend: the large ones are the last k.
        Eigen::Index k = 0;
        while (k < m && Cs(m - 1 - k) > 1.0 / std::sqrt(2.0))
            ++k;
        if (k > 0) {
            Eigen::JacobiSVD<Eigen::MatrixXcd> lower(U10 * Yr.rightCols(k), Eigen::ComputeThinV);
            Yr.rightCols(k) = (Yr.rightCols(k) * lower.matrixV()).eval();
            const Eigen::MatrixXcd upper = U00 * Yr.rightCols(k);
            for (Eigen::Index j = 0; j < k; ++j) {
                Cs(m - k + j) = upper.col(j).norm();
                L0.col(m - k + j) = upper.col(j) / Cs(m - k + j);
            }
        }
    }
    R0 = Yr.adjoint();

    Eigen::HouseholderQR<Eigen::MatrixXcd> qr(U10 * Yr);
    L1 = qr.householderQ() * Eigen::MatrixXcd::Identity(m, m);
    Eigen::MatrixXcd Rq = qr.matrixQR().triangularView<Eigen::Upper>();

    bool complex_r = false;
    for (Eigen::Index c = 0; c < m && !complex_r; ++c)
        for (Eigen::Index r = 0; r < m; ++r)
            if (std::abs(Rq(r, c).imag()) > 1e-12) {
                complex_r = true;
                break;
            }
    if (complex_r) {
        for (Eigen::Index i = 0; i < m; ++i) {
            const cd z = Rq(i, i);
            if (std::abs(z) > 1e-11) {
                const cd p = std::conj(z) / std::abs(z);
                Rq(i, i) = p * z;
                L1.col(i) /= p;
            }
        }
    }
    Sn.resize(m);
    for (Eigen::Index i = 0; i < m; ++i) {
        Sn(i) = Rq(i, i).real();
        if (Sn(i) < 0.0) {
            Sn(i) = -Sn(i);
            L1.col(i) = -L1.col(i);
        }
    }

    R1 = Eigen::MatrixXcd::Zero(m, m);
    for (Eigen::Index i = 0; i < m; ++i) {
        if (Sn(i) > Cs(i))
            R1.row(i) = -(L0.col(i).adjoint() * U01) / Sn(i);
        else
            R1.row(i) = (L1.col(i).adjoint() * U11) / Cs(i);
    }

    return cosine_sine_error(U, L0, L1, Cs, Sn, R0, R1, always_unitarity);
}

// U with every real or imaginary part below 1e-140 in modulus set to zero. The SVD's 2x2
// steps square entries unscaled: below about 1e-146 the squares are subnormal, the rotations
// stop being unitary and the singular vectors come out wrong by up to 1e-5 (seen on blocks
// of permutations with phases, whose rounding leaves such specks). They lie far below the
// rounding of any unitary.
Eigen::MatrixXcd without_specks(const Eigen::MatrixXcd& U)
{
    Eigen::MatrixXcd out = U;
    for (Eigen::Index i = 0; i < out.size(); ++i) {
        cd& z = out.data()[i];
        z = cd(std::abs(z.real()) < 1e-140 ? 0.0 : z.real(), std::abs(z.imag()) < 1e-140 ? 0.0 : z.imag());
    }
    return out;
}

// The unitary discrete Fourier transform of size m: no entry of a product with it is tiny
// unless a whole row is.
Eigen::MatrixXcd fourier(Eigen::Index m)
{
    Eigen::MatrixXcd F(m, m);
    const double scale = 1.0 / std::sqrt(static_cast<double>(m));
    for (Eigen::Index r = 0; r < m; ++r)
        for (Eigen::Index c = 0; c < m; ++c)
            F(r, c) = std::polar(scale, 2.0 * kPi * static_cast<double>((r * c) % m) / static_cast<double>(m));
    return F;
}

} // namespace

void QSDecomposition::_cosine_sine_decomposition(const Eigen::MatrixXcd& U, Eigen::MatrixXcd& L0,
                                                 Eigen::MatrixXcd& L1, std::vector<double>& theta,
                                                 Eigen::MatrixXcd& R0, Eigen::MatrixXcd& R1) const
{
    const Eigen::Index m = U.rows() / 2;
    Eigen::VectorXd Cs, Sn;
    const UpperLeftSvd svd = upper_left_svd(U);
    double off = cosine_sine_from_svd(U, svd, false, L0, L1, Cs, Sn, R0, R1);
    if (!(off <= kDemultiplexTolerance)) {
        // Tiny sines (see cosine_sine_from_svd) are the usual cause (the Fourier matrix
        // misses by up to 1e-8 at 8 targets): resolving them needs only an SVD of U10 on the
        // large cosines' span, the SVD of U00 above serves again.
        Eigen::MatrixXcd l0, l1, r0, r1;
        Eigen::VectorXd cs, sn;
        const double repaired = cosine_sine_from_svd(U, svd, true, l0, l1, cs, sn, r0, r1, true);
        if (repaired < off || std::isnan(off)) {
            L0 = std::move(l0), L1 = std::move(l1), R0 = std::move(r0), R1 = std::move(r1), Cs = std::move(cs),
            Sn = std::move(sn);
            off = repaired;
        }
    }
    if (!(off <= kDemultiplexTolerance)) {
        // A unitary U has an exact decomposition; where the factors lost it otherwise (the
        // SVD on a sparse block, see without_specks), decompose U diag(F, F) with a dense
        // unitary F instead and move F back into the right factors: U = diag(L0, L1) CS
        // diag(R0 F^H, R1 F^H). The better of the tries with and without resolved sines is
        // kept, unitarity of the factors included.
        const Eigen::MatrixXcd F = fourier(m);
        Eigen::MatrixXcd mixed = without_specks(U);
        mixed.leftCols(m) *= F;
        mixed.rightCols(m) *= F;
        const UpperLeftSvd mixed_svd = upper_left_svd(mixed);
        for (bool resolve : {true, false}) {
            Eigen::MatrixXcd l0, l1, r0, r1;
            Eigen::VectorXd cs, sn;
            cosine_sine_from_svd(mixed, mixed_svd, resolve, l0, l1, cs, sn, r0, r1);
            r0 = r0 * F.adjoint();
            r1 = r1 * F.adjoint();
            const double off2 = cosine_sine_error(U, l0, l1, cs, sn, r0, r1, true);
            if (off2 < off || std::isnan(off)) {
                L0 = l0, L1 = l1, R0 = r0, R1 = r1, Cs = cs, Sn = sn;
                off = off2;
            }
            if (off <= kDemultiplexTolerance)
                break;
        }
    }
    for (Eigen::Index i = 0; i < m; ++i)
        theta.push_back(std::atan2(Sn(i), Cs(i)));
    // Beyond 0.01 the input is refused; beyond kExactMiss only an input that is itself off
    // unitary (a caller's approximate matrix) is accepted.
    if (!(off <= kExactMiss) && (!(off <= 0.01) || unitarity_deviation(U) <= kExactUnitary))
        ZV_LOG_THROW_AT("Decomposition.cpp", 433, "Zorvath::QSDecomposition::_cosine_sine_decomposition", "csd fail!");
}

QCircuit QSDecomposition::_demultiplex(const std::vector<Eigen::MatrixXcd>& blocks,
                                       const std::vector<size_t>& q) const
{
    if (mode == DecompositionMode::QSD)
        return _qs_demultiplex(blocks, q);
    if (mode == DecompositionMode::CSD) {
        if (!blocks.empty() && blocks.front().rows() == 2)
            return uc_decomposition(std::vector<size_t>(q.begin() + 1, q.end()), q[0], blocks, false);
        return _csd_demultiplex(blocks, q);
    }
    ZV_LOG_THROW_AT("Decomposition.cpp", 459, "Zorvath::QSDecomposition::_demultiplex", "QSDecomposition DecompositionMode error.");
}

QCircuit QSDecomposition::_qs_demultiplex(const std::vector<Eigen::MatrixXcd>& blocks,
                                          const std::vector<size_t>& q) const
{
    if (blocks.size() != 2)
        throw std::runtime_error("um_vec size != 2 ");
    const Eigen::MatrixXcd& U0 = blocks[0];
    const Eigen::MatrixXcd& U1 = blocks[1];
    const Eigen::MatrixXcd M = U0 * U1.adjoint();

    // diag(U0, U1) = diag(V, V) diag(D, D^H) diag(W, W) with M = V D^2 V^H, W = D V^H U1.
    Eigen::MatrixXcd V, W, rebuilt0, rebuilt1;
    Eigen::VectorXcd d;
    const auto demultiplex = [&](bool shifted_schur, bool mixed) {
        if (mixed) {
            const Eigen::MatrixXcd F = fourier(M.rows());
            eigen_of_normal(F.adjoint() * M * F, shifted_schur, V, d);
            V = (F * V).eval();
        } else {
            eigen_of_normal(M, shifted_schur, V, d);
        }
        if (V.rows() != V.cols() || !V.isUnitary(1e-6)) {
            std::cout << "need closest unitary\n";
            std::cout.flush();
            Eigen::BDCSVD<Eigen::MatrixXcd> svd(V, Eigen::ComputeThinU | Eigen::ComputeThinV);
            V = svd.matrixU() * svd.matrixV().adjoint();
        }
        const Eigen::MatrixXcd D = d.asDiagonal();
        W = D * V.adjoint() * U1;
        rebuilt0 = V * d.asDiagonal() * W;
        rebuilt1 = V * d.conjugate().asDiagonal() * W;
    };
    const auto sound = [&] {
        return max_distance(U0, rebuilt0) <= kDemultiplexTolerance && max_distance(U1, rebuilt1) <= kDemultiplexTolerance;
    };
    demultiplex(false, false);
    // A sound eigenbasis rebuilds both blocks to rounding; where the first solver lost that,
    // the Schur form of the shifted matrix takes over, and where that too misses (a sparse M,
    // whose QR iteration leaves clustered eigenvalues coupled), the one of F^H M F with the
    // unitary Fourier matrix F, whose Schur vectors V' give V = F V'.
    if (!sound())
        demultiplex(true, false);
    if (!sound()) {
        // The mixed form is kept only where it rebuilds the blocks better than the shifted one.
        const auto miss = [&] { return std::max(max_distance(U0, rebuilt0), max_distance(U1, rebuilt1)); };
        const double shifted_miss = miss();
        Eigen::MatrixXcd V2 = V, W2 = W, r0 = rebuilt0, r1 = rebuilt1;
        Eigen::VectorXcd d2 = d;
        demultiplex(true, true);
        if (!(miss() < shifted_miss)) {
            V = std::move(V2);
            W = std::move(W2);
            d = std::move(d2);
            rebuilt0 = std::move(r0);
            rebuilt1 = std::move(r1);
        }
    }

    // As in the cosine-sine step: blocks that are exact unitaries must be rebuilt exactly.
    const bool exact = max_distance(U0, rebuilt0) <= kExactMiss && max_distance(U1, rebuilt1) <= kExactMiss;
    const bool ok = V.rows() == V.cols() && V.isUnitary(1e-6) && W.rows() == W.cols() && W.isUnitary(1e-6) &&
                    is_approx_equal(U0, rebuilt0, 0.01) && is_approx_equal(U1, rebuilt1, 0.01) &&
                    (exact || unitarity_deviation(U0) > kExactUnitary || unitarity_deviation(U1) > kExactUnitary);
    if (!ok)
        ZV_LOG_THROW_AT("Decomposition.cpp", 560, "Zorvath::QSDecomposition::_qs_demultiplex", "Demultiplexing of unitary not correct!");

    const size_t n = q.size();
    const std::vector<size_t> r(q.begin(), q.end() - 1);
    std::vector<double> angles(static_cast<size_t>(d.size()));
    for (Eigen::Index i = 0; i < d.size(); ++i)
        angles[static_cast<size_t>(i)] = -2.0 * std::arg(d(i));
    QCircuit result;
    result << _decompose(W, r);
    result << uc_rz_circuit(r, q[n - 1], angles);
    result << _decompose(V, r);
    return result;
}

QCircuit QSDecomposition::_csd_demultiplex(const std::vector<Eigen::MatrixXcd>& blocks,
                                           const std::vector<size_t>& q) const
{
    std::vector<Eigen::MatrixXcd> Rs, Ls;
    std::vector<double> angles;
    for (const auto& block : blocks) {
        Eigen::MatrixXcd L0, L1, R0, R1;
        std::vector<double> theta;
        _cosine_sine_decomposition(block, L0, L1, theta, R0, R1);
        Rs.push_back(R0);
        Rs.push_back(R1);
        for (double t : theta)
            angles.push_back(2.0 * t);
        Ls.push_back(L0);
        Ls.push_back(L1);
    }
    QCircuit result;
    result << _demultiplex(Rs, q);
    const size_t n = q.size();
    const size_t t = q[n - log2_floor(static_cast<Eigen::Index>(Rs.size()))];
    std::vector<size_t> controls = q;
    controls.erase(std::find(controls.begin(), controls.end(), t));
    result << uc_ry_circuit(controls, t, angles);
    result << _demultiplex(Ls, q);
    return result;
}

} // namespace Zorvath
