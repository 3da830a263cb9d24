#pragma once
// How many OpenMP threads a state-vector loop takes, and how it shares its items.
//
// A loop runs on one thread when it is too small for a team to pay (kItemsPerThread items a
// thread), or when it is already inside a parallel region. Otherwise it takes the whole
// team: the count the user chose (OMP_NUM_THREADS or omp_set_num_threads), or where none
// was chosen, one per processor this process may run on as last read (the OpenMP default
// is fixed at start-up; a num_threads clause may exceed it, so a set that grows grows the
// team), and while other programs keep some of those processors busy, at most the ones
// they leave free: all of them for a loop large enough for two chunks a thread, otherwise
// one less, kept spare, from kSpareFrom free ones on. A chosen count is thus an upper
// bound; the OpenMP default is never changed. A new team takes no more new threads than the
// limits on tasks leave room for (TeamStart.hpp), one thread where they leave none.
//
// The processors counted (for the team's bound and for the load readings): those of the
// calling thread's affinity set (taskset, a cpuset, a thread its caller pinned); with
// OpenMP binding (OMP_PROC_BIND other than false, or OMP_PLACES alone), where the calling
// thread sits on one place as the runtime put it there, the processors of every place
// (the initial place partition; the runtime pins the initial thread to its first place
// before any library code runs, and the team spreads over the places), or under primary
// (master) binding, where the whole team shares it, that one place. A thread given another
// set since keeps it; inner teams are not asked (loops there run on one thread). Once the
// calling thread's team has threads, binding counts what their sets allow, read by their
// ids with each reading: every place's processors while each thread is on its own place as
// the runtime put it; otherwise (the user gave the process or some thread another set since,
// `taskset -a -p`, a thread pinned to another place) the processors of the threads' sets,
// and as many of them as threads can be on one each (distinct_processors), new threads of
// a larger team counting on the places none of the team is on: two threads whose sets are
// now one processor count as one, and a team that ran on fewer threads still grows.
//
// The free processors are judged from the time other programs took of them over the last
// tenth of a second or so (/proc/stat less this process's own time and its threads'
// waiting; three tenths of a processor or more count as a whole one, a single clock tick
// in all as none: the counters go up a tick at a time), sampled, with the
// affinity set read again, at most every 20 ms; where the processor times
// tell nothing, from the runnable threads of the whole machine (/proc/loadavg), or one
// when those are unknown too. Load on processors outside the set does not count, nor does
// a fall of the free processors that the readings have not shown for kHoldNanoseconds (a
// burst of another program, one that has just ended, or this process's own threads
// waiting for a moment); a rise counts at once. "Other programs" includes this process's own
// threads that do not work for the library, and callers running at the same time share the
// free processors (LibraryThreads.hpp).
//
// While every processor the team may take is free, each thread takes one fixed share of a
// loop's items, the same part of the state loop after loop, which its cache still holds;
// while other programs take some of them, each thread takes its share in chunks
// (kernel_chunk) and then helps with the chunks of the others, so a thread that the system
// deschedules for a moment delays only its unfinished chunks. Loops take the whole team or
// one thread, never a part of it: the OpenMP runtime ends the threads that a smaller team
// leaves out and starts new ones for the next larger team; a loop with fewer chunks than
// threads leaves the rest of the team idle instead.
//
// Threads that sleep as soon as they wait (OMP_WAIT_POLICY=passive, or GOMP_SPINCOUNT below
// kSleepingSpins) are woken through the kernel at every region: on this 8-processor
// machine 20 to 100 us a region for a team of 2 to 8, where a one-qubit gate on 15 qubits
// takes about 15 us on one thread. Such a team is taken only from kSleepingTeamMinItems
// items a loop (a one-qubit gate on 18 qubits, about 130 us on one thread), where it saves
// more than the wake-ups cost. So is a team beside the pools of other calling threads where
// they and the team outnumber the processors (pools_outnumber_processors): their threads spin
// a while after their last region, and a region waits for a team thread they crowd out.
//
// Other roads take the same team: per-shot runs share their shots among it; dense products
// (Eigen's threads), the transposes of density matrices and the unitaries of fused blocks
// take it when large (available_threads); a backward step of adjoint gradients counts each
// pair as four items. The columns of a circuit's unitary run as tasks, one per hardware
// thread (with binding, one per thread available, as an OpenMP team so that they spread
// over the places), the chosen count shared among their loops. Where OpenMP binds, any
// thread of the process is pinned to the first place at its first parallel region, so work
// the library splits among threads of its own runs as an OpenMP team instead.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <omp.h>

