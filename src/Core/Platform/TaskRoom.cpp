#include "Core/Platform/TaskRoom.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "Core/Platform/ForkHandlers.hpp"
#include "Core/Platform/KernelThreads.hpp"

namespace Zorvath {
namespace {

// A whole file as text (empty when unreadable).
std::string read_text(const char* path)
{
    std::string out;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return out;
    char buf[4096];
    for (;;) {
        const ssize_t r = ::read(fd, buf, sizeof(buf));
        if (r <= 0)
            break;
        out.append(buf, size_t(r));
    }
    ::close(fd);
    return out;
}

// A path of the mount table with its escapes (\040 for a blank and the like) undone.
std::string unescape(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isdigit(static_cast<unsigned char>(s[i + 2])) && std::isdigit(static_cast<unsigned char>(s[i + 3]))) {
            out.push_back(char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

std::vector<std::string> split(const std::string& s, char by)
{
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
        const size_t at = s.find(by, from);
        out.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos)
            return out;
        from = at + 1;
    }
}

bool listed(const std::string& list, const char* item)
{
    for (const std::string& s : split(list, ','))
        if (s == item)
            return true;
    return false;
}

// A mount of a hierarchy under a pids controller: the group at its root and where it is, and
// whether that group has a limit file (the hierarchy's top group never has one).
struct PidsMount {
    std::string root, point;
    bool v2 = false;
    bool top_limited = true;
};

// Notes which mounts' top groups have no limit file, so that their files are not looked for
// again: whether a group has one is set as the hierarchy is set up.
std::vector<PidsMount> with_tops_noted(std::vector<PidsMount> mounts)
{
    for (PidsMount& m : mounts)
        m.top_limited = ::access((m.point + "/pids.max").c_str(), F_OK) == 0;
    return mounts;
}

// The first mount of the v1 hierarchy that holds the pids controller and of the v2 one.
std::vector<PidsMount> pids_mounts(const std::string& mountinfo)
{
    // "id parent major:minor root point options [optional...] - type source super-options"
    std::vector<PidsMount> out;
    bool v1 = false, v2 = false;
    for (const std::string& line : split(mountinfo, '\n')) {
        const std::vector<std::string> f = split(line, ' ');
        const auto dash = std::find(f.begin(), f.end(), std::string("-"));
        if (f.size() < 5 || dash == f.end() || f.end() - dash < 4)
            continue;
        const std::string& type = dash[1];
        if (type == "cgroup2" && !v2) {
            v2 = true;
            out.push_back(PidsMount{unescape(f[3]), unescape(f[4]), true});
        } else if (type == "cgroup" && !v1 && listed(dash[3], "pids")) {
            v1 = true;
            out.push_back(PidsMount{unescape(f[3]), unescape(f[4]), false});
        }
    }
    return out;
}

// The mounts of this process's mount table, read once (mounts of cgroup hierarchies do not
// come and go under a running program).
const std::vector<PidsMount>& system_pids_mounts()
{
    static const std::vector<PidsMount> mounts = with_tops_noted(pids_mounts(read_text("/proc/self/mountinfo")));
    return mounts;
}
// A fork waits for a reading begun on another thread (the child would find it begun for ever).
[[maybe_unused]] const bool g_mounts_read_before_fork = finish_before_fork([] { (void)system_pids_mounts(); });

std::vector<std::string> group_dirs(const std::vector<PidsMount>& mounts, const std::string& cgroup)
{
    std::vector<std::string> out;
    // "hierarchy-id:controllers:path"; v2 is "0::path".
    for (const std::string& line : split(cgroup, '\n')) {
        const size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos)
            continue;
        const std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
        const bool v2 = line.compare(0, a, "0") == 0 && controllers.empty();
        if (!v2 && !listed(controllers, "pids"))
            continue;
        const auto mount = std::find_if(mounts.begin(), mounts.end(), [&](const PidsMount& m) { return m.v2 == v2; });
        if (mount == mounts.end() || path.empty() || path[0] != '/')
            continue;
        // The path below the mount's root group; a group outside it: the mount point alone.
        std::string below;
        if (mount->root == "/")
            below = path;
        else if (path.compare(0, mount->root.size(), mount->root) == 0 &&
                 (path.size() == mount->root.size() || path[mount->root.size()] == '/'))
            below = path.substr(mount->root.size());
        while (!below.empty() && below.back() == '/')
            below.pop_back();
        if (below.find("/..") != std::string::npos)
            below.clear();
        std::string point = mount->point;
        while (point.size() > 1 && point.back() == '/')
            point.pop_back();
        for (std::string dir = point + below;; dir.erase(dir.rfind('/'))) {
            if (dir.size() <= point.size()) {
                if (mount->top_limited)
                    out.push_back(dir);
                break;
            }
            out.push_back(dir);
        }
    }
    return out;
}

// The files tests point the readings to (nullptr: the system's).
std::atomic<const char*> g_mountinfo_path{nullptr};
std::atomic<const char*> g_cgroup_path{nullptr};

// The room the pids controller leaves, at most `wanted`.
long pids_room_now(long wanted)
{
    const char* mountinfo = g_mountinfo_path.load(std::memory_order_relaxed);
    const char* cgroup = g_cgroup_path.load(std::memory_order_relaxed);
    std::vector<PidsMount> own;
    if (mountinfo)
        own = with_tops_noted(pids_mounts(read_text(mountinfo)));
    const std::vector<PidsMount>& mounts = mountinfo ? own : system_pids_mounts();
    if (mounts.empty())
        return wanted;
    char max_text[64], current_text[64];
    long room = wanted;
    char groups[4096];
    if (read_small_file(cgroup ? cgroup : "/proc/self/cgroup", groups, sizeof(groups)) <= 0)
        return wanted;
    for (const std::string& dir : group_dirs(mounts, groups)) {
        if (read_small_file((dir + "/pids.max").c_str(), max_text, sizeof(max_text)) < 0)
            continue;
        const bool current = read_small_file((dir + "/pids.current").c_str(), current_text, sizeof(current_text)) >= 0;
        const long here = pids_room(max_text, current ? current_text : nullptr);
        if (here >= 0)
            room = std::min(room, here);
    }
    return room;
}

// Whether this process is in the system's user namespace (its user ids map to themselves),
// read once: 1 yes, 2 no, 0 not read yet.
std::atomic<int> g_system_users{0};

bool system_user_namespace()
{
    int known = g_system_users.load(std::memory_order_relaxed);
    if (known == 0) {
        char text[256];
        unsigned long inside = 1, outside = 1, count = 0;
        const bool identity = read_small_file("/proc/self/uid_map", text, sizeof(text)) > 0 &&
                              std::sscanf(text, "%lu %lu %lu", &inside, &outside, &count) == 3 && inside == 0 &&
                              outside == 0 && count == 4294967295ul;
        known = identity ? 1 : 2;
        g_system_users.store(known, std::memory_order_relaxed);
    }
    return known == 1;
}

// Every task of the machine (/proc/loadavg, "running/total"); -1 when unknown.
long machine_tasks()
{
    char text[128];
    long running = 0, tasks = 0;
    if (read_small_file("/proc/loadavg", text, sizeof(text)) <= 0 ||
        std::sscanf(text, "%*s %*s %*s %ld/%ld", &running, &tasks) != 2 || tasks <= 0)
        return -1;
    return tasks;
}

// The tasks of the real user `uid` among the processes /proc shows; -1 when unreadable.
long user_tasks(unsigned uid)
{
    DIR* dir = ::opendir("/proc");
    if (!dir)
        return -1;
    long count = 0;
    char path[64], text[4096];
    while (const dirent* e = ::readdir(dir)) {
        if (!std::isdigit(static_cast<unsigned char>(e->d_name[0])))
            continue;
        std::snprintf(path, sizeof(path), "/proc/%s/status", e->d_name);
        if (read_small_file(path, text, sizeof(text)) <= 0)
            continue; // ended meanwhile
        count += std::max(0L, user_tasks_in_status(text, uid));
    }
    ::closedir(dir);
    return count;
}

// The room RLIMIT_NPROC leaves the real user, at most `wanted`.
long user_room_now(long wanted)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NPROC, &limit) != 0)
        return 0;
    if (limit.rlim_cur == RLIM_INFINITY)
        return wanted;
    const unsigned uid = ::getuid();
    if (uid == 0 && system_user_namespace())
        return wanted; // the limit does not bind the system's root
    const long tasks = machine_tasks();
    if (tasks > 0 && rlim_t(tasks) + rlim_t(wanted) <= limit.rlim_cur)
        return wanted;
    long own = user_tasks(uid);
    if (own < 1)
        own = tasks > 0 ? tasks : long(limit.rlim_cur); // unknown: every task of the machine
    return rlim_t(own) >= limit.rlim_cur ? 0 : long(std::min<rlim_t>(rlim_t(wanted), limit.rlim_cur - rlim_t(own)));
}

} // namespace

