// How long a D-Bus signal takes from the peer that emits it to a thread that holds it: through
// our bus::Connection (subject A: I/O thread, sink, reader thread) and through a bare sd-bus
// listener (subject B: one thread, no hand-over). The ratio A/B is the price of our threading
// and of decoding the whole body into bus::Value, which B skips: it reads one integer.

#include <benchmark/benchmark.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bus/connection.h"
#include "sim/test_bus.h"
#include "sim/test_peer.h"

namespace {

constexpr char kPath[] = "/bench";
constexpr char kInterface[] = "org.example.Bench";
// Each subject matches only its own member, so that a signal wakes exactly one of them.
constexpr char kTickA[] = "TickA";
constexpr char kTickB[] = "TickB";

constexpr std::size_t kWarmUp = 200;
constexpr std::size_t kSamples = 3000;
// Lets every thread involved go back to sleep before the next signal: call-state signals come
// seldom, so the wake-up from idle is the latency that matters, not a pipelined stream.
constexpr auto kGap = std::chrono::microseconds(200);
constexpr std::size_t kBurst = 10000;
constexpr int kBurstRounds = 6;
// The tail of one run swings widely between runs on a shared machine; its median over a few
// runs holds still.
constexpr int kRepetitions = 5;
// A hang guard only: on a private bus a signal arrives in microseconds or never.
constexpr auto kArrivalTimeout = std::chrono::seconds(10);

[[noreturn]] void Die(const std::string& what) {
    std::fprintf(stderr, "signal_latency_bench: %s\n", what.c_str());
    std::exit(1);
}

// CLOCK_MONOTONIC, the clock both ends of the bus share.
std::uint64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The signals one subject has received, in order: appended by its receiving thread, read by
// the driver once WaitFor has seen them all arrive.
class Arrivals {
  public:
    struct Sample {
        std::uint64_t sent_ns;
        std::uint64_t received_ns;
    };

    // Reserved up front, so that no reallocation lands in the middle of a burst.
    Arrivals() { samples_.reserve(std::max(kWarmUp + kSamples, kBurst)); }

    // On the receiving thread, as soon as it holds the decoded signal.
    void Record(std::uint64_t sent_ns) {
        const std::uint64_t now = NowNs();
        std::lock_guard lock(mu_);
        samples_.push_back({sent_ns, now});
        arrived_.notify_one();
    }

    void Clear() {
        std::lock_guard lock(mu_);
        samples_.clear();
    }

    // Waits until n signals have arrived since Clear.
    void WaitFor(std::size_t n) {
        std::unique_lock lock(mu_);
        if (!arrived_.wait_for(lock, kArrivalTimeout, [&] { return samples_.size() >= n; })) {
            Die("a signal did not arrive");
        }
    }

    // Only while no signal is in flight to this subject.
    const std::vector<Sample>& samples() const { return samples_; }

  private:
    std::mutex mu_;
    std::condition_variable arrived_;
    std::vector<Sample> samples_;
};

// Subject A: our connection, whose I/O thread posts each signal to a sink, and a reader thread
// blocked in Receive, the way the daemon's own consumers take their signals.
class OurListener {
  public:
    OurListener(const std::string& address, Arrivals* arrivals) {
        auto conn = bus::Connection::Open(address);
        if (!conn) {
            Die("open: " + conn.error().Text());
        }
        conn_ = *conn;
        if (base::MaybeError err =
                conn_->AddMatch({{"interface", kInterface}, {"member", kTickA}})) {
            Die("AddMatch: " + err->Text());
        }
        conn_->RegisterSink(sink_);
        reader_ = std::thread([this, arrivals] {
            while (std::optional<bus::Signal> signal = sink_.Receive()) {
                // Only ticks carry a uint64; anything the bus sends us directly is no sample.
                const std::vector<bus::Value>& body = signal->body;
                if (!body.empty() && body[0].uint64()) {
                    arrivals->Record(*body[0].uint64());
                }
            }
        });
    }

    // Closing the connection closes the sink, which ends the reader.
    ~OurListener() {
        conn_->Close();
        reader_.join();
    }

  private:
    std::shared_ptr<bus::Connection> conn_;
    bus::SignalSink sink_{bus::kSignalSinkCapacity};
    std::thread reader_;
};

// Subject B, the baseline: a plain single-threaded sd-bus client that takes each signal on the
// thread that reads the socket.
class BareListener {
  public:
    BareListener(const std::string& address, Arrivals* arrivals) {
        int r = sd_bus_new(&bus_);
        if (r >= 0) {
            sd_bus_set_address(bus_, address.c_str());
            sd_bus_set_bus_client(bus_, 1);
            r = sd_bus_start(bus_);
        }
        const std::string rule =
            std::string("type='signal',interface='") + kInterface + "',member='" + kTickB + "'";
        // Synchronous: once it returns the daemon routes our ticks here.
        if (r >= 0) {
            r = sd_bus_add_match(bus_, nullptr, rule.c_str(), &BareListener::OnTick, arrivals);
        }
        if (r < 0) {
            Die("bare sd-bus listener: " + std::string(std::strerror(-r)));
        }
        thread_ = std::thread([this] { Loop(); });
    }

