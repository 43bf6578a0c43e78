/*
 * Builds the simulated phone and plays story steps against it. Start brings up two private buses,
 * then the fake service manager, lending service and voice-call service, then launches the daemon
 * with those buses and the I2C shim in its environment; it stops at the first failure. Play turns
 * each StoryCommand into a call on one of the fakes, a sleep, or a wait on the daemon's log or the
 * emulated chip, and prints and marks every step that acts. Finish stops the daemon if needed and
 * reads the lending service's chips and give-backs into a StoryRecord. TimelineOf pairs that
 * record with the marks, using finished_, which only Finish sets.
 */
#include "sim/sim_phone.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

#include "sim/i2c_shim_preload.h"

namespace sim {
namespace {

using Clock = std::chrono::steady_clock;
using Op = StoryCommand::Op;

// The active states the fake service manager reports for the stock LED unit; Start begins with the
// unit running.
constexpr char kStockRunning[] = "active";
constexpr char kStockStopped[] = "inactive";
// The error name and text the lending service returns once, for the borrow after a
// fail-next-borrow step.
constexpr char kBusyError[] = "org.sailfishos.tohd1.Error.Busy";
constexpr char kBusyMessage[] = "the accessory is busy";
// How often a wait for the chip looks again whether a new loan has replaced the chip.
constexpr auto kChipRecheck = std::chrono::milliseconds(100);

// Seconds since `since`, six columns wide with two decimals: 3.14159 s becomes "[  3.14s]".
std::string Elapsed(Clock::time_point since) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "[%6.2fs]",
                  std::chrono::duration<double>(Clock::now() - since).count());
    return buffer;
}

// Our own environment with `replaced` set over it: the daemon runs as the user would run
// it, with the simulated phone's buses and the shim in place of the real ones.
std::vector<std::string> OurEnvironmentWith(const std::map<std::string, std::string>& replaced) {
    // Keeps each entry whose name is not replaced, then appends the replacements, so each replaced
    // name appears once. An entry without '=' is compared whole, because find gives npos and
    // substr then takes the full text.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        if (!replaced.contains(text.substr(0, text.find('=')))) {
            environment.push_back(text);
        }
    }
    for (const auto& [name, value] : replaced) {
        environment.push_back(name + "=" + value);
    }
    return environment;
}

// Lit only while the chip's peer has not closed, global control is 1 and at least one of the three
// low channel-enable bits is set. A closed chip reads as off whatever its registers still hold.
bool LedsLit(const ChipEmulator& chip) {
    return !chip.PeerClosed() && chip.Register(kChipGlobalControl) == 1 &&
           (chip.Register(kChipChannelEnable) & 0x07) != 0;
}

}  // namespace

// Each service is stored in its member before the next one starts. An early return destroys the
// phone, and with it everything already running, in reverse declaration order.
std::unique_ptr<SimPhone> SimPhone::Start(const std::string& daemon_binary, Console& console,
                                          std::string* error) {
    std::unique_ptr<SimPhone> phone(new SimPhone(console));
    phone->started_ = Clock::now();
    std::string why;
    if (!(phone->system_bus_ = TestBus::Start(TestBus::Kind::System, &why))) {
        *error = "system bus: " + why;
        return nullptr;
    }
    if (!(phone->session_bus_ = TestBus::Start(TestBus::Kind::Session, &why))) {
        *error = "session bus: " + why;
        return nullptr;
    }
    if (!(phone->service_manager_ = FakeServiceManager::Start(phone->session_bus_->address(),
                                                              std::string(kStockRunning), &why))) {
        *error = "service manager: " + why;
        return nullptr;
    }
    if (!(phone->lending_ = FakeLendingService::Start(phone->system_bus_->address(), &why))) {
        *error = "lending service: " + why;
        return nullptr;
    }
    if (!(phone->voice_call_ = FakeVoiceCallService::Start(phone->session_bus_->address(), &why))) {
        *error = "voice-call service: " + why;
        return nullptr;
    }
    // The daemon inherits this process's environment with only these three names replaced.
    const std::vector<std::string> environment = OurEnvironmentWith({
        {"DBUS_SYSTEM_BUS_ADDRESS", phone->system_bus_->address()},
        {"DBUS_SESSION_BUS_ADDRESS", phone->session_bus_->address()},
        {"LD_PRELOAD", I2cShimPreload()},
    });
    // The log callback reaches the console through this pointer. It can only run while daemon_
    // exists, and daemon_ is owned by the phone and destroyed first.
    SimPhone* p = phone.get();
    phone->daemon_ = DaemonProcess::Start(
        daemon_binary, environment, &why,
        [p](const std::string& line) { p->console_.Line("  daemon | " + line); });
    if (!phone->daemon_) {
        *error = why;
        return nullptr;
    }
    console.Line(Elapsed(phone->started_) + " started " + daemon_binary + " (pid " +
                 std::to_string(phone->daemon_->pid()) + ") on private system and session buses");
    return phone;
}

