#include "bench/proc_stats.h"

#include <dirent.h>
#include <time.h>

#include <fstream>
#include <memory>

namespace bench {
namespace {

// The number after "Name:" on the first line of `file` that starts with it.
std::optional<long> Field(const std::string& file, const std::string& name) {
    // A file that cannot be opened behaves like a missing field: the loop reads nothing and the
    // result is nullopt.
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        // Callers include the colon in the name, so that "Pss:" does not match a "Pss_Anon:" line.
        if (line.starts_with(name)) {
            // stol skips the leading spaces and stops at " kB", so "Rss:    5324 kB" yields 5324.
            return std::stol(line.substr(name.size()));
        }
    }
    return std::nullopt;
}

// Adds the "Rss:" and "Pss:" of every mapping in /proc/PID/smaps whose file name contains
// `library`.
void AddLibraryShare(pid_t pid, const std::string& library, Memory* memory) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        // A mapping's header starts with its address range, "start-end perms ...".
        const size_t dash = line.find('-');
        // A header such as "7f12a000-7f12c000 r-xp …" passes because its first non-hex character
        // is the dash at position 8. A field line like "Rss:" fails because 'R' is not lowercase
        // hex.
        const bool header = dash != std::string::npos && dash > 0 &&
                            line.find_first_not_of("0123456789abcdef") == dash;
        if (header) {
            // This is a substring match, so every mapping of the library (text, data and so on)
            // adds its share. A header for any other file ends the current run.
            inside = line.find(library) != std::string::npos;
        } else if (inside && line.starts_with("Rss:")) {
            // substr(4) skips "Rss:", and the number is then parsed as in Field.
            memory->library_rss_kb += std::stol(line.substr(4));
        } else if (inside && line.starts_with("Pss:")) {
            memory->library_pss_kb += std::stol(line.substr(4));
        }
    }
}

}  // namespace

std::optional<Memory> ReadMemory(pid_t pid, const std::string& library) {
    const std::string dir = "/proc/" + std::to_string(pid);
    const std::optional<long> rss = Field(dir + "/smaps_rollup", "Rss:");
    const std::optional<long> pss = Field(dir + "/smaps_rollup", "Pss:");
    const std::optional<long> clean = Field(dir + "/smaps_rollup", "Private_Clean:");
    const std::optional<long> dirty = Field(dir + "/smaps_rollup", "Private_Dirty:");
    const std::optional<long> hwm = Field(dir + "/status", "VmHWM:");
    if (!rss || !pss || !clean || !dirty || !hwm) {
        return std::nullopt;
    }
    // USS counts only the pages no other process maps, clean and dirty together.
    Memory memory{.rss_kb = *rss, .pss_kb = *pss, .hwm_kb = *hwm, .uss_kb = *clean + *dirty};
    // With no library named, the smaps walk is skipped and both library fields stay 0.
    if (!library.empty()) {
        AddLibraryShare(pid, library, &memory);
    }
    return memory;
}

std::optional<Activity> ReadActivity(pid_t pid) {
    clockid_t clock;
    timespec cpu{};
    // Either call fails when the process has gone or its clock cannot be read.
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &cpu) != 0) {
        return std::nullopt;
    }
    Activity activity;
    // For example, tv_sec 2 and tv_nsec 500000000 give 2.5 s.
    activity.cpu = std::chrono::seconds(cpu.tv_sec) + std::chrono::nanoseconds(cpu.tv_nsec);

    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    // The deleter closes the directory on every return path.
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(tasks.c_str()), closedir);
    if (!dir) {
        return std::nullopt;
    }
    while (const dirent* entry = readdir(dir.get())) {
        const std::string tid = entry->d_name;
        if (tid == "." || tid == "..") {
            continue;
        }
        const std::string status = tasks + "/" + tid + "/status";
        const std::optional<long> voluntary = Field(status, "voluntary_ctxt_switches:");
        const std::optional<long> involuntary = Field(status, "nonvoluntary_ctxt_switches:");
        if (!voluntary || !involuntary) {
            continue;  // the thread ended while we looked
        }
        Activity::Thread thread;
        thread.switches = *voluntary + *involuntary;
        // getline drops the newline at the end of comm. An unreadable comm leaves the name empty.
        std::getline(std::ifstream(tasks + "/" + tid + "/comm"), thread.name);
        long long cpu_ns = 0;
        // The first field of schedstat is the time spent on the CPU, in nanoseconds. If it cannot
        // be read, the thread's cpu stays 0.
        if (std::ifstream(tasks + "/" + tid + "/schedstat") >> cpu_ns) {
            thread.cpu = std::chrono::nanoseconds(cpu_ns);
        }
        // Unlike `cpu` above, these totals cover only the threads still alive and readable at this
        // moment.
        activity.voluntary += *voluntary;
        activity.involuntary += *involuntary;
        // Entries under task are thread ids in decimal, so stoi gives the map key.
        activity.threads[std::stoi(tid)] = thread;
    }
    return activity;
}

}  // namespace bench
