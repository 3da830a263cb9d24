#pragma once
// Dense reference for synthesis tests: the unitary of a gate list on n qubits, built from
// each gate's own matrix (controls embedded, dagger applied) with qubit 0 least significant.
#include <algorithm>
#include <complex>
#include <random>
#include <vector>

#include <Eigen/Dense>
#include <unsupported/Eigen/KroneckerProduct>

#include "Core/QuantumCircuit/QCircuit.hpp"
#include "Core/QuantumCircuit/QGate.hpp"

namespace zv_synth_test {

using cd = std::complex<double>;
const double kPi = 3.14159265358979323846;

// `g` embedded into the 2^n space; bit j of its index is qubits[j] after sorting the list
// ascending (a gate's own matrix), or as listed when `sorted` is false.
inline Eigen::MatrixXcd embed(const Eigen::MatrixXcd& g, std::vector<size_t> qubits, size_t n, bool sorted = true)
{
    if (sorted)
        std::sort(qubits.begin(), qubits.end());
    const size_t dim = size_t(1) << n;
    const size_t m = qubits.size();
    Eigen::MatrixXcd full = Eigen::MatrixXcd::Zero(dim, dim);
    for (size_t x = 0; x < dim; ++x) {
        size_t sub_in = 0, rest = x;
        for (size_t j = 0; j < m; ++j) {
            sub_in |= ((x >> qubits[j]) & 1) << j;
            rest &= ~(size_t(1) << qubits[j]);
        }
        for (size_t sub_out = 0; sub_out < (size_t(1) << m); ++sub_out) {
            size_t y = rest;
            for (size_t j = 0; j < m; ++j)
                y |= ((sub_out >> j) & 1) << qubits[j];
            full(y, x) += g(sub_out, sub_in);
        }
    }
    return full;
}

inline Eigen::MatrixXcd gates_unitary(const std::vector<Zorvath::QGate>& gates, size_t n)
{
    Eigen::MatrixXcd u = Eigen::MatrixXcd::Identity(size_t(1) << n, size_t(1) << n);
    for (const auto& g : gates)
        u = embed(g.matrix(true), g.qubits(), n) * u;
    return u;
}

inline Eigen::MatrixXcd circuit_unitary(const Zorvath::QCircuit& c, size_t n)
{
    return gates_unitary(c.gate_operations(false), n);
}

// max |A - e^{i phi} B| over entries for the best phase phi (B = 0 gives the norm of A).
inline double phase_distance(const Eigen::MatrixXcd& A, const Eigen::MatrixXcd& B)
{
    const cd s = (B.adjoint() * A).trace();
    const cd ph = std::abs(s) > 0 ? s / std::abs(s) : cd(1.0, 0.0);
    return (A - ph * B).cwiseAbs().maxCoeff();
}

inline Eigen::Matrix2cd pauli(char p)
{
    Eigen::Matrix2cd m;
    switch (p) {
    case 'X':
        m << 0, 1, 1, 0;
        break;
    case 'Y':
        m << 0, cd(0, -1), cd(0, 1), 0;
        break;
    case 'Z':
        m << 1, 0, 0, -1;
        break;
    default:
        m.setIdentity();
    }
    return m;
}

// exp(i (a XX + b YY + c ZZ)); the three terms commute.
inline Eigen::Matrix4cd canonical_gate(double a, double b, double c)
{
    auto term = [](double t, char p) {
        const Eigen::Matrix4cd pp = Eigen::kroneckerProduct(pauli(p), pauli(p));
        return Eigen::Matrix4cd(std::cos(t) * Eigen::Matrix4cd::Identity() + cd(0, std::sin(t)) * pp);
    };
    return term(a, 'X') * term(b, 'Y') * term(c, 'Z');
}

inline Eigen::Matrix4cd kron2(const Eigen::MatrixXcd& left, const Eigen::MatrixXcd& right)
{
    return Eigen::kroneckerProduct(left, right);
}

// Column j of the matrix goes to row perm[j] with the phase e^{i phases[j]}.
inline Eigen::MatrixXcd permutation_with_phases(const std::vector<int>& perm, const std::vector<double>& phases)
{
    Eigen::MatrixXcd m = Eigen::MatrixXcd::Zero(Eigen::Index(perm.size()), Eigen::Index(perm.size()));
    for (size_t j = 0; j < perm.size(); ++j)
        m(perm[j], Eigen::Index(j)) = std::polar(1.0, phases[j]);
    return m;
}

inline Eigen::MatrixXcd random_permutation_with_phases(int dim, std::mt19937_64& rng)
{
    std::vector<int> perm(static_cast<size_t>(dim));
    for (int i = 0; i < dim; ++i)
        perm[static_cast<size_t>(i)] = i;
    std::shuffle(perm.begin(), perm.end(), rng);
    std::uniform_real_distribution<double> ud(-kPi, kPi);
    std::vector<double> phases(static_cast<size_t>(dim));
    for (double& p : phases)
        p = ud(rng);
    return permutation_with_phases(perm, phases);
}

// The matrix of a reported fault: np.random.default_rng(1), permutation(128), then 128
// phases uniform in [-pi, pi).
inline Eigen::MatrixXcd reported_permutation()
{
    const std::vector<int> perm = {
        89, 43, 90, 24, 100, 64, 84, 61, 6, 20, 87, 92, 103, 112, 45, 66, 27, 121, 7, 22, 5, 34, 44, 35, 19, 8,
        91, 13, 47, 17, 67, 104, 96, 124, 16, 78, 63, 60, 95, 14, 48, 79, 122, 109, 21, 23, 30, 29, 81, 38, 113,
        94, 107, 55, 108, 54, 65, 83, 52, 28, 88, 31, 15, 39, 80, 111, 56, 73, 3, 70, 62, 125, 114, 75, 68, 33,
        97, 119, 110, 25, 9, 57, 101, 0, 86, 71, 123, 99, 49, 18, 4, 85, 37, 93, 1, 11, 12, 106, 105, 116, 40,
        10, 58, 117, 26, 126, 120, 53, 50, 98, 2, 42, 76, 74, 51, 36, 69, 72, 32, 41, 46, 82, 118, 77, 59, 102,
        115, 127};
    const std::vector<double> phases = {
        -2.747524323996315, 2.045100246780401, -2.107963013955443, -0.7844745571695415, -1.1514680592560744,
        1.2022060487764064, -2.0195924523691167, -0.6518417572686532, -3.104995643187057, -1.4922897312260295,
        -0.49518528447802934, -2.4760698953920413, 0.8366686164417265, -0.7513164705442117, 1.415563561517252,
        0.9667686600192669, -0.43211508160877177, 2.307942804076842, 0.8302294288394978, 1.949511250348964,
        -0.9940330660577721, 0.27438223921980986, -1.9082229491916554, 3.1173470360399564, -1.6134248217814176,
        -1.5276467576160273, -2.6817258661114654, -1.5217678841644273, 1.6532853295805205, 1.2434019757012411,
        -2.3331150165309547, -0.7776164294215255, -0.49686553145180934, 1.0366265926575684,
        -0.27690649187568583, 0.5436106799119402, 2.1343013104708284, 1.4229756607786008, -0.848184378498988,
        -0.32423555092297685, -0.8312681198572873, -2.4521094250146276, -1.8645883699713708,
        -1.3583838921738032, -1.1678311762543219, -1.1746549466083311, 0.48191853022539144, 2.96371552435794,
        1.7257656569619844, 1.829248545580553, 1.629032033204771, 0.6093918834035592, 2.6244378531789563,
        1.1914814065032804, 0.002239520368934933, -2.657260800597763, -0.07257564666280425, -1.8043360707549974,
        -2.307837226526689, 0.03810703212573863, 1.7912437217382067, -1.2880125066308383, 1.6887427728460738,
        0.1610350433630936, -2.2050963030827724, 2.921478497285915, -0.6180378328223695, -1.2865811162338414,
        2.1802550639811065, -2.3595853210018447, 1.467692152915598, -1.9614549907776544, -0.6754940933587137,
        -1.684522744499753, 2.1439987100831885, -0.6906819601365934, 2.9825829073257486, 0.7870411184325037,
        1.2165681501398184, 0.13524633111765194, -1.2002882047723014, -0.656238360672631, 2.7704712093504273,
        -1.8773956590390763, 3.067569826834199, 1.6229835969007498, -0.8809847233361228, 0.8891561063478504,
        -0.7478150435968032, -0.744601864433796, 0.023894640786203958, -3.036520066395807,
        -0.040391080111737754, 2.9631402222586907, -1.3479617223735876, 1.5595994334482732, -0.3594680053165016,
        -1.8266410815424987, 2.5447062023344316, -3.0358637057273508, -1.2345898253819, 3.135472091720094,
        -1.4944757554446497, 2.1931114112977017, 0.6640268068499973, 1.9228790610067321, 0.818810606267085,
        -0.8627010903637058, 1.63858425957216, -2.975185325049075, -0.3341840801943432, -0.8051614837743584,
        -0.14404827093188777, -2.339728231305516, -1.7435407827295963, 0.38988163920162444, -0.7051674435222814,
        1.8325299857129762, 0.6605926729954539, 2.26990552582712, 1.4599661990481847, 0.6397755908829836,
        -1.3344505277563043, 1.7766364175249265, -1.5628318982546539, -2.6690273009008862, 2.9082639184883616,
        0.25139781598468414};
    return permutation_with_phases(perm, phases);
}

// A 6-target permutation with phases e^{i pi k/4} that used to be refused on every road: the SVD
// of a cosine-sine block holding entries near 1e-160 came out non-unitary.
inline Eigen::MatrixXcd reported_permutation_6()
{
    const std::vector<int> perm = {55, 28, 49, 1,  17, 61, 23, 30, 29, 20, 54, 63, 45, 32, 37, 34,
                                   8,  2,  35, 15, 44, 39, 16, 53, 51, 58, 36, 3,  31, 60, 46, 50,
                                   43, 4,  59, 48, 33, 25, 6,  11, 62, 27, 57, 0,  18, 26, 14, 9,
                                   38, 52, 22, 21, 7,  42, 41, 12, 47, 10, 19, 56, 5,  24, 40, 13};
    const std::vector<int> k = {3, 3, 6, 2, 7, 3, 0, 1, 1, 0, 5, 3, 2, 3, 2, 0, 2, 4, 2, 0, 1, 4,
                                1, 2, 3, 2, 7, 2, 0, 4, 4, 2, 5, 7, 6, 7, 2, 2, 1, 0, 6, 3, 2, 6,
                                0, 2, 6, 7, 3, 6, 7, 7, 1, 0, 2, 0, 7, 6, 5, 3, 2, 2, 6, 4};
    std::vector<double> phases(k.size());
    for (size_t j = 0; j < k.size(); ++j)
        phases[j] = kPi * k[j] / 4;
    return permutation_with_phases(perm, phases);
}

// An 8-target permutation with phases exp(i pi k/4) whose demultiplexing step missed by
// 1.9e-7 after both Schur forms (the shifted one left clustered eigenvalues coupled).
inline Eigen::MatrixXcd reported_permutation_8()
{
    const std::vector<int> perm = {
        172, 109, 237, 222, 197, 92, 69, 178, 173, 51, 98, 18, 189, 241, 255, 106, 186, 119, 148, 117, 29, 168,
        23, 110, 107, 50, 10, 163, 123, 208, 228, 198, 242, 56, 132, 95, 79, 216, 213, 251, 102, 149, 239, 164,
        36, 67, 73, 96, 235, 207, 55, 41, 84, 19, 137, 4, 254, 174, 183, 184, 203, 152, 129, 115, 253, 224, 161,
        58, 191, 130, 133, 138, 179, 247, 143, 3, 160, 93, 68, 229, 206, 155, 141, 90, 24, 199, 214, 252, 112,
        7, 85, 246, 212, 236, 14, 169, 230, 248, 64, 38, 83, 195, 2, 120, 177, 180, 121, 147, 81, 122, 157, 62,
        233, 104, 151, 205, 101, 76, 5, 181, 8, 232, 35, 74, 100, 215, 71, 124, 126, 170, 16, 194, 162, 187, 88,
        70, 37, 78, 204, 200, 128, 20, 33, 94, 210, 114, 105, 202, 125, 225, 32, 188, 131, 156, 134, 209, 193,
        145, 227, 44, 146, 46, 135, 176, 53, 111, 243, 22, 65, 136, 144, 249, 113, 66, 75, 1, 103, 116, 182,
        175, 118, 139, 17, 21, 201, 82, 231, 158, 77, 154, 48, 153, 39, 57, 97, 49, 211, 167, 165, 27, 171, 43,
        240, 218, 226, 59, 234, 45, 54, 166, 0, 108, 244, 159, 30, 190, 61, 127, 28, 9, 13, 99, 15, 250, 221,
        60, 223, 12, 47, 86, 196, 89, 140, 192, 219, 87, 11, 63, 142, 150, 40, 72, 25, 185, 6, 80, 52, 34, 245,
        91, 26, 220, 217, 238, 31, 42};
    const std::vector<int> k = {
        1, 6, 5, 3, 7, 1, 3, 2, 3, 1, 1, 1, 1, 0, 0, 4, 0, 1, 2, 7, 7, 6, 3, 6, 0, 3, 6, 4, 7, 4, 1, 2, 7, 5, 3,
        1, 3, 3, 2, 0, 5, 1, 1, 5, 2, 0, 1, 2, 5, 5, 5, 1, 3, 2, 7, 3, 0, 2, 5, 4, 5, 7, 4, 3, 3, 4, 0, 7, 3, 6,
        5, 5, 7, 2, 2, 7, 0, 2, 2, 4, 0, 4, 1, 5, 3, 0, 2, 0, 2, 6, 3, 6, 4, 7, 4, 1, 4, 3, 6, 7, 7, 3, 6, 4, 2,
        4, 7, 4, 6, 5, 2, 1, 1, 4, 1, 7, 1, 3, 2, 1, 0, 0, 0, 1, 2, 7, 2, 5, 1, 2, 4, 5, 0, 7, 0, 2, 3, 2, 3, 6,
        6, 4, 7, 0, 7, 1, 7, 1, 4, 1, 7, 3, 0, 5, 0, 4, 4, 1, 0, 6, 0, 4, 3, 2, 0, 7, 3, 3, 7, 6, 5, 5, 2, 3, 2,
        4, 7, 1, 7, 3, 7, 0, 6, 7, 3, 6, 1, 6, 0, 7, 4, 3, 7, 3, 1, 4, 4, 1, 2, 1, 4, 1, 5, 7, 1, 1, 0, 4, 5, 0,
        5, 3, 6, 4, 0, 6, 7, 7, 1, 1, 2, 6, 1, 6, 4, 3, 4, 0, 4, 2, 5, 7, 1, 4, 4, 1, 0, 4, 4, 7, 6, 1, 5, 3, 5,
        2, 4, 5, 4, 1, 0, 1, 3, 5, 6, 4};
    std::vector<double> phases(k.size());
    for (size_t j = 0; j < k.size(); ++j)
        phases[j] = kPi * k[j] / 4;
    return permutation_with_phases(perm, phases);
}

// The gates of a list on n qubits applied in turn to the columns of `states` (2^n rows), each
// gate's own matrix mixing the rows it acts on; the states of a few thousand gates at 7 qubits
// are too slow as dense products. Works on the transpose so that those rows are contiguous.
inline Eigen::MatrixXcd apply_gates(const std::vector<Zorvath::QGate>& gates, size_t n, const Eigen::MatrixXcd& states)
{
    const Eigen::Index dim = Eigen::Index(1) << n;
    Eigen::MatrixXcd ut = states.transpose();
    Eigen::MatrixXcd in, out;
    for (const Zorvath::QGate& g : gates) {
        std::vector<size_t> qs = g.qubits();
        std::sort(qs.begin(), qs.end());
        const Eigen::MatrixXcd mt = g.matrix(true).transpose();
        const Eigen::Index sub = Eigen::Index(1) << qs.size();
        std::vector<Eigen::Index> offset(static_cast<size_t>(sub), 0);
        Eigen::Index mask = 0;
        for (size_t j = 0; j < qs.size(); ++j) {
            mask |= Eigen::Index(1) << qs[j];
            for (Eigen::Index s = 0; s < sub; ++s)
                if ((s >> j) & 1)
                    offset[static_cast<size_t>(s)] |= Eigen::Index(1) << qs[j];
        }
        in.resize(ut.rows(), sub);
        out.resize(ut.rows(), sub);
        for (Eigen::Index base = 0; base < dim; ++base) {
            if (base & mask)
                continue;
            for (Eigen::Index s = 0; s < sub; ++s)
                in.col(s) = ut.col(base | offset[static_cast<size_t>(s)]);
            out.noalias() = in * mt;
            for (Eigen::Index s = 0; s < sub; ++s)
                ut.col(base | offset[static_cast<size_t>(s)]) = out.col(s);
        }
    }
    return ut.transpose();
}

// `count` seeded Haar-random states of n qubits, one per column.
inline Eigen::MatrixXcd random_states(size_t n, int count, unsigned seed)
{
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> nd(0.0, 1.0);
    Eigen::MatrixXcd s(Eigen::Index(1) << n, count);
    for (Eigen::Index c = 0; c < s.cols(); ++c) {
        for (Eigen::Index r = 0; r < s.rows(); ++r)
            s(r, c) = cd(nd(rng), nd(rng));
        s.col(c).normalize();
    }
    return s;
}

} // namespace zv_synth_test