// After this reset the remaining members go in reverse declaration order: voice call, lending,
// service manager, session bus, system bus.
SimPhone::~SimPhone() {
    // The daemon first, so that nothing it still holds outlives the services it talks to.
    daemon_.reset();
}

bool SimPhone::Play(const StoryCommand& c, std::string* error) {
    // Waits are neither printed nor marked, so the timeline shows only steps that act.
    const bool waits = c.op == Op::Wait || c.op == Op::WaitLog || c.op == Op::WaitLeds;
    if (!waits) {
        console_.Line(Elapsed(started_) + " >> " + Describe(c));
        marks_.push_back({Clock::now(), Describe(c)});
    }
    std::string why;
    switch (c.op) {
        case Op::StockStop:
            service_manager_->SetActiveState(std::string(kStockStopped));
            return true;
        case Op::StockStart:
            service_manager_->SetActiveState(std::string(kStockRunning));
            return true;
        case Op::Ring:
        case Op::Answer:
        case Op::Hangup: {
            // The three call steps differ only in the status sent for the path. A ring is also
            // recorded with the time just before the signal, and CallLatencies measures from that
            // time.
            const int status = c.op == Op::Ring     ? FakeVoiceCallService::kIncoming
                               : c.op == Op::Answer ? FakeVoiceCallService::kActive
                                                    : FakeVoiceCallService::kDisconnected;
            if (c.op == Op::Ring) {
                rings_.push_back({c.text, Clock::now()});
            }
            // A negative result is taken as a negated errno value, hence strerror(-r).
            const int r = voice_call_->EmitStatus(c.text, status);
            if (r < 0) {
                *error = "statusChanged from " + c.text + ": " + std::strerror(-r);
                return false;
            }
            return true;
        }
        case Op::DropLender:
            if (!lending_->ReleaseName(&why)) {
                *error = "release the lending service's name: " + why;
                return false;
            }
            return true;
        case Op::RestoreLender:
            if (!lending_->AcquireName(&why)) {
                *error = "take the lending service's name: " + why;
                return false;
            }
            return true;
        case Op::RemoveToh:
            lending_->SetToh(TohState::Absent);
            return true;
        case Op::AddToh:
            lending_->SetToh(TohState::Present);
            return true;
        case Op::FailNextBorrow:
            lending_->FailNextBorrow(kBusyError, kBusyMessage);
            return true;
        case Op::Wait:
            std::this_thread::sleep_for(c.duration);
            return true;
        case Op::WaitLog: {
            // The search starts at log_cursor_ and lasts up to kPatience. The cursor then moves
            // past the match: a match at index 7 makes the next wait-log start at 8, so the same
            // line never satisfies two waits.
            const std::optional<size_t> at = daemon_->WaitForMessageWhere(
                [&c](const std::string& message) {
                    return message.find(c.text) != std::string::npos;
                },
                kPatience, log_cursor_);
            if (!at) {
                *error = "the daemon did not log \"" + c.text + "\"";
                return false;
            }
            log_cursor_ = *at + 1;
            return true;
        }
        case Op::WaitLeds:
            return WaitForLeds(c.on, error);
        case Op::Sigterm:
            return StopDaemon(error);
    }
    return true;
}

