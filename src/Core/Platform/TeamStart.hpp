#pragma once
// The start of a new OpenMP team: its threads spread over the processors before its loops.
//
// A thread the runtime starts goes where the system puts a new thread, which here is the
// processor of the thread that starts it while that one has room (seen for the first new
// thread of most teams whose caller had been mostly waiting: after a fork, on a first call),
// and waking does the same. The runtime's threads wait busily, so two of them on one processor
// take turns a scheduler tick at a time until the system's periodic balancing moves one. So
// right before the first region of a team that may have new threads, the library starts a
// stand-in: a thread of its own that returns at once, queued on the caller's processor while
// the runtime starts the team's threads, which then go to idle processors. (None under
// binding, where the runtime places the threads itself, nor where the limits on tasks leave
// no room for it beside the team's new threads.)
// That region only reads where each thread runs and what its set is. The library never writes
// a thread's affinity: the user's last set always holds. A team that has new threads and two
// of its threads on one processor while a processor of their sets holds none of the team,
// while every processor is free of other programs (elsewhere that processor may be another
// program's), ends, and a team of fresh threads with a stand-in of its own starts at once;
// where that one is stacked too, it ends as well, and the calling thread's loops run on it
// alone meanwhile: for kStackedWaitNanoseconds, twice as long after each further team in a row
// that ends so (at most kStackedWaitMaxNanoseconds), from the first again after a team that
// spreads (a forked child's wait starts from none). Some 0.05 ms on a quiet machine. A team
// may be new on a thread's first team, after the team ended (a fork ends the forking thread's
// team) and when it grows.
//
// A new team takes no more new threads than the limits on tasks leave room for, read as it
// starts (TaskRoom.hpp: RLIMIT_NPROC, the pids controller): the OpenMP runtime ends the
// process when it cannot start a thread of a team. With room for none, the calling thread's
// loops run on it alone. A team left smaller than asked is kept, and the room read again at
// the first call kRoomAgainNanoseconds after; a team that ends (a fork) or grows reads it anew.
// New teams start one at a time in the process, so that one's reading counts another's threads.
#include <cstdint>
#include <vector>

namespace Zorvath {

// Returns `threads`, fewer where the limits on tasks leave room for fewer new threads (1: none),
// or 1 while the calling thread's last new team ended stacked (above);
// before a team of `threads` (2 or more) that may have threads that never ran a loop of this
// library, outside a parallel region, runs the empty region above on the calling thread's
// team. Cheap otherwise (a thread-local check).
int start_team(int threads);

// Called when the calling thread's team has ended (every thread's next team starts anew).
void team_ended();

// The calling thread's team as the team start last left it (the threads the runtime keeps for
// its next region, the caller included): 1 where it has none, or its team ended since.
int current_team();

// The threads the OpenMP runtime keeps in the pools of the process's other calling threads, as
// their last teams left them (a pool holds its team's threads but the caller's; it goes when
// its thread ends its team or exits, and a forked child has none of its parent's), while they
// may still spin: another thread took a team within kPoolSpinNanoseconds (or at any time, where
// the wait settings keep them spinning longer, pools_spin_past_window), and the calling thread
// has not taken one since. 0 otherwise.
int other_pool_threads();

// How long the runtime's threads keep spinning after their team's last region before they
// sleep (its default wait; some 12 ms measured on this 8-processor machine), with a margin.
constexpr std::int64_t kPoolSpinNanoseconds = 20'000'000;

// The record of the process's teams (what each thread knows of its team, the count of ended
// teams, the lock that starts new teams), and the use of another copy's record instead of this
// copy's own: every copy of the library in a process shares one OpenMP runtime, so they share
// one record. Called as a copy loads, before its first team; false (this copy's own record
// kept) for a record of another layout.
void* team_records();
bool share_team_records(void* records);

// How long a calling thread's loops run on one thread after its new team ended stacked, and
// the longest such wait after teams in a row that did.
constexpr std::int64_t kStackedWaitNanoseconds = 20'000'000;
constexpr std::int64_t kStackedWaitMaxNanoseconds = 1'280'000'000;

// How long a team the room left smaller than asked is kept before the room is read again.
constexpr std::int64_t kRoomAgainNanoseconds = 1'000'000'000;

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

// Tests: the threads that ran a new team's first region so far, and the new teams that ended
// stacked (this copy of the library).
std::uint64_t team_threads_placed();
std::uint64_t teams_ended_stacked();

// Tests: the stand-ins started so far (this copy of the library).
std::uint64_t stand_ins_started();

} // namespace Zorvath
