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
// one), while the others give their processor up; a new thread still on the processor of an
// earlier thread of the team then moves to a processor of its set that no thread of the team
// is on, through a set of that one processor, and takes its own set back at once (no thread
// stays bound). About 0.1 ms on a quiet machine; each wait lasts 2 ms at most. A team may be
// new on a thread's first team, after the team ended (a fork ends the forking thread's team)
// and when it grows.
#include <cstdint>
#include <vector>

#include <sched.h>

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
// and so on), through a set of that one processor, and then has its own set back
// (take_own_set_back). Returns the processor it moved to, or -1 (none free, or it was the
// first on its processor).
int move_off_shared_processor(const std::vector<int>& cpus, int t);

// After the calling thread moved through a set of the one processor `moved_to`: gives it its
// set `own` back, unless its set is no longer that one processor (someone gave it another
// meanwhile, which it keeps). Returns whether it set one.
bool take_own_set_back(const cpu_set_t& own, int moved_to);

// Tests: the threads that slept once in a new team so far (this copy of the library).
std::uint64_t team_threads_placed();

} // namespace Zorvath
