#pragma once
// The threads that work for the library, and the library's callers running at the same time.
//
// The free processors are judged from the time that threads other than the library's take
// of them: another program's, and this process's own other threads alike (a NumPy pool
// driven from another thread, the user's own threads). The library's threads are the
// threads of its teams (registered by each calling thread once per team, and again when new
// threads appeared in the process: the OpenMP runtime replaces the threads a smaller team
// left out) and the calling threads in the readings' spans in which they called it. Their
// processor and waiting time is read per thread (/proc/self/task/<tid>/schedstat), between
// two readings thread by thread, so threads that start or end between them, forks and tids
// used again count for what they did in the span only (a thread that ended leaves its final
// times for a while).
//
// Calls running at the same time share the free processors: a calling thread that asked for
// a team within the last few loops of its own counts as active, and each active one takes
// an equal share of the free processors (itself at least), unless the callers hold one
// lock across their calls (a Python module holds the interpreter lock), where one runs at
// a time.
#include <cstdint>
#include <vector>

namespace Zorvath {

// One library thread's times at a reading: processor and waiting (runnable, not running)
// nanoseconds since it started, the same at its registration, and what it is.
struct ThreadTimes {
    int tid = 0;
    std::uint64_t registration = 0; // unique per registration in this process
    double run = 0.0, wait = 0.0, run_at_registration = 0.0, wait_at_registration = 0.0;
    bool team = false;                 // a team thread: always the library's
    std::int64_t last_call = -1;       // a caller: its latest call (ns, monotonic clock); -1: none
};

// The library's threads at one moment; valid when their times could be read.
struct LibraryThreadsReading {
    std::int64_t when = 0;
    std::vector<ThreadTimes> threads;
    // Processor time (ns) of the short tasks that ended so far (add_short_task_time).
    double short_tasks_run = 0.0;
    bool valid = false;
};

// Reads the times of the registered threads now (a thread that ended: its final times, for
// a while; then it leaves the registry).
LibraryThreadsReading read_library_threads();

// The library's processor and waiting time (ns) between two readings: per thread the time
// since the earlier reading, or since its registration when it was registered between
// them; a caller's only when it called in the span (at before.when or later: the times are
// those of the clock's last tick); and the processor time of the short tasks that ended
// between them.
struct LibraryTime {
    double run = 0.0, wait = 0.0;
};
LibraryTime library_time_between(const LibraryThreadsReading& before, const LibraryThreadsReading& after);

// The calling thread asks for a team (outside a parallel region): it counts as an active
// caller from now on for a while, and as the library's in the readings' spans it called in.
void note_call();

// The calling thread is one the library started for work of its own (a task of a dense
// computation): all of its time is the library's, as a team thread's, whether or not its
// loops ask for teams.
void register_worker();

// A thread the library started for a task too short to register (registering would cost a
// good part of its work) adds its processor time as it ends: the readings count it as the
// library's in the span it ended in.
void add_short_task_time();

// Before a team of `threads` (2 or more) runs from the calling thread: registers the team's
// threads when this thread has not done so for a team of this size since new threads
// appeared in the process.
void register_team(int threads);

// One thread of a team as the calling thread registered it: its tid and its OpenMP place
// (-1: none), thread 0 being the calling thread itself.
struct TeamMember {
    int tid = 0;
    int place = -1;
};

// The calling thread's team as it last registered it (register_team), by thread number;
// empty when it registered none in this process. Its threads may have ended since.
std::vector<TeamMember> registered_team();

// Active callers now (1 or more; the calling thread counts once it called).
int active_callers();

// The free processors for the calling thread's team when `free` are free: an equal share
// among the active callers, 1 at least.
int caller_share(int free);

// Every caller holds one lock across its calls (the Python modules: the interpreter lock),
// so at most one is active at a time.
void calls_hold_one_lock();

// The record of the library's threads that this copy of the library uses, and using
// another copy's record instead (before any call into this copy; false, keeping its own,
// when that record is of another build). Each Python module links its own copy; the
// modules share the first one's record.
void* library_threads_record();
bool share_library_threads(void* record);

// Tests: the tids of the registered threads now (one entry per registration), and the
// registrations of thread `tid` now (1 for a thread of the library, however many copies of
// the library registered it).
std::vector<int> library_thread_ids();
int library_thread_registrations(int tid);

// How long a caller counts as active after asking for a team, at least.
constexpr std::int64_t kActiveCallerNanoseconds = 10'000'000;

// When every slot of the record is a live thread's, a new thread takes the slot of the one
// that has neither called nor run a team for this long, the longest.
constexpr std::int64_t kIdleSlotNanoseconds = 2'000'000'000;

} // namespace Zorvath
