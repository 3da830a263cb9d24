#pragma once
// The start of a new OpenMP team: its threads spread over the processors before its loops.
//
// A thread the runtime starts goes where the system puts a new thread, which is often the
// processor of the thread that starts it (seen pinned to 4 of 8 processors: the first new
// thread of a team joined the caller's processor, and one processor stayed unused). Between
// loops the runtime's threads wait busily, so two of them on one processor take turns at
// each loop until the system's periodic balancing moves one, a scheduler tick or more per
// loop for the team's first loops. A thread that sleeps is placed anew when it wakes, on a
// free processor of its set if there is one: so before the first loop of a team that may
// have new threads, an empty parallel region of that team lets each of its threads that has
// never slept sleep once, while the others give their processor up until the sleepers are
// back (about 0.1 ms on a quiet machine, 2 ms at most). Teams are new on a thread's first
// team, after the team ended (a fork ends the forking thread's team) and when a team grows.
// Where no processor of the set is free, the sleepers wake where they were, as before.
#include <cstdint>
#include <vector>

namespace Zorvath {

// Returns `threads`; before a team of `threads` (2 or more) that may have threads that never
// ran a loop of this library, outside a parallel region, runs the empty region above on the
// calling thread's team. Cheap otherwise (a thread-local check).
int start_team(int threads);

// Called when the calling thread's team has ended (every thread's next team starts anew).
void team_ended();

// The move of a new thread that shares a processor with another of its team: `cpus` holds
// the processor of each thread of the team by its number (-1: unknown); the thread `t`
// (the calling one) moves when a thread numbered before it is on its processor, to the
// processors of its set no thread of the team is on (the first for the first such thread,
// and so on), through a set of that one processor, and then has its own set back. Returns
// the processor it moved to, or -1 (none free, or it was the first on its processor).
int move_off_shared_processor(const std::vector<int>& cpus, int t);

// Tests: the threads that slept once in a new team so far (this copy of the library).
std::uint64_t team_threads_placed();

} // namespace Zorvath