std::vector<std::string> pids_group_dirs(const std::string& mountinfo, const std::string& cgroup)
{
    return group_dirs(pids_mounts(mountinfo), cgroup);
}

long pids_room(const char* max_text, const char* current_text)
{
    if (!max_text)
        return -1;
    while (std::isspace(static_cast<unsigned char>(*max_text)))
        ++max_text;
    if (std::strncmp(max_text, "max", 3) == 0)
        return -1;
    char* end = nullptr;
    const long limit = std::strtol(max_text, &end, 10);
    if (end == max_text)
        return -1;
    if (!current_text)
        return 0; // a limit with no count of the tasks: no room known
    const long tasks = std::strtol(current_text, &end, 10);
    if (end == current_text)
        return 0;
    return std::max(0L, limit - tasks);
}

long user_tasks_in_status(const char* status, unsigned uid)
{
    const char* u = std::strstr(status, "\nUid:");
    const char* t = std::strstr(status, "\nThreads:");
    if (!u || !t)
        return -1;
    char* end = nullptr;
    const unsigned long real = std::strtoul(u + 5, &end, 10);
    if (end == u + 5)
        return -1;
    const long threads = std::strtol(t + 9, &end, 10);
    if (end == t + 9 || threads < 0)
        return -1;
    return real == uid ? threads : 0;
}

int startable_tasks(int wanted)
{
    if (wanted <= 0)
        return 0;
    long room = pids_room_now(wanted);
    if (room > 0)
        room = user_room_now(room);
    return int(std::clamp(room, 0L, long(wanted)));
}

void read_task_files_from(const char* mountinfo_path, const char* cgroup_path)
{
    g_mountinfo_path.store(mountinfo_path, std::memory_order_relaxed);
    g_cgroup_path.store(cgroup_path, std::memory_order_relaxed);
}

} // namespace Zorvath
