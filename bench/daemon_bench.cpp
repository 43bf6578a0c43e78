// daemon_bench: the built daemon in a simulated phone, measured in the same run beside the
// floor, a bare single-threaded sd-bus listener that does the least a process can do with a
// call-status signal. Prints every figure with its target; nothing fails on a time. It fails
// only when the phone cannot be set up or the daemon does something wrong (a lost or wrong
// write, a crash).
//
//   reaction  status 5 → the chip's first register write, and its last one less the set-up's
//             fixed pause; the floor's byte for the same signal. p50, p99, ratio.
//   idle      context switches and CPU time while the daemon holds the LEDs and nothing happens.
//   memory    RSS, PSS and peak RSS after start, after the calls, after the storm.
//   storm     CPU time per foreign signal, with calls interleaved, and the LEDs right after it.
//   startup   exec → the borrow call at the lending service, the stock unit stopped.

#include <sys/utsname.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_phone.h"
#include "bench/call_driver.h"
#include "bench/figures.h"
#include "bench/floor_process.h"
#include "bench/proc_stats.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

// A hang guard for every wait in the run: borrows, loans, chip writes, give-backs and the daemon's
// exit.
constexpr auto kPatience = std::chrono::seconds(30);
// After a phase, before the next is measured: long enough for every thread to be asleep.
constexpr auto kSettle = std::chrono::seconds(1);
// The shim's library, for its share of the daemon's memory.
constexpr char kShimLibrary[] = "libtoh_i2c_shim";

// Targets.
constexpr double kReactionRatio = 1.5;  // daemon/floor at p50
// An absolute bound in microseconds, applied to the p99 of both daemon rows for status 5.
constexpr double kReactionP99Us = 2000;
// The memory targets compare the daemon's figure, without the shim's share, against the floor's.
constexpr double kRssRatio = 1.5;
constexpr double kPssRatio = 2.0;
// Compares the daemon's and the floor's CPU per foreign signal in the storm.
constexpr double kCpuPerSignalRatio = 1.5;
// In milliseconds; Startup multiplies it by 1000 to compare it with a p50 given in microseconds.
constexpr double kStartupMs = 20;

// Defaults for a full run. Both binary paths come from compile-time definitions, and only the
// daemon's can be overridden on the command line.
struct Options {
    size_t calls = 1000;
    int idle_seconds = 30;
    size_t signals = 100000;
    size_t storm_calls = 1000;
    size_t starts = 20;
    std::string daemon = TOH_DAEMON_BINARY;
    std::string floor = TOH_FLOOR_BINARY;
};

// Printed to stderr by main whenever Parse rejects the arguments.
constexpr char kUsage[] =
    "usage: daemon_bench [--calls=N] [--idle-seconds=N] [--signals=N] [--storm-calls=N]\n"
    "                    [--starts=N] [--quick] [--daemon=PATH]\n"
    "  --calls=N         calls for the reaction figures (1000)\n"
    "  --idle-seconds=N  how long the idle daemon is watched (30)\n"
    "  --signals=N       foreign signals in the storm (100000)\n"
    "  --storm-calls=N   calls interleaved with the storm (1000)\n"
    "  --starts=N        daemon starts for the startup figure (20)\n"
    "  --quick           a short run: 50 calls, 3 s idle, 5000 signals with 50 calls, 5 starts\n"
    "  --daemon=PATH     the daemon binary (the one of this build)\n";

// Ends the run: thrown up to main, so that on the way every process we started is stopped
// and every bus taken down.
struct Failure {
    // The message main prints after "daemon_bench: ".
    std::string what;
};

// Being [[noreturn]] lets callers such as ActivityOf dereference their optional right after the
// check.
[[noreturn]] void Die(const std::string& what) {
    throw Failure{what};
}