    // The loop ends only when the bus goes away: sd-bus offers no way to wake it from another
    // thread, and a bare listener needs none.
    ~BareListener() {
        thread_.join();
        sd_bus_flush_close_unref(bus_);
    }

  private:
    void Loop() {
        for (;;) {
            const int r = sd_bus_process(bus_, nullptr);
            if (r < 0) {
                return;
            }
            if (r == 0 && sd_bus_wait(bus_, UINT64_MAX) < 0) {
                return;
            }
        }
    }

    static int OnTick(sd_bus_message* m, void* userdata, sd_bus_error*) {
        std::uint64_t sent = 0;
        if (sd_bus_message_read(m, "t", &sent) > 0) {
            static_cast<Arrivals*>(userdata)->Record(sent);
        }
        return 0;
    }

    sd_bus* bus_ = nullptr;
    std::thread thread_;
};

// Emits `count` ticks back to back, each stamped just before it is sent.
void Emit(sim::TestPeer& peer, const char* member, std::size_t count) {
    const int r = peer.Run([&](sd_bus* bus) {
        for (std::size_t i = 0; i < count; ++i) {
            const int e = sd_bus_emit_signal(bus, kPath, kInterface, member, "t", NowNs());
            if (e < 0) {
                return e;
            }
        }
        // A burst outruns the socket and sd-bus queues the rest; writing it out here rather
        // than in the peer's loop keeps the whole burst on the clock.
        return sd_bus_flush(bus);
    });
    if (r < 0) {
        Die("emit: " + std::string(std::strerror(-r)));
    }
}

struct Latency {
    double p50_us;
    double p99_us;
    double mean_us;
};

Latency Summarize(const std::vector<Arrivals::Sample>& samples) {
    std::vector<double> us;
    for (std::size_t i = kWarmUp; i < samples.size(); ++i) {
        us.push_back(static_cast<double>(samples[i].received_ns - samples[i].sent_ns) / 1e3);
    }
    std::sort(us.begin(), us.end());
    // Nearest rank: the smallest sample with at least the fraction q of samples at or below it.
    auto rank = [&](double q) {
        return us[static_cast<std::size_t>(std::ceil(q * static_cast<double>(us.size()))) - 1];
    };
    return {rank(0.50), rank(0.99), std::accumulate(us.begin(), us.end(), 0.0) / us.size()};
}

// Two decimals are all the precision these figures have; more only clutters the table.
double Round2(double v) {
    return std::round(v * 100) / 100;
}

// The ratios of each repetition, for the headline printed after the run.
struct Ratios {
    std::vector<double> p50;
    std::vector<double> p99;
};

// The subjects take turns, one signal each: a signal always finds the other subject asleep, so
// the two never compete for the cores or the daemon, while bus, daemon and machine state drift
// alike for both. Listening side by side to the same signal would bias the figures on a small
// machine: the daemon writes to one socket before the other, and the two wake-ups contend.
// Which of them goes first alternates from pair to pair, so that neither always follows the
// gap and the other's wake-up.
void MeasureLatency(benchmark::State& state, sim::TestPeer& peer, Arrivals& a, Arrivals& b,
                    Ratios& ratios) {
    for (auto _ : state) {
        a.Clear();
        b.Clear();
        for (std::size_t n = 1; n <= kWarmUp + kSamples; ++n) {
            auto one = [&](const char* member, Arrivals& arrivals) {
                Emit(peer, member, 1);
                arrivals.WaitFor(n);
                std::this_thread::sleep_for(kGap);
            };
            if (n % 2 == 1) {
                one(kTickA, a);
                one(kTickB, b);
            } else {
                one(kTickB, b);
                one(kTickA, a);
            }
        }
    }
    const Latency la = Summarize(a.samples());
    const Latency lb = Summarize(b.samples());
    state.counters["A_p50_us"] = Round2(la.p50_us);
    state.counters["A_p99_us"] = Round2(la.p99_us);
    state.counters["A_mean_us"] = Round2(la.mean_us);
    state.counters["B_p50_us"] = Round2(lb.p50_us);
    state.counters["B_p99_us"] = Round2(lb.p99_us);
    state.counters["B_mean_us"] = Round2(lb.mean_us);
    // "with_decode": A decodes every body into bus::Value, B reads one integer.
    state.counters["ratio_p50_with_decode"] = Round2(la.p50_us / lb.p50_us);
    state.counters["ratio_p99_with_decode"] = Round2(la.p99_us / lb.p99_us);
    ratios.p50.push_back(la.p50_us / lb.p50_us);
    ratios.p99.push_back(la.p99_us / lb.p99_us);
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void PrintHeadline(const Ratios& ratios) {
    if (ratios.p50.empty()) {
        return;  // filtered out
    }
    auto range = [](const std::vector<double>& v) {
        const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        char text[64];
        std::snprintf(text, sizeof text, "%.2f-%.2f", *lo, *hi);
        return std::string(text);
    };
    std::printf(
        "signal latency, A/B including decoding: p50 ratio %.2f (median of %zu runs, %s); "
        "p99 ratio %.2f (%s)\n",
        Median(ratios.p50), ratios.p50.size(), range(ratios.p50).c_str(), Median(ratios.p99),
        range(ratios.p99).c_str());
}

// Milliseconds from the first signal of a burst leaving the peer to the subject holding the last.
double BurstMs(sim::TestPeer& peer, const char* member, Arrivals& arrivals) {
    arrivals.Clear();
    Emit(peer, member, kBurst);
    arrivals.WaitFor(kBurst);
    const auto& samples = arrivals.samples();
    return static_cast<double>(samples.back().received_ns - samples.front().sent_ns) / 1e6;
}

// Bursts alternate between the subjects as single signals do, and so does which goes first in a
// round; the median of a few rounds each keeps one unlucky round from deciding the figure.
void MeasureBurst(benchmark::State& state, sim::TestPeer& peer, Arrivals& a, Arrivals& b) {
    std::vector<double> a_ms;
    std::vector<double> b_ms;
    for (auto _ : state) {
        for (int round = 0; round < kBurstRounds; ++round) {
            if (round % 2 == 0) {
                a_ms.push_back(BurstMs(peer, kTickA, a));
                b_ms.push_back(BurstMs(peer, kTickB, b));
            } else {
                b_ms.push_back(BurstMs(peer, kTickB, b));
                a_ms.push_back(BurstMs(peer, kTickA, a));
            }
        }
    }
    const double am = Median(a_ms);
    const double bm = Median(b_ms);
    state.counters["A_ms"] = Round2(am);
    state.counters["B_ms"] = Round2(bm);
    state.counters["A_ksig_per_s"] = Round2(kBurst / am);
    state.counters["B_ksig_per_s"] = Round2(kBurst / bm);
    state.counters["ratio_ms"] = Round2(am / bm);
}

}  // namespace

int main(int argc, char** argv) {
    // Tabular counters put A and B side by side in columns; flags given on the command line
    // come later and still win.
    std::vector<char*> args(argv, argv + argc);
    char tabular[] = "--benchmark_counters_tabular=true";
    args.insert(args.begin() + 1, tabular);
    int args_count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&args_count, args.data());
    if (benchmark::ReportUnrecognizedArguments(args_count, args.data())) {
        return 1;
    }

