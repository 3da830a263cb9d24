#pragma once
// The processors a team of the calling thread may take, as the library counts them: with
// OpenMP binding on (but primary), those of the places in the thread's place partition (the
// runtime pins the thread itself to one of them); otherwise the thread's affinity set. Tests that ask for
// a team larger than this get one of this size, and a case needing a team skips below two.
#include <algorithm>
#include <vector>

#include <omp.h>
#include <sched.h>

namespace zv_test {

// Their numbers, ascending.
inline std::vector<int> team_processor_ids()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    // Under primary binding a team shares the calling thread's place: its affinity set.
    const omp_proc_bind_t bind = omp_get_proc_bind();
    const int places = bind != omp_proc_bind_false && bind != omp_proc_bind_primary ? omp_get_partition_num_places() : 0;
    if (places > 0) {
        std::vector<int> nums(size_t(places), 0);
        omp_get_partition_place_nums(nums.data());
        for (const int place : nums) {
            std::vector<int> ids(size_t(std::max(0, omp_get_place_num_procs(place))), -1);
            omp_get_place_proc_ids(place, ids.data());
            for (const int id : ids)
                if (id >= 0 && id < CPU_SETSIZE)
                    CPU_SET(id, &set);
        }
    } else if (sched_getaffinity(0, sizeof(set), &set) != 0) {
        CPU_ZERO(&set);
    }
    std::vector<int> out;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set))
            out.push_back(c);
    return out;
}

// Their count (1 or more).
inline int team_processors() { return std::max(1, int(team_processor_ids().size())); }

} // namespace zv_test
