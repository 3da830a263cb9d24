#pragma once
// Shared helpers of the C++ tests.
#include <gtest/gtest.h>

#include <complex>
#include <random>
#include <string>

#include <Eigen/Dense>

// Expects `stmt` to throw `exc` whose what() equals `text`, or with `prefix_only` begins with
// it; `how` names the comparison in the failure message.
#define ZV_EXPECT_THROW_TEXT(stmt, exc, text, prefix_only, how)                             \
    do {                                                                                  \
        bool zv_caught = false;                                                           \
        try {                                                                             \
            stmt;                                                                         \
        } catch (const exc& e) {                                                          \
            zv_caught = true;                                                             \
            const std::string zv_text(text), zv_what(e.what());                           \
            EXPECT_EQ((prefix_only) ? zv_what.substr(0, zv_text.size()) : zv_what, zv_text); \
        } catch (const std::exception& e) {                                               \
            ADD_FAILURE() << "wrong exception type, what()=" << e.what();                 \
            zv_caught = true;                                                             \
        }                                                                                 \
        if (!zv_caught)                                                                   \
            ADD_FAILURE() << "expected " #exc " " how " \"" << (text) << "\"";            \
    } while (0)

// Expects `stmt` to throw `exc` whose what() equals `msg` exactly.
#define EXPECT_THROW_MSG(stmt, exc, msg) ZV_EXPECT_THROW_TEXT(stmt, exc, msg, false, "with")

// As EXPECT_THROW_MSG, for texts whose tail depends on the machine: what() begins with `prefix`.
#define EXPECT_THROW_PREFIX(stmt, exc, prefix) ZV_EXPECT_THROW_TEXT(stmt, exc, prefix, true, "beginning")

namespace zv_test {

// Haar-random unitary of size d (QR of a complex Ginibre matrix with phase fix).
inline Eigen::MatrixXcd random_unitary(int d, std::mt19937_64& rng)
{
    std::normal_distribution<double> nd;
    Eigen::MatrixXcd a(d, d);
    for (int i = 0; i < d; ++i)
        for (int j = 0; j < d; ++j)
            a(i, j) = {nd(rng), nd(rng)};
    Eigen::HouseholderQR<Eigen::MatrixXcd> qr(a);
    Eigen::MatrixXcd q = qr.householderQ();
    Eigen::MatrixXcd r = qr.matrixQR().triangularView<Eigen::Upper>();
    for (int j = 0; j < d; ++j) {
        const auto ph = r(j, j) / std::abs(r(j, j));
        q.col(j) *= ph;
    }
    return q;
}

// Normalised Haar-random state of 2^n amplitudes.
inline Eigen::VectorXcd random_state(int n, std::mt19937_64& rng)
{
    std::normal_distribution<double> nd;
    Eigen::VectorXcd v(Eigen::Index(1) << n);
    for (auto& x : v)
        x = {nd(rng), nd(rng)};
    return v / v.norm();
}

} // namespace zv_test