    std::string error;
    std::unique_ptr<sim::TestBus> bus = sim::TestBus::Start(sim::TestBus::Kind::Session, &error);
    if (!bus) {
        Die("start bus: " + error);
    }
    std::unique_ptr<sim::TestPeer> peer = sim::TestPeer::Start(bus->address(), &error);
    if (!peer) {
        Die("start peer: " + error);
    }
    Arrivals a;
    Arrivals b;
    Ratios ratios;
    OurListener ours(bus->address(), &a);
    BareListener bare(bus->address(), &b);

    benchmark::AddCustomContext("A", "bus::Connection + SignalSink, reader thread in Receive()");
    benchmark::AddCustomContext("B", "bare sd-bus, sd_bus_process + sd_bus_wait on one thread");
    benchmark::AddCustomContext(
        "signal_latency", std::to_string(kSamples) + " signals each, one at a time, " +
                              std::to_string(kGap.count()) +
                              " us apart, A and B taking turns at going first; us from emit; " +
                              std::to_string(kRepetitions) + " runs");
    benchmark::AddCustomContext("ratio_*_with_decode",
                                "A/B: the hand-over to a reader thread plus decoding the body "
                                "into bus::Value (B reads one integer)");
    benchmark::AddCustomContext("burst", std::to_string(kBurst) +
                                             " signals back to back, median of " +
                                             std::to_string(kBurstRounds) + " bursts each");
    benchmark::RegisterBenchmark(
        "signal_latency", [&](benchmark::State& s) { MeasureLatency(s, *peer, a, b, ratios); })
        ->Iterations(1)
        ->Repetitions(kRepetitions)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("burst",
                                 [&](benchmark::State& s) { MeasureBurst(s, *peer, a, b); })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintHeadline(ratios);

    // Both listeners stop when their bus goes away; for the bare one that is the only way.
    bus->Kill();
}
