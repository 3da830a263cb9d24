#pragma once
// The start of a new OpenMP team: its threads spread over the processors before its loops.
//
// A thread the runtime starts goes where the system puts a new thread, which is often the
// processor of the thread that starts it (seen pinned to 4 of 8 processors: the first new
// thread of a team joined the caller's processor while one processor stayed unused). Between
// loops the runtime's threads wait busily, so two of them on one processor take turns at
// each loop until the system's periodic balancing moves one: a scheduler tick or more per
// loop for the team's first loops. So before the first loop of a team that may have new
// threads, an empty parallel region of that team lets each thread that never ran one sleep
// once (a thread that wakes is placed on an idle processor of its set when the system finds
// one), while the others give their processor up. The library never writes a thread's
// affinity: the user's last set always holds. A team that still has two of its threads on
// one processor after that while a processor of their sets holds none of the team (waking
// looks for an idle processor only among those that share a cache with the thread's last
// one: seen on this machine for the first new thread of most teams) waits up to 5 ms, every
// thread giving its processor up, for the system's balancing to move one; one still stacked
// then ends, so that the runtime starts fresh threads
// for the next team, and the calling thread's loops run on it alone meanwhile: for
// kStackedWaitNanoseconds, twice as long after each further team in a row that ends so (at
// most kStackedWaitMaxNanoseconds), from the first again after a team that spreads. About
// 0.1 ms on a quiet machine; each wait lasts 2 ms at most. A team may be new on a thread's
// first team, after the team ended (a fork ends the forking thread's team) and when it grows.
#include <cstdint>
#include <vector>

namespace Zorvath {

// Returns `threads`, or 1 while the calling thread's last new team ended stacked (above);
// before a team of `threads` (2 or more) that may have threads that never ran a loop of this
// library, outside a parallel region, runs the empty region above on the calling thread's
// team. Cheap otherwise (a thread-local check).
int start_team(int threads);

// Called when the calling thread's team has ended (every thread's next team starts anew).
void team_ended();

// How long a calling thread's loops run on one thread after its new team ended stacked, and
// the longest such wait after teams in a row that did.
constexpr std::int64_t kStackedWaitNanoseconds = 20'000'000;
constexpr std::int64_t kStackedWaitMaxNanoseconds = 1'280'000'000;

// How long the calling thread's loops run on one thread after the `in_row`-th new team in a
// row (0: the first) ended stacked.
std::int64_t stacked_wait_nanoseconds(int in_row);

// True when a team is stacked: thread t of it runs on processor cpus[t] (-1: unknown, on no
// processor) and may run on the processors sets[t], and two of its threads share a processor
// while a processor in the set of one of them holds no thread of the team.
bool team_stacked(const std::vector<int>& cpus, const std::vector<std::vector<int>>& sets);

// Tests: judge new teams stacked or not even while a test gives the free processors
// (free_processors_assumed; by default such teams are kept).
void judge_stacked_teams_always(bool always);

// Tests: the threads that slept once in a new team so far, and the new teams that ended
// stacked (this copy of the library).
std::uint64_t team_threads_placed();
std::uint64_t teams_ended_stacked();

} // namespace Zorvath
