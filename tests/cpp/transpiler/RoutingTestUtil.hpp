#pragma once
// Helpers of the routing and layout tests: gate lists applied to dense matrices without
// forming 2^n x 2^n embeddings, and small topologies.
#include <algorithm>
#include <vector>

#include <Eigen/Dense>

#include "Core/QuantumCircuit/QGate.hpp"

namespace zv_routing_test {

using Zorvath::QGate;

// Left-multiplies u by the gate's own matrix (ascending qubits, lowest = least significant
// bit) without forming the 2^n x 2^n embedding.
inline void apply_gate(Eigen::MatrixXcd& u, const QGate& g)
{
    std::vector<size_t> qs = g.qubits();
    std::sort(qs.begin(), qs.end());
    const Eigen::MatrixXcd m = g.matrix(true);
    const size_t k = qs.size(), sub = size_t(1) << k, dim = size_t(u.rows());
    size_t mask = 0;
    for (size_t q : qs)
        mask |= size_t(1) << q;
    std::vector<size_t> idx(sub);
    Eigen::VectorXcd in(Eigen::Index(sub), 1);
    for (size_t base = 0; base < dim; ++base) {
        if (base & mask)
            continue;
        for (size_t s = 0; s < sub; ++s) {
            size_t x = base;
            for (size_t j = 0; j < k; ++j)
                x |= ((s >> j) & 1) << qs[j];
            idx[s] = x;
        }
        for (Eigen::Index col = 0; col < u.cols(); ++col) {
            for (size_t s = 0; s < sub; ++s)
                in(Eigen::Index(s)) = u(Eigen::Index(idx[s]), col);
            const Eigen::VectorXcd out = m * in;
            for (size_t s = 0; s < sub; ++s)
                u(Eigen::Index(idx[s]), col) = out(Eigen::Index(s));
        }
    }
}

inline Eigen::MatrixXcd unitary_of(const std::vector<QGate>& gates, size_t n)
{
    Eigen::MatrixXcd u = Eigen::MatrixXcd::Identity(Eigen::Index(1) << n, Eigen::Index(1) << n);
    for (const QGate& g : gates)
        apply_gate(u, g);
    return u;
}

// Edge lists of small coupling graphs.
inline std::vector<std::vector<int>> line_edges(int n)
{
    std::vector<std::vector<int>> e;
    for (int i = 0; i + 1 < n; ++i)
        e.push_back({i, i + 1});
    return e;
}

inline std::vector<std::vector<int>> ring_edges(int n)
{
    std::vector<std::vector<int>> e = line_edges(n);
    e.push_back({n - 1, 0});
    return e;
}

inline std::vector<std::vector<int>> grid_edges(int rows, int cols)
{
    std::vector<std::vector<int>> e;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const int q = r * cols + c;
            if (c + 1 < cols)
                e.push_back({q, q + 1});
            if (r + 1 < rows)
                e.push_back({q, q + cols});
        }
    return e;
}

} // namespace zv_routing_test