namespace Zorvath {

// Reads up to size - 1 bytes of a small file (of /proc or a control group) into buf, ending it
// with a zero; its length, or -1 when it cannot be opened.
long read_small_file(const char* path, char* buf, std::size_t size);

// Loops of fewer items than this (a one-qubit gate on 13 qubits has 4096 pairs) run on
// the calling thread.
constexpr std::uint64_t kParallelMinItems = 4096;
// Items a team needs for each of its threads (fewer: one thread), and the items of a loop's
// smallest chunk (except its last).
constexpr std::uint64_t kItemsPerThread = 2048;

// From this many free processors on (while other programs take some), a loop too small for
// chunks on all of them leaves one spare (fewer: a thread is worth more than the spare).
constexpr int kSpareFrom = 4;
// How long readings must show fewer free processors before the team shrinks to them.
constexpr std::int64_t kHoldNanoseconds = 200'000'000;

// Threads for a loop of `items` independent items (1 or more).
int kernel_threads(std::uint64_t items);

// Items of one chunk of a loop of `items` on `threads` threads: about four chunks per
// thread, at least kItemsPerThread each.
std::uint64_t kernel_chunk(std::uint64_t items, int threads);

// True when the loops of a team of `threads` may give each thread one fixed share of
// their items: every processor this process may run on is free, or more of them than the
// team takes (a thread the system deschedules then moves to a free one).
bool kernel_even_shares(int threads);

// The rule of kernel_even_shares when `free` of the `processors` this process may run on
// are free.
bool even_shares(int threads, int free, int processors);

// Runs body(begin, end, thread) over the items [0, items) on `threads` threads (`thread`:
// the runner's index in the team, 0 on one thread). Each thread owns one contiguous share,
// the same part of the items loop after loop, which its cache still holds from the loop
// before. In even shares (kernel_even_shares) a thread takes just its own share; otherwise
// it takes its share in chunks of kernel_chunk items (at least `smallest`) and then the
// chunks the others have not begun, so that a thread the system deschedules for a moment
// holds up only its unfinished chunks while the shares stay where they were.
template <class Body>
void for_chunks(std::uint64_t items, int threads, const Body& body, std::uint64_t smallest = kItemsPerThread)
{
    if (threads <= 1 || items <= 1) {
        body(std::uint64_t(0), items, 0);
        return;
    }
    if (kernel_even_shares(threads)) {
#pragma omp parallel num_threads(threads)
        {
            const std::uint64_t team = std::uint64_t(omp_get_num_threads()), t = std::uint64_t(omp_get_thread_num());
            const std::uint64_t share = items / team, extra = items % team;
            const std::uint64_t begin = t * share + (t < extra ? t : extra);
            const std::uint64_t end = begin + share + (t < extra ? 1 : 0);
            if (begin < end)
                body(begin, end, int(t));
        }
        return;
    }
    const std::uint64_t per = items / (4 * std::uint64_t(threads));
    const std::uint64_t chunk = per > smallest ? per : (smallest > 0 ? smallest : 1);
    const std::uint64_t chunks = (items + chunk - 1) / chunk;
    // The next chunk of each thread's share, one cache line each.
    struct alignas(64) Cursor {
        std::atomic<std::uint64_t> next{0};
    };
    const std::unique_ptr<Cursor[]> cursors(new Cursor[size_t(threads)]);
#pragma omp parallel num_threads(threads)
    {
        const std::uint64_t team = std::uint64_t(omp_get_num_threads()), t = std::uint64_t(omp_get_thread_num());
        // Thread u's share: the chunks [u * chunks / team, (u + 1) * chunks / team).
        for (std::uint64_t k = 0; k < team; ++k) {
            const std::uint64_t u = (t + k) % team;
            const std::uint64_t first = u * chunks / team, last = (u + 1) * chunks / team;
            for (;;) {
                const std::uint64_t c = first + cursors[u].next.fetch_add(1, std::memory_order_relaxed);
                if (c >= last)
                    break;
                const std::uint64_t begin = c * chunk;
                body(begin, items - begin > chunk ? begin + chunk : items, int(t));
            }
        }
    }
}

// The team for `items` items with at most `limit` threads, when `free` of the
// `processors` this process may run on are free: the policy of kernel_threads(), 1 or
// the whole team.
int team_threads(std::uint64_t items, int limit, int free, int processors);

// Threads available to this process's loops, the whole team: the OpenMP maximum bounded
// by the free processors, less the spare one (1 or more).
int available_threads();

// A team of `threads` (2 or more) chosen by the caller, from outside a parallel region, as the
// loops start theirs: within the room the limits on tasks leave (TeamStart.hpp), the calling
// thread counted as an active caller and the team's threads as the library's. Its size (1:
// the calling thread's loops run alone).
int chosen_team(int threads);

// The team of a region that takes at most `at_most` of the `team` threads kernel_threads or
// available_threads gave (just called on this thread). A region of fewer threads ends the
// others, so the next larger team starts anew (TeamStart.hpp: within the room the limits on
// tasks leave); a region must run no other count than this returns.
int narrowed_team(int team, int at_most);

// Processors this process may run on that other programs leave free (1 or more), judged
// from the time they took of them over the last tenth of a second or so (three tenths of a
// processor or more count as a whole one), sampled from the
// system (and the affinity set read again) at most every few milliseconds. Where the
// processor times tell nothing, judged from the runnable threads of the whole machine, or
// one when those are unknown too. Fewer free than before count only once the judgements
// have shown them for kHoldNanoseconds (SteadyFree).
int free_processors();

// Takes a reading of the processors when one is due, as free_processors() would, but never
// waits for the first judgement's span: for work whose threads ask for no team (a dense
// computation's tasks), so that the readings keep spanning its threads while their times
// are still in the record of the library's threads.
void keep_processor_readings();

// The free processors among `cpus` (their numbers) between two readings of /proc/stat,
// `before` and `after`, when the library's threads used `own_ticks` clock ticks of processor
// time between them and waited `own_waiting` ticks for a processor: the processors
// less the time other programs took of them (their busy time, and the time they kept this
// process's threads waiting), a part of a processor from three tenths on counted whole; 0 when the readings tell
// nothing (no such processor, no time passed, a counter gone backward or wrapped).
int free_between(const char* before, const char* after, const std::vector<int>& cpus, double own_ticks,
                 double own_waiting = 0.0);

// The free processors of `processors` by the runnable threads of the whole machine (the
// fourth field of /proc/loadavg, "running/total") when this process has `own_runnable` of
// them: the judgement when the processor times tell nothing; 0 when the text tells nothing.
int free_by_runnable(const char* loadavg, long own_runnable, int processors);

// The free processors a team is sized from, given the judgements of the readings as they
// come: a rise counts at once, a fall only once every judgement for kHoldNanoseconds has
// shown it (then the most free any of them saw), so transients do not flip the team.
class SteadyFree {
public:
    // The free processors to use after a judgement of `judged` (1 or more) at `when` (ns).
    int next(int judged, std::int64_t when);

private:
    int held_ = 0, most_ = 0;
    std::int64_t since_ = -1;
};

// Tests: read the processor times and the run queue from these files instead of /proc/stat
// and /proc/loadavg (nullptr: the system's), and the count of readings taken so far.
void read_system_files_from(const char* stat_path, const char* loadavg_path);
std::uint64_t system_readings();

// Tests: take `count` processors as free instead of sampling the system (0: sample again).
void assume_free_processors(int count);

// True while a test gives the free processors (assume_free_processors, or system files of
// its own): a new team whose threads stay stacked (TeamStart.hpp) is kept meanwhile, as a
// processor the system found busy is taken as free too, unless the test asks otherwise.
bool free_processors_assumed();

// True when the readings find every processor a team may take free of other programs (the
// free processors are all of them): only then does a processor that holds no thread of a
// team tell that the team could be spread wider (TeamStart.hpp).
bool every_processor_free();

// True when the user chose the thread count (OMP_NUM_THREADS, or a changed OpenMP
// maximum).
bool user_thread_count();

// The most threads a team takes: the chosen count, or where the user chose none, the
// processors this process may run on as last read (the OpenMP default, fixed at start-up,
// does not follow an affinity set that grows).
int team_limit();

// The most of the threads whose processors are `sets` (one list a thread) that can run at
// once on processors of their own sets, no two on one (a matching of threads to processors).
int distinct_processors(const std::vector<std::vector<int>>& sets);

// True when OpenMP binds its threads to places (OMP_PROC_BIND other than false, or
// OMP_PLACES alone): the runtime then pins the initial thread, and any thread of the
// process at its first parallel region, to one place.
bool threads_bound_to_places();

// Spin counts below this (about a tenth of a millisecond) leave a team's threads asleep
// between the regions of gate-by-gate work.
constexpr double kSleepingSpins = 10000.0;
// Items from which a region pays for waking a sleeping team (see the opening comment).
constexpr std::uint64_t kSleepingTeamMinItems = std::uint64_t(1) << 17;

// True when OpenMP threads sleep as soon as they wait, given the values of
// OMP_WAIT_POLICY and GOMP_SPINCOUNT (nullptr: unset): a passive policy, or a spin count
// below kSleepingSpins (GOMP_SPINCOUNT overrides the policy). Values are read as GCC's
// runtime reads them: one it would reject counts as unset, as it does there.
bool threads_sleep_when_waiting(const char* wait_policy, const char* spin_count);

// Spin counts above this keep an idle pool's threads spinning longer than kPoolSpinNanoseconds
// (the default count, 300,000, takes some 12 ms here).
constexpr double kWindowSpins = 500000.0;

// True when an idle team's threads spin longer than kPoolSpinNanoseconds, given the values of
// OMP_WAIT_POLICY and GOMP_SPINCOUNT (nullptr: unset), read as threads_sleep_when_waiting reads
// them: an active policy (its threads spin without end), or a spin count above kWindowSpins.
bool threads_spin_past_window(const char* wait_policy, const char* spin_count);

// That, for this process's settings (read at start-up, as OpenMP does): other threads' pools
// then count however long ago they last took a team (TeamStart.hpp).
bool pools_spin_past_window();

// The fewest items of a loop that takes a team: kSleepingTeamMinItems while the
// process's OpenMP threads sleep when waiting (read at start-up, as OpenMP does), 0 otherwise.
std::uint64_t sleeping_team_min_items();

// True when a team of `team` on the calling thread and the threads the OpenMP runtime keeps in
// the pools of the process's other calling threads, while they may still spin
// (other_pool_threads, TeamStart.hpp), outnumber the processors it may run on. A pool's threads
// keep spinning for some milliseconds after its last region (the runtime's wait, by default),
// on processors a team beside them would need: the team's threads are then descheduled, and
// every region waits a time slice for them. So it is where
// several threads each called with a team (Python threads, each keeping a pool, call one after
// another); a loop of fewer than kSleepingTeamMinItems items then runs on the calling thread.
bool pools_outnumber_processors(int team);

} // namespace Zorvath
