// CPUQVM<double>::set_state_and_apply_circuit and apply_circuit on small circuits (the C++
// road bench_apply_circuit_small.py cannot reach): mean time of one call in microseconds.
// Usage: bench_set_state_small [seconds per case, default 0.2]; pin it to one processor and
// alternate builds to compare them.
#include <chrono>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.hpp"

using namespace Zorvath;

namespace {

// The gates of bench_apply_circuit_small.py: H, CNOT, RZ and a controlled X in turn.
QCircuit small_circuit(size_t n, size_t gates)
{
    QCircuit c;
    for (size_t i = 0; i < gates; ++i) {
        const size_t q = (i * 5 + i / n) % n;
        if (i % 4 == 0) {
            c << H(q);
        } else if (i % 4 == 1) {
            c << CNOT(q, (q + 1) % n);
        } else if (i % 4 == 2) {
            c << RZ(q, 0.1 * double(i));
        } else {
            QGate g = X(q);
            g.add_control_qubits({(q + n - 1) % n});
            c << g;
        }
    }
    return c;
}

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 0.2;
    struct Case {
        const char* name;
        size_t n, gates;
        bool set;
    };
    const Case cases[] = {{"set_state 3q x 30", 3, 30, true},
                          {"set_state 6q x 100", 6, 100, true},
                          {"apply 3q x 30", 3, 30, false},
                          {"apply 6q x 100", 6, 100, false}};
    for (const Case& k : cases) {
        const QCircuit c = small_circuit(k.n, k.gates);
        std::vector<std::complex<double>> zero(size_t(1) << k.n);
        zero[0] = 1;
        CPUQVM<double> qvm;
        qvm.init_state(zero);
        auto call = [&] {
            if (k.set)
                qvm.set_state_and_apply_circuit(c, zero);
            else
                qvm.apply_circuit(c);
        };
        for (int i = 0; i < 10; ++i)
            call();
        size_t calls = 0;
        double elapsed = 0;
        const auto start = std::chrono::steady_clock::now();
        do {
            call();
            ++calls;
            elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        } while (elapsed < seconds);
        std::printf("%-20s %10.3f\n", k.name, elapsed / double(calls) * 1e6);
    }
}
