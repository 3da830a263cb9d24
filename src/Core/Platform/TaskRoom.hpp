#pragma once
// The room this process has for new threads under the limits on tasks: RLIMIT_NPROC, which
// counts every task (thread) of the process's real user, and the pids controller of its
// control group (cgroup v1 or v2), which counts the tasks of the group: pids.max less
// pids.current, for the process's group and each group above it that the process sees. The
// system refuses a thread beyond either, and the OpenMP runtime ends the process when it
// cannot start a thread of a team, so a new team takes no more threads than this room
// (TeamStart.hpp).
//
// Read only as a new team starts. Where RLIMIT_NPROC is unlimited (or the real user is root
// of the system's user namespace, whom it does not bind) and no group sets pids.max, that is
// getrlimit, /proc/self/cgroup and a pids.max file a group (the mount table is read once per
// process). The user's tasks are bounded first by every task of the machine (/proc/loadavg);
// only where that bound leaves too little room are they counted, process by process
// (/proc/<pid>/status: its real user and its threads; only the processes of this process's
// pid namespace show there). Threads of the process that are not the library's count like
// any other task. The room is a reading, not a reservation: tasks that others start between
// the reading and the team's start take from it.
#include <string>
#include <vector>

namespace Zorvath {

// How many of `wanted` new tasks the limits leave room for now: from 0 to `wanted`, exact
// where fewer than `wanted`.
int startable_tasks(int wanted);

// The directories of the process's control groups under a pids controller, from its own
// group up to the top one it sees (the mount point), one hierarchy after the other, given
// the texts of /proc/self/mountinfo and /proc/self/cgroup: a cgroup v1 hierarchy that holds
// the pids controller and the cgroup v2 one.
std::vector<std::string> pids_group_dirs(const std::string& mountinfo, const std::string& cgroup);

// The room a group leaves, from the texts of its pids.max and pids.current (nullptr:
// missing): the limit less the tasks, at least 0; -1 where there is no limit (no pids.max,
// or "max").
long pids_room(const char* max_text, const char* current_text);

// The tasks of the real user `uid` that one /proc/<pid>/status text shows: its "Threads"
// where the first field of its "Uid" is `uid`, otherwise 0; -1 where the text tells neither.
long user_tasks_in_status(const char* status, unsigned uid);

// Tests: read the mount table and the process's groups from these files instead of
// /proc/self/mountinfo and /proc/self/cgroup (nullptr: the system's).
void read_task_files_from(const char* mountinfo_path, const char* cgroup_path);

} // namespace Zorvath