// Arguments are applied left to right, so a later one overrides an earlier one: "--calls=200
// --quick" ends with 50 calls. An unknown argument, a flag with no value or a value with
// non-digits rejects the whole command line. A zero is refused for calls, storm calls and starts,
// which later serve as divisors and sample counts.
std::optional<Options> Parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // The flag must be followed by at least one character, so a bare "--daemon=" or "--calls="
        // matches nothing and ends up rejected.
        auto value = [&](std::string_view flag) -> std::optional<std::string> {
            if (arg.starts_with(flag) && arg.size() > flag.size()) {
                return std::string(arg.substr(flag.size()));
            }
            return std::nullopt;
        };
        auto count = [&](std::string_view flag) -> std::optional<size_t> {
            std::optional<std::string> text = value(flag);
            // Only digits pass, so signs, spaces and decimals are refused before std::stoul sees
            // the text.
            if (!text || text->find_first_not_of("0123456789") != std::string::npos) {
                return std::nullopt;
            }
            return std::stoul(*text);
        };
        if (arg == "--quick") {
            options.calls = 50;
            options.idle_seconds = 3;
            options.signals = 5000;
            options.storm_calls = 50;
            options.starts = 5;
        } else if (auto n = count("--calls=")) {
            options.calls = *n;
        } else if (auto s = count("--idle-seconds=")) {
            // Parsed as an unsigned count and then narrowed to int for the sleep in Idle.
            options.idle_seconds = static_cast<int>(*s);
        } else if (auto n = count("--signals=")) {
            options.signals = *n;
        } else if (auto n = count("--storm-calls=")) {
            options.storm_calls = *n;
        } else if (auto n = count("--starts=")) {
            options.starts = *n;
        } else if (auto path = value("--daemon=")) {
            options.daemon = *path;
        } else {
            return std::nullopt;
        }
    }
    if (options.calls == 0 || options.storm_calls == 0 || options.starts == 0) {
        return std::nullopt;
    }
    return options;
}

// The CPU name is the text after ": " on the first "model name" line, and stays "?" if there is
// none. The load is /proc/loadavg cut at its third space: "0.52 0.40 0.31 1/345 6789" prints as
// "0.52 0.40 0.31".
void PrintMachine(const Options& options) {
    std::string cpu = "?";
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        if (line.starts_with("model name")) {
            cpu = line.substr(line.find(':') + 2);
            break;
        }
    }
    utsname host{};
    uname(&host);
    std::string load;
    std::getline(std::ifstream("/proc/loadavg"), load);
    std::printf("machine: %s, %u cores, Linux %s; load average at start %s\n", cpu.c_str(),
                std::thread::hardware_concurrency(), host.release,
                load.substr(0, load.find(' ', load.find(' ', load.find(' ') + 1) + 1)).c_str());
    std::printf("daemon:  %s (the I2C shim preloaded, as in every simulated phone)\n",
                options.daemon.c_str());
    std::printf("floor:   %s (one thread, one sd-bus connection, one match rule)\n\n",
                options.floor.c_str());
}

// Any unreadable /proc entry ends the run through Die instead of returning a partial figure.
Activity ActivityOf(pid_t pid, const char* who) {
    std::optional<Activity> activity = ReadActivity(pid);
    if (!activity) {
        Die(std::string("cannot read the activity of the ") + who + " from /proc");
    }
    return *activity;
}

// The library argument asks ReadMemory for that library's share as well; the floor is read without
// it.
Memory MemoryOf(pid_t pid, const char* who, const std::string& library = "") {
    std::optional<Memory> memory = ReadMemory(pid, library);
    if (!memory) {
        Die(std::string("cannot read the memory of the ") + who + " from /proc");
    }
    return *memory;
}

