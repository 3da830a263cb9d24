// The first call after a fork against the call after it, with a team of every processor of
// the process's set whatever the load (a busy machine would otherwise get one thread):
//
//     taskset -c 0-3 build/py/bench/bench_team_start QUBITS FORKS
//
// The work is the circuit of a 1-D chain (H on every qubit, then CNOT(q, q + 1) and
// RX(q + 1, 0.3) down the chain) applied to |0...0>. The program times its first two calls,
// five more, then forks FORKS children that exec /bin/true, sleeps 50 ms after each, and
// times the next two calls. Prints the first and second call of the process, and the medians
// of the first and the second call after a fork, in ms. Built from the same file against an
// older build's library, it gives the figures before.
#include "Core/Platform/KernelThreads.hpp"
#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.hpp"

#include <algorithm>
#include <chrono>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Zorvath;

namespace {

double now_ms()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const size_t n = argc > 1 ? size_t(std::atoi(argv[1])) : 14;
    const int forks = argc > 2 ? std::atoi(argv[2]) : 20;
    cpu_set_t set;
    CPU_ZERO(&set);
    assume_free_processors(sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1);
    QCircuit c;
    for (size_t q = 0; q < n; ++q)
        c << H(q);
    for (size_t q = 0; q + 1 < n; ++q)
        c << CNOT(q, q + 1) << RX(q + 1, 0.3);
    const auto call = [&] {
        const double t = now_ms();
        std::vector<std::complex<double>> state(size_t(1) << n);
        state[0] = 1.0;
        CPUQVM<double> qvm;
        qvm.apply_circuit_to(c, state);
        return now_ms() - t;
    };
    const double fresh_first = call(), fresh_second = call();
    for (int i = 0; i < 5; ++i)
        call();
    std::vector<double> first, second;
    for (int i = 0; i < forks; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            execl("/bin/true", "true", static_cast<char*>(nullptr));
            _exit(1);
        }
        waitpid(pid, nullptr, 0);
        usleep(50000);
        first.push_back(call());
        second.push_back(call());
    }
    std::printf("qubits %zu: process first %.2f second %.2f; after a fork: first %.2f second %.2f (medians of %d)\n", n,
                fresh_first, fresh_second, median(first), median(second), forks);
    return 0;
}