// The chip is fetched again on each round because a new loan can replace it. No chip counts as
// off, so "wait-leds off" succeeds at once when nothing is lent.
bool SimPhone::WaitForLeds(bool on, std::string* error) {
    const Clock::time_point deadline = Clock::now() + kPatience;
    for (;;) {
        const std::shared_ptr<ChipEmulator> chip = lending_->chip();
        const bool lit = chip && LedsLit(*chip);
        if (lit == on) {
            return true;
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            *error = on ? "the LEDs did not light" : "the LEDs did not go off";
            return false;
        }
        // A new write or a new loan can change the answer; wake for the first, look again
        // for the second.
        const auto slice = std::min<Clock::duration>(kChipRecheck, deadline - now);
        if (chip) {
            // Asking for one write more than are recorded returns on the next register write, or
            // when the slice ends.
            chip->WaitForWrites(chip->Writes().size() + 1, slice);
        } else {
            std::this_thread::sleep_for(slice);
        }
    }
}

// A zero-length WaitExit only checks whether the daemon has already exited. In that case no signal
// is sent.
bool SimPhone::StopDaemon(std::string* error) {
    if (daemon_->WaitExit(std::chrono::milliseconds(0))) {
        return true;
    }
    daemon_->Signal(SIGTERM);
    if (!daemon_->WaitExit(kPatience)) {
        *error = "the daemon did not exit after SIGTERM";
        return false;
    }
    return true;
}

// All three channels are sampled at one shared instant, so the values belong to the same moment of
// an animation.
std::optional<std::array<uint8_t, 3>> SimPhone::LedsNow() const {
    const std::shared_ptr<ChipEmulator> chip = lending_->chip();
    if (!chip || !LedsLit(*chip)) {
        return std::nullopt;
    }
    const Clock::time_point now = Clock::now();
    return std::array<uint8_t, 3>{chip->ChannelBrightness(0, now), chip->ChannelBrightness(1, now),
                                  chip->ChannelBrightness(2, now)};
}

StoryRecord SimPhone::Finish() {
    std::string why;
    if (!daemon_->WaitExit(std::chrono::milliseconds(0))) {
        console_.Line(Elapsed(started_) + " >> SIGTERM to the daemon, at the end of the story");
        // If SIGTERM does not stop the daemon, the exit status read below stays absent.
        if (!StopDaemon(&why)) {
            console_.Line(Elapsed(started_) + " " + why + "; killing it");
        }
    }
    // Give the lending service a moment to receive a give-back that is on its way.
    lending_->WaitForGiveBacks(lending_->Loans(), std::chrono::seconds(1));
    // Taken after the give-back wait. This is the end of every loan that has no give-back.
    finished_ = Clock::now();

    StoryRecord record;
    const std::vector<std::shared_ptr<ChipEmulator>> chips = lending_->Chips();
    const std::vector<GiveBack> give_backs = lending_->GiveBackRecords();
    // A give-back names its chip by index in this list. A loan starts at its first register write,
    // or at finished_ if it had none, and ends at its first matching give-back or at finished_.
    for (size_t i = 0; i < chips.size(); ++i) {
        TimelineLoan loan;
        loan.writes = chips[i]->Writes();
        loan.from = loan.writes.empty() ? finished_ : loan.writes.front().at;
        loan.until = finished_;
        for (const GiveBack& g : give_backs) {
            if (g.chip == i) {
                loan.until = g.at;
                break;
            }
        }
        record.loans.push_back(std::move(loan));
    }
    record.give_backs = give_backs.size();
    record.loan_problems = lending_->LoanProblems();
    record.rings = rings_;
    // Asked again rather than remembered, so a daemon that has not exited leaves exit_status
    // empty.
    if (const std::optional<int> status = daemon_->WaitExit(std::chrono::milliseconds(0))) {
        record.exit_status = ShellExitCode(*status);
    }
    return record;
}

// Meaningful only after Finish has set finished_. The marks cover every acting step played.
Timeline SimPhone::TimelineOf(const StoryRecord& record) const {
    return Timeline{.start = started_, .end = finished_, .loans = record.loans, .marks = marks_};
}

}  // namespace sim