// Converts a duration to fractional microseconds: 1500 ns gives 1.5.
double Us(nanoseconds d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// ---- startup

// Starts the daemon and the floor in turn, `options.starts` times each. The floor's figure is
// what any client of this sd-bus needs to be loaded, connected and subscribed.
void Startup(BenchPhone& phone, const Options& options) {
    // Each round starts one daemon and one floor, one after the other. Each daemon must borrow,
    // take its loan, switch the LEDs off, stop on SIGTERM and give the LEDs back before the floor
    // is timed, so the next round starts from the same state. The floor's sample is the time
    // FloorProcess::Start takes to return. Its result is a temporary, destroyed at the end of that
    // statement.
    std::vector<nanoseconds> daemon_samples;
    std::vector<nanoseconds> floor_samples;
    for (size_t i = 0; i < options.starts; ++i) {
        // The counts are read before the exec, so the waits below look for exactly one more than
        // before this start.
        const size_t borrows = phone.lending().Borrows();
        const size_t loans = phone.lending().Loans();
        std::string error;
        Clock::time_point exec = Clock::now();
        std::unique_ptr<sim::DaemonProcess> daemon = phone.StartDaemon(options.daemon, &error);
        if (!daemon) {
            Die("start the daemon: " + error);
        }
        if (!phone.lending().WaitForBorrows(borrows + 1, kPatience)) {
            Die("the daemon did not borrow the LEDs after it started");
        }
        // Sampled as soon as the borrow is seen, so only exec to borrow call is timed, not the
        // loan or the switch-off.
        daemon_samples.push_back(Clock::now() - exec);
        // Up and running before it is stopped: the loan taken and the LEDs switched off.
        if (!phone.lending().WaitForLoans(loans + 1, kPatience) ||
            !phone.lending().chip()->WaitForWrites(1, kPatience)) {
            Die("the daemon did not switch the borrowed LEDs off");
        }
        // Counts are compared with the loans taken before this start, so each give-back awaited
        // belongs to this daemon's loan.
        daemon->Signal(SIGTERM);
        if (!daemon->WaitExit(kPatience) ||
            !phone.lending().WaitForGiveBacks(loans + 1, kPatience)) {
            Die("the daemon did not stop and give the LEDs back after SIGTERM");
        }

        exec = Clock::now();
        if (!FloorProcess::Start(options.floor, phone.session_address(), &error)) {
            Die("start the floor: " + error);
        }
        floor_samples.push_back(Clock::now() - exec);
    }
    // Only p50 and p99 are printed; the daemon's p50 alone is judged.
    const Spread d = SpreadOf(daemon_samples);
    const Spread f = SpreadOf(floor_samples);
    std::printf("startup: %zu starts each, the buses up and the stock unit stopped\n",
                options.starts);
    std::printf("  %s %s %s\n", Left("", 46).c_str(), Right("p50", 10).c_str(),
                Right("p99", 10).c_str());
    std::printf("  %s %s %s   target p50 ≤ %.0f ms: %s\n",
                Left("daemon, exec → borrow call at the lender", 46).c_str(),
                Right(FormatUs(d.p50_us), 10).c_str(), Right(FormatUs(d.p99_us), 10).c_str(),
                kStartupMs, Verdict(d.p50_us <= kStartupMs * 1000));
    std::printf("  %s %s %s\n", Left("floor, exec → its match rule in place", 46).c_str(),
                Right(FormatUs(f.p50_us), 10).c_str(), Right(FormatUs(f.p99_us), 10).c_str());
}

// ---- the long run: one daemon, one floor

struct Subjects {
    // References to processes owned by LongRun, which outlive every phase that uses them.
    sim::DaemonProcess& daemon;
    FloorProcess& floor;
};

struct MemoryPoint {
    std::string when;
    Memory daemon;
    Memory floor;
};

// The daemon is read with the shim library's share, so PrintMemory can later take it out; the
// floor is read plainly.
MemoryPoint MemoryNow(const Subjects& s, const std::string& when) {
    return {when, MemoryOf(s.daemon.pid(), "daemon", kShimLibrary),
            MemoryOf(s.floor.pid(), "floor")};
}

// The daemon's threads that ran between two readings, to see where its time went. A thread
// started in between counts from zero.
void PrintThreads(const Activity& before, const Activity& after) {
    // Iterates the later reading, so threads that ended in between are not shown, and threads with
    // no context switches are omitted.
    for (const auto& [tid, thread] : after.threads) {
        const auto earlier = before.threads.find(tid);
        const Activity::Thread start =
            earlier == before.threads.end() ? Activity::Thread{} : earlier->second;
        const long switches = thread.switches - start.switches;
        if (switches != 0) {
            std::printf("    thread %d: %ld context switches, CPU %s\n", tid, switches,
                        FormatUs(Us(thread.cpu - start.cpu)).c_str());
        }
    }
}

// After kSettle, both processes are read, left alone for the chosen number of seconds, and read
// again. Every context switch of the daemon counts as a wake-up, and the target is none. The
// floor's figures are printed for comparison only.
void Idle(const Subjects& s, const Options& options) {
    std::this_thread::sleep_for(kSettle);
    const Activity daemon_before = ActivityOf(s.daemon.pid(), "daemon");
    const Activity floor_before = ActivityOf(s.floor.pid(), "floor");
    std::this_thread::sleep_for(std::chrono::seconds(options.idle_seconds));
    const Activity daemon_after = ActivityOf(s.daemon.pid(), "daemon");
    const Activity floor_after = ActivityOf(s.floor.pid(), "floor");

    const long wakeups = daemon_after.switches() - daemon_before.switches();
    std::printf(
        "idle: the LEDs held (stock unit stopped, no call), no signals for %d s, "
        "after %lld s of settling\n",
        options.idle_seconds, static_cast<long long>(std::chrono::seconds(kSettle).count()));
    std::printf(
        "  daemon: %ld context switches (%ld voluntary, %ld involuntary), CPU %s   "
        "target 0 wake-ups: %s\n",
        wakeups, daemon_after.voluntary - daemon_before.voluntary,
        daemon_after.involuntary - daemon_before.involuntary,
        FormatUs(Us(daemon_after.cpu - daemon_before.cpu)).c_str(), Verdict(wakeups == 0));
    std::printf("  floor:  %ld context switches, CPU %s\n",
                floor_after.switches() - floor_before.switches(),
                FormatUs(Us(floor_after.cpu - floor_before.cpu)).c_str());
    PrintThreads(daemon_before, daemon_after);
}

struct CpuUse {
    nanoseconds daemon{0};
    nanoseconds floor{0};
};

// Both processes are read back to back, so a block's CPU figures cover nearly the same interval
// for each.
CpuUse CpuNow(const Subjects& s) {
    return {ActivityOf(s.daemon.pid(), "daemon").cpu, ActivityOf(s.floor.pid(), "floor").cpu};
}

// The difference, field by field, turns two readings into the CPU used in between.
CpuUse operator-(const CpuUse& a, const CpuUse& b) {
    return {a.daemon - b.daemon, a.floor - b.floor};
}

// Columns are padded to 46 and 10 characters so the figures line up under the "p50" and "p99"
// headings.
void SpreadRow(const char* what, const Spread& x, const std::string& note) {
    std::printf("  %s %s %s   %s\n", Left(what, 46).c_str(), Right(FormatUs(x.p50_us), 10).c_str(),
                Right(FormatUs(x.p99_us), 10).c_str(), note.c_str());
}

// Ratios are formatted to two decimals into small buffers before padding, like SpreadRow's
// columns.
void RatioRow(const char* what, double p50, double p99, const std::string& note) {
    char a[16];
    char b[16];
    std::snprintf(a, sizeof a, "%.2f", p50);
    std::snprintf(b, sizeof b, "%.2f", p99);
    std::printf("  %s %s %s   %s\n", Left(what, 46).c_str(), Right(a, 10).c_str(),
                Right(b, 10).c_str(), note.c_str());
}

// Plays `options.calls` pairs; returns the CPU the two subjects used on them.
CpuUse Reaction(const Subjects& s, CallDriver& driver, const Options& options) {
    // The CPU reading spans the whole loop, gaps included. Storm later scales this total to
    // subtract the calls' share from its own blocks.
    const CpuUse before = CpuNow(s);
    std::string error;
    for (size_t i = 0; i < options.calls; ++i) {
        if (!driver.PlayPair(&error)) {
            Die(error);
        }
    }
    const CpuUse used = CpuNow(s) - before;

    const CallSamples& c = driver.samples();
    const Spread first = SpreadOf(c.first_write);
    const Spread last = SpreadOf(c.last_write);
    const Spread off = SpreadOf(c.switch_off);
    const Spread floor_in = SpreadOf(c.floor_incoming);
    const Spread floor_out = SpreadOf(c.floor_ended);
    std::printf(
        "reaction: statusChanged emitted → the chip's write (daemon) or the byte "
        "received (floor); %zu calls each, taking turns\n",
        options.calls);
    std::printf("  %s %s %s\n", Left("", 46).c_str(), Right("p50", 10).c_str(),
                Right("p99", 10).c_str());
    const std::string p99_target = "target p99 < 2 ms: ";
    SpreadRow("daemon, status 5 → first register write", first,
              p99_target + Verdict(first.p99_us < kReactionP99Us));
    SpreadRow("daemon, status 5 → last write − 200 ms pause", last,
              p99_target + Verdict(last.p99_us < kReactionP99Us));
    SpreadRow("daemon, status 7 → switch-off write", off, "");
    SpreadRow("floor, status 5 → byte", floor_in, "");
    SpreadRow("floor, status 7 → byte", floor_out, "");
    // The daemon's p50 for its first write divided by the floor's p50 for the same status. For
    // example, 150 µs against 100 µs gives 1.5, which still meets the target.
    const double ratio50 = first.p50_us / floor_in.p50_us;
    char target[64];
    std::snprintf(target, sizeof target, "target ≤ %.1f at p50: %s", kReactionRatio,
                  Verdict(ratio50 <= kReactionRatio));
    // The p99 ratio is printed beside the p50 ratio but not judged.
    RatioRow("ratio daemon/floor, status 5 (first write)", ratio50, first.p99_us / floor_in.p99_us,
             target);
    RatioRow("ratio daemon/floor, status 7", off.p50_us / floor_out.p50_us,
             off.p99_us / floor_out.p99_us, "");
    return used;
}

// Broadcasts that no rule of either subject matches: the bus keeps them from both.
void Broadcasts(const Subjects& s, CallDriver& driver, size_t count) {
    // Settling before the signals and again after them means both readings are taken on idle
    // processes, and any late delivery still falls between them.
    std::this_thread::sleep_for(kSettle);
    const Activity daemon_before = ActivityOf(s.daemon.pid(), "daemon");
    const Activity floor_before = ActivityOf(s.floor.pid(), "floor");
    std::string error;
    if (!driver.BroadcastForeign(count, &error)) {
        Die(error);
    }
    std::this_thread::sleep_for(kSettle);
    const Activity daemon_after = ActivityOf(s.daemon.pid(), "daemon");
    const Activity floor_after = ActivityOf(s.floor.pid(), "floor");
    std::printf(
        "  before it, %zu of the same signals broadcast, which no rule of either matches: "
        "daemon %ld context switches, floor %ld\n",
        count, daemon_after.switches() - daemon_before.switches(),
        floor_after.switches() - floor_before.switches());
}

// The storm's blocks: before each call pair, its share of the foreign signals. Memory is read
// at half time as well, for growth within the storm.
void Storm(const Subjects& s, CallDriver& driver, sim::ChipEmulator& chip,
           const CpuUse& per_reaction_run, const Options& options,
           std::vector<MemoryPoint>* memory) {
    // Broadcasts, then blocks of unicast signals, each followed by a call pair. Only the blocks'
    // CPU counts, and the calls' share is estimated from the reaction run and subtracted. The
    // result is divided by the number of signals each subject received. Afterwards the chip's
    // write count and the LED state are checked.
    std::printf(
        "storm: %zu foreign signals to each subject in %zu blocks, each followed by a "
        "call pair\n",
        options.signals, options.storm_calls);
    std::printf(
        "  foreign: org.example.Neighbour.Chatter (su) sent unicast to each: the bus "
        "hands a signal addressed to a connection to it whatever its rules, and neither "
        "subject has a use for it. A broadcast that no rule matches reaches neither and "
        "costs nothing:\n");
    // A tenth of the storm's count: 10000 with the default 100000 signals.
    Broadcasts(s, driver, options.signals / 10);

    // Baselines, so the log lines, calls and writes reported afterwards are the storm's alone.
    const size_t log_before = s.daemon.Lines().size();
    const size_t calls_before = driver.calls();
    const size_t writes_before = driver.chip_writes();
    const Activity threads_before = ActivityOf(s.daemon.pid(), "daemon");
    // Each block's CPU is added separately, so the memory reading at half time falls outside the
    // sum.
    CpuUse used;  // the blocks' only, not the memory reading's
    std::string error;
    size_t sent = 0;
    for (size_t i = 0; i < options.storm_calls; ++i) {
        if (i == options.storm_calls / 2) {
            memory->push_back(MemoryNow(s, "after half the storm"));
        }
        const CpuUse before = CpuNow(s);
        // The running total due after block i; each block sends the difference, so every signal is
        // sent exactly once. With 10 signals over 4 blocks, the totals due are 2, 5, 7 and 10, so
        // the blocks send 2, 3, 2 and 3.
        const size_t due = options.signals * (i + 1) / options.storm_calls;
        if (!driver.SendForeign(due - sent, &error) || !driver.PlayPair(&error)) {
            Die(error);
        }
        const CpuUse block = CpuNow(s) - before;
        used.daemon += block.daemon;
        used.floor += block.floor;
        sent = due;
    }

    // The calls' share, at the rate the reaction run measured.
    const double scale =
        static_cast<double>(options.storm_calls) / static_cast<double>(options.calls);
    // The reaction run's CPU, scaled by storm pairs over reaction pairs. With 500 storm calls
    // after 1000 reaction calls, half of it is taken off.
    const double daemon_calls_us = Us(per_reaction_run.daemon) * scale;
    const double floor_calls_us = Us(per_reaction_run.floor) * scale;
    const double n = static_cast<double>(options.signals);
    // What is left after the calls' share, divided among the signals each subject received.
    const double daemon_per = (Us(used.daemon) - daemon_calls_us) / n;
    const double floor_per = (Us(used.floor) - floor_calls_us) / n;

    std::printf("  %s %s %s %s\n", Left("", 8).c_str(), Right("CPU", 12).c_str(),
                Right("of it, calls", 14).c_str(), Right("per signal", 12).c_str());
    std::printf(
        "  %s %s %s %s\n", Left("daemon", 8).c_str(), Right(FormatUs(Us(used.daemon)), 12).c_str(),
        Right(FormatUs(daemon_calls_us), 14).c_str(), Right(FormatUs(daemon_per), 12).c_str());
    std::printf(
        "  %s %s %s %s\n", Left("floor", 8).c_str(), Right(FormatUs(Us(used.floor)), 12).c_str(),
        Right(FormatUs(floor_calls_us), 14).c_str(), Right(FormatUs(floor_per), 12).c_str());
    std::printf("  CPU per signal, daemon/floor: %.2f   target ≤ %.1f: %s\n",
                daemon_per / floor_per, kCpuPerSignalRatio,
                Verdict(daemon_per / floor_per <= kCpuPerSignalRatio));
    std::printf("  the daemon's threads during the storm:\n");
    PrintThreads(threads_before, ActivityOf(s.daemon.pid(), "daemon"));

    // Nothing lost: every call brought its set-up and switch-off (CallDriver checked each),
    // no other write came, and the LEDs are off and still lent.
    const size_t calls = driver.calls() - calls_before;
    const size_t writes = driver.chip_writes() - writes_before;
    // The chip must hold no write beyond those the driver accounted for, and the storm's must
    // number 21 per call: 1000 calls give 21000.
    const bool writes_right = chip.Writes().size() == driver.chip_writes() &&
                              writes == calls * CallDriver::kWritesPerCall;
    // Off means the channel-enable register reads 0; still lent means the chip's peer has not
    // closed.
    const bool off = chip.Register(sim::kChipChannelEnable) == 0 && !chip.PeerClosed();
    const std::vector<std::string> lines = s.daemon.Lines();
    std::printf(
        "  final LED state: %zu calls, each set up and switched off (%zu writes), %s; "
        "%zu daemon log lines during the storm   %s\n",
        calls, writes, off ? "the LEDs off and still lent" : "the LEDs NOT off or not lent",
        lines.size() - log_before, Verdict(writes_right && off));
    // Shows at most the first five log lines the daemon wrote during the storm.
    for (size_t i = log_before; i < lines.size() && i < log_before + 5; ++i) {
        std::printf("    %s\n", lines[i].c_str());
    }
}

// The daemon's figure less the shim's share: the shim is loaded only in the simulated phone.
long WithoutShim(long kb, long shim_kb) {
    return kb - shim_kb;
}

// Both sides are converted to double before dividing, so the quotient keeps its fraction.
double Ratio(long a, long b) {
    return static_cast<double>(a) / static_cast<double>(b);
}

// Each ratio takes the highest value over all points. The growth lines use the last three points,
// which LongRun fills in order: after the calls, after half the storm and after the storm.
void PrintMemory(const std::vector<MemoryPoint>& points) {
    std::printf(
        "memory (KiB): the daemon, with the I2C shim preloaded, beside the floor; USS = private "
        "pages\n");
    std::printf("  %s %s %s %s %s %s\n", Left("", 28).c_str(), Right("RSS", 10).c_str(),
                Right("PSS", 10).c_str(), Right("peak RSS", 10).c_str(), Right("USS", 10).c_str(),
                Right("shim RSS/PSS", 14).c_str());
    auto row = [](const std::string& who, const Memory& m, const std::string& shim) {
        std::printf("  %s %s %s %s %s %s\n", Left(who, 28).c_str(),
                    Right(std::to_string(m.rss_kb), 10).c_str(),
                    Right(std::to_string(m.pss_kb), 10).c_str(),
                    Right(std::to_string(m.hwm_kb), 10).c_str(),
                    Right(std::to_string(m.uss_kb), 10).c_str(), Right(shim, 14).c_str());
    };
    double rss = 0;
    double pss = 0;
    double rss_with_shim = 0;
    double pss_with_shim = 0;
    for (const MemoryPoint& p : points) {
        const Memory& d = p.daemon;
        row("daemon " + p.when, d,
            std::to_string(d.library_rss_kb) + "/" + std::to_string(d.library_pss_kb));
        row("floor " + p.when, p.floor, "");
        // Example: daemon RSS 6000 KiB with a 1000 KiB shim share, against a floor at 4000 KiB,
        // gives 1.25.
        rss = std::max(rss, Ratio(WithoutShim(d.rss_kb, d.library_rss_kb), p.floor.rss_kb));
        pss = std::max(pss, Ratio(WithoutShim(d.pss_kb, d.library_pss_kb), p.floor.pss_kb));
        rss_with_shim = std::max(rss_with_shim, Ratio(d.rss_kb, p.floor.rss_kb));
        pss_with_shim = std::max(pss_with_shim, Ratio(d.pss_kb, p.floor.pss_kb));
    }
    std::printf(
        "  daemon/floor, highest, the shim's share left out (it is only in the simulated "
        "phone); with it in brackets:\n");
    std::printf("    RSS %.2f (%.2f)   target ≤ %.1f: %s\n", rss, rss_with_shim, kRssRatio,
                Verdict(rss <= kRssRatio));
    std::printf("    PSS %.2f (%.2f)   target ≤ %.1f: %s\n", pss, pss_with_shim, kPssRatio,
                Verdict(pss <= kPssRatio));
    const size_t n = points.size();
    auto growth = [&](size_t from, size_t to) {
        const Memory& a = points[from].daemon;
        const Memory& b = points[to].daemon;
        std::printf("  daemon, %s → %s: RSS %+ld, PSS %+ld, USS %+ld, peak %+ld KiB\n",
                    points[from].when.c_str(), points[to].when.c_str(), b.rss_kb - a.rss_kb,
                    b.pss_kb - a.pss_kb, b.uss_kb - a.uss_kb, b.hwm_kb - a.hwm_kb);
    };
    growth(n - 3, n - 2);
    growth(n - 2, n - 1);
    // Flat means the RSS after the storm is no higher than after the reaction calls.
    std::printf("  target flat, no RSS growth from %s to %s: %s\n", points[n - 3].when.c_str(),
                points[n - 1].when.c_str(),
                Verdict(points[n - 1].daemon.rss_kb <= points[n - 3].daemon.rss_kb));
    std::printf("  (no RSS growth within the storm, from its half to its end: %s)\n",
                Verdict(points[n - 1].daemon.rss_kb <= points[n - 2].daemon.rss_kb));
}

// The floor starts first and the daemon second. Phases run in a fixed order: memory after start,
// idle, reaction, memory, storm (which adds its half-time point), memory, and then the memory
// report. Each memory reading follows kSettle. At the end the daemon is stopped with SIGTERM; the
// floor is destroyed when the function returns.
void LongRun(BenchPhone& phone, const Options& options) {
    std::string error;
    std::unique_ptr<FloorProcess> floor =
        FloorProcess::Start(options.floor, phone.session_address(), &error);
    if (!floor) {
        Die("start the floor: " + error);
    }
    // Read before the daemon starts, so the wait below looks for this daemon's loan.
    const size_t loans = phone.lending().Loans();
    std::unique_ptr<sim::DaemonProcess> daemon = phone.StartDaemon(options.daemon, &error);
    if (!daemon) {
        Die("start the daemon: " + error);
    }
    if (!phone.lending().WaitForLoans(loans + 1, kPatience) ||
        !phone.lending().chip()->WaitForWrites(1, kPatience)) {
        Die("the daemon did not borrow the LEDs and switch them off");
    }
    // Taken once the loan exists; this chip emulator is the one every later check and the storm's
    // final state read from.
    const std::shared_ptr<sim::ChipEmulator> chip = phone.lending().chip();
    // The daemon's unique name on the session bus, so foreign signals can be addressed to it.
    std::optional<std::string> daemon_name = phone.SessionNameOf(daemon->pid());
    if (!daemon_name) {
        Die("the daemon has no connection to the session bus");
    }
    std::unique_ptr<CallDriver> driver =
        CallDriver::Start(phone, chip, *floor, *daemon_name, &error);
    if (!driver) {
        Die("start the neighbour: " + error);
    }
    const Subjects s{*daemon, *floor};

    std::this_thread::sleep_for(kSettle);
    std::vector<MemoryPoint> memory = {MemoryNow(s, "after start")};
    Idle(s, options);
    std::printf("\n");
    const CpuUse reaction_cpu = Reaction(s, *driver, options);
    std::printf("\n");
    std::this_thread::sleep_for(kSettle);
    memory.push_back(MemoryNow(s, "after " + std::to_string(options.calls) + " calls"));
    Storm(s, *driver, *chip, reaction_cpu, options, &memory);
    std::printf("\n");
    std::this_thread::sleep_for(kSettle);
    memory.push_back(MemoryNow(s, "after the storm"));
    PrintMemory(memory);

    daemon->Signal(SIGTERM);
    if (!daemon->WaitExit(kPatience)) {
        Die("the daemon did not stop after SIGTERM");
    }
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
    // Each line as it is done, also into a pipe: a run takes minutes.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::optional<bench::Options> options = bench::Parse(argc, argv);
    if (!options) {
        std::fputs(bench::kUsage, stderr);
        // Exit status: 2 for bad arguments, 1 for a failed run, 0 when every phase has run.
        return 2;
    }
    try {
        std::string error;
        // Declared inside the try, so a Failure destroys the phone during unwinding, before the
        // handler prints.
        std::unique_ptr<bench::BenchPhone> phone = bench::BenchPhone::Start(&error);
        if (!phone) {
            bench::Die(error);
        }
        bench::PrintMachine(*options);
        bench::Startup(*phone, *options);
        std::printf("\n");
        bench::LongRun(*phone, *options);
    } catch (const bench::Failure& failure) {
        // Flushed first, so the figures already printed come out before the error message.
        std::fflush(stdout);
        std::fprintf(stderr, "daemon_bench: %s\n", failure.what.c_str());
        return 1;
    }
    return 0;
}
