/*
 * Plays the lending service on a test bus. D-Bus calls arrive on the TestPeer's thread through
 * OnManager and OnToh, which dispatch to ServeManagedObjects, ServeBorrow and ServeGiveBack;
 * test-thread controls and readers share their state through mu_. Borrow and give-back handlers
 * decide the outcome under mu_, record it, then build the reply and pass it to Answer, which
 * either sends it at once or queues it as a Pending. DelayerMain sleeps on cv_ until the earliest
 * due time and sends each due reply through the peer's thread. SetToh compares the object tables
 * of the old and new states and emits ObjectManager signals for the difference, while Kill joins
 * the delayer before it frees what is still queued.
 */
#include "sim/fake_lending_service.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <utility>

namespace sim {
namespace {

// Error name used when a borrow fails because no chip pair could be started, as opposed to the
// names a test passes to FailNextBorrow.
constexpr char kFailedError[] = "org.freedesktop.DBus.Error.Failed";
constexpr char kFakeDevicePath[] = "/dev/i2c-1";

using Objects = std::map<std::string, std::set<std::string>>;

// Maps each TohState to the object paths and interface sets the manager lists in it;
// GetManagedObjects and SetToh both derive from this one table, so the listing and the signals
// agree.
Objects ObjectsIn(TohState state) {
    switch (state) {
        case TohState::Present:
            return {{kTohPath, {kTohInterface}}};
        case TohState::Absent:
            return {};
        case TohState::OtherInterfacesOnly:
            return {{kTohPath, {kOtherTohInterface}}};
        case TohState::OtherPath:
            return {{kOtherObjectPath, {kTohInterface}}};
    }
    // Reached only for a value outside the four enumerators, which then lists no objects.
    return {};
}

// sd-bus calls return a negative errno, so it is negated before strerror; e.g. r = -EACCES becomes
// "what: " followed by the text for EACCES.
std::string Errno(const char* what, int negative_errno) {
    return std::string(what) + ": " + std::strerror(-negative_errno);
}

// Appends {interface: {}} for each of `interfaces`: a{sa{sv}}.
int AppendInterfaces(sd_bus_message* m, const std::set<std::string>& interfaces) {
    // r carries the first failure through the loop: once it is negative, later appends are skipped
    // and the container is left open, so the caller gets that negative code.
    int r = sd_bus_message_open_container(m, 'a', "{sa{sv}}");
    for (const std::string& interface : interfaces) {
        if (r >= 0) {
            // The trailing 0 is the element count of the inner a{sv}, so each interface is listed
            // with no properties.
            r = sd_bus_message_append(m, "{sa{sv}}", interface.c_str(), 0);
        }
    }
    return r < 0 ? r : sd_bus_message_close_container(m);
}

// Builds InterfacesRemoved(o path, as interfaces) from the manager path; each step runs only while
// r is non-negative, a message that failed to build is not sent, and the reference is dropped in
// every case.
void EmitRemoved(sd_bus* bus, const std::string& path, const std::set<std::string>& interfaces) {
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_signal(bus, &m, kLendingManagerPath, kObjectManagerInterface,
                                      "InterfacesRemoved");
    if (r >= 0) {
        r = sd_bus_message_append(m, "o", path.c_str());
    }
    if (r >= 0) {
        r = sd_bus_message_open_container(m, 'a', "s");
    }
    for (const std::string& interface : interfaces) {
        if (r >= 0) {
            r = sd_bus_message_append(m, "s", interface.c_str());
        }
    }
    if (r >= 0) {
        r = sd_bus_message_close_container(m);
    }
    if (r >= 0) {
        // Passing the bus rather than null sends a signal that belongs to no call.
        sd_bus_send(bus, m, nullptr);
    }
    sd_bus_message_unref(m);
}

// Same pattern as EmitRemoved, but the body is InterfacesAdded(o, a{sa{sv}}), with
// AppendInterfaces giving each interface an empty property dictionary.
void EmitAdded(sd_bus* bus, const std::string& path, const std::set<std::string>& interfaces) {
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_signal(bus, &m, kLendingManagerPath, kObjectManagerInterface,
                                      "InterfacesAdded");
    if (r >= 0) {
        r = sd_bus_message_append(m, "o", path.c_str());
    }
    if (r >= 0) {
        r = AppendInterfaces(m, interfaces);
    }
    if (r >= 0) {
        sd_bus_send(bus, m, nullptr);
    }
    sd_bus_message_unref(m);
}

// Elements of a that are not in b; std::set keeps both ranges sorted, as set_difference requires.
// E.g. a = {X, Y}, b = {Y} gives {X}.
std::set<std::string> Minus(const std::set<std::string>& a, const std::set<std::string>& b) {
    std::set<std::string> out;
    std::ranges::set_difference(a, b, std::inserter(out, out.end()));
    return out;
}

}  // namespace

// A reply waiting for its due time. pending_ owns these by raw pointer, so whoever removes one
// from pending_ must unref its reply and delete it.
struct FakeLendingService::Pending {
    std::chrono::steady_clock::time_point due;
    sd_bus_message* reply;  // touched on the peer's thread only
};

FakeLendingService::FakeLendingService() = default;

std::unique_ptr<FakeLendingService> FakeLendingService::Start(const std::string& bus_address,
                                                              std::string* error) {
    // The constructor is private, so the object is built with new rather than make_unique.
    std::unique_ptr<FakeLendingService> self(new FakeLendingService());
    self->peer_ = TestPeer::Start(bus_address, error);
    if (!self->peer_) {
        return nullptr;
    }
    // Registration runs on the peer's thread, which owns the sd_bus; s is the userdata both
    // handlers get back and cast to the service.
    std::string failure = self->peer_->Run([s = self.get()](sd_bus* bus) -> std::string {
        int r = sd_bus_add_object(bus, nullptr, kLendingManagerPath, &OnManager, s);
        if (r < 0) {
            return Errno("add object manager", r);
        }
        r = sd_bus_add_object(bus, nullptr, kTohPath, &OnToh, s);
        if (r < 0) {
            return Errno("add TOH object", r);
        }
        // The name is requested last, so a client that sees it appear finds both objects already
        // served.
        r = sd_bus_request_name(bus, kLendingServiceName, 0);
        return r < 0 ? Errno("request name", r) : std::string();
    });
    if (!failure.empty()) {
        *error = failure;
        return nullptr;
    }
    // The delayer starts only after set-up succeeded; on the nullptr paths self is destroyed with
    // delayer_ not joinable, so Kill skips the join.
    self->delayer_ = std::thread([s = self.get()] { s->DelayerMain(); });
    return self;
}

FakeLendingService::~FakeLendingService() {
    // A second Kill does nothing: after the first, delayer_ is no longer joinable and peer_ is
    // null.
    Kill();
}

void FakeLendingService::Kill() {
    // stopping_ is set under mu_ and cv_ notified so DelayerMain leaves its wait; the join ensures
    // the delayer holds no Pending it has already taken out of pending_.
    if (delayer_.joinable()) {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        delayer_.join();
    }
    if (peer_) {
        // On the peer's thread no call is being served meanwhile; with stopping_ set, a
        // later one is answered at once or dropped by Answer, never queued.
        peer_->Run([this](sd_bus*) {
            std::vector<Pending*> unsent;
            {
                std::lock_guard lock(mu_);
                // Set again because the block above is skipped when the delayer never started;
                // Answer must stop queueing before pending_ is emptied.
                stopping_ = true;
                unsent.swap(pending_);
            }
            // Replies still queued are freed unsent, and their calls never get an answer from this
            // service.
            for (Pending* p : unsent) {
                sd_bus_message_unref(p->reply);
                delete p;
            }
        });
    }
    // Destroying the peer closes the connection, and the bus drops the name and the objects with
    // it.
    peer_.reset();
}

void FakeLendingService::SetToh(TohState state) {
    Objects before;
    Objects after;
    {
        std::lock_guard lock(mu_);
        if (toh_ == state) {
            return;
        }
        before = ObjectsIn(toh_);
        after = ObjectsIn(state);
        toh_ = state;
    }
    // Removals go out before additions. E.g. Present to OtherPath: before is {toh: {Toh}} and
    // after is {other: {Toh}}, so InterfacesRemoved(toh, [Toh]) is sent, then
    // InterfacesAdded(other, [Toh]).
    peer_->Run([&](sd_bus* bus) {
        for (const auto& [path, interfaces] : before) {
            auto gone =
                Minus(interfaces, after.contains(path) ? after[path] : Objects::mapped_type{});
            if (!gone.empty()) {
                EmitRemoved(bus, path, gone);
            }
        }
        for (const auto& [path, interfaces] : after) {
            auto come =
                Minus(interfaces, before.contains(path) ? before[path] : Objects::mapped_type{});
            if (!come.empty()) {
                EmitAdded(bus, path, come);
            }
        }
    });
}

TohState FakeLendingService::toh() const {
    std::lock_guard lock(mu_);
    return toh_;
}

bool FakeLendingService::ReleaseName(std::string* error) {
    // Run hands back the lambda's int, a negative errno when the release fails.
    int r = peer_->Run([](sd_bus* bus) { return sd_bus_release_name(bus, kLendingServiceName); });
    if (r < 0 && error != nullptr) {
        *error = Errno("release name", r);
    }
    return r >= 0;
}

bool FakeLendingService::AcquireName(std::string* error) {
    int r =
        peer_->Run([](sd_bus* bus) { return sd_bus_request_name(bus, kLendingServiceName, 0); });
    if (r < 0 && error != nullptr) {
        *error = Errno("request name", r);
    }
    return r >= 0;
}

void FakeLendingService::FailNextBorrow(const std::string& name, const std::string& message) {
    std::lock_guard lock(mu_);
    // A single slot, not a queue: a second call before the next borrow replaces the first error,
    // and the borrow that takes it clears it.
    fail_borrow_.emplace(name, message);
}

void FakeLendingService::FailNextGiveBack(const std::string& name, const std::string& message) {
    std::lock_guard lock(mu_);
    fail_give_back_.emplace(name, message);
}

void FakeLendingService::ReplyNextBorrowWith(BorrowReply shape) {
    std::lock_guard lock(mu_);
    // Used only by a borrow that does not fail; a failing borrow leaves it armed for the next one,
    // and once used it resets to Fd.
    next_shape_ = shape;
}

void FakeLendingService::SetBorrowDelay(std::chrono::nanoseconds delay) {
    std::lock_guard lock(mu_);
    // Read when a call arrives, so a change does not move answers already queued.
    borrow_delay_ = delay;
}

void FakeLendingService::SetGiveBackDelay(std::chrono::nanoseconds delay) {
    std::lock_guard lock(mu_);
    give_back_delay_ = delay;
}

// Only the due times are rewritten; the delayer, woken by notify_all, sends the answers in its own
// loop, so they may leave after this returns.
void FakeLendingService::AnswerDelayedNow() {
    {
        std::lock_guard lock(mu_);
        for (Pending* p : pending_) {
            p->due = std::chrono::steady_clock::now();
        }
    }
    cv_.notify_all();
}

size_t FakeLendingService::Borrows() const {
    std::lock_guard lock(mu_);
    // Every borrow pushes exactly one argument, whatever its outcome, so the size is the call
    // count.
    return borrow_arguments_.size();
}

std::vector<bool> FakeLendingService::BorrowArguments() const {
    std::lock_guard lock(mu_);
    return borrow_arguments_;
}

size_t FakeLendingService::Loans() const {
    std::lock_guard lock(mu_);
    return loans_.size();
}

size_t FakeLendingService::GiveBacks() const {
    std::lock_guard lock(mu_);
    return give_backs_.size();
}

std::vector<GiveBack> FakeLendingService::GiveBackRecords() const {
    std::lock_guard lock(mu_);
    return give_backs_;
}

bool FakeLendingService::WaitForBorrows(size_t n, std::chrono::nanoseconds timeout) const {
    std::unique_lock lock(mu_);
    // Every handler notifies cv_ after recording a call, so the predicate is checked again each
    // time; false when the timeout passes first.
    return cv_.wait_for(lock, timeout, [&] { return borrow_arguments_.size() >= n; });
}

bool FakeLendingService::WaitForLoans(size_t n, std::chrono::nanoseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return loans_.size() >= n; });
}

bool FakeLendingService::WaitForGiveBacks(size_t n, std::chrono::nanoseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return give_backs_.size() >= n; });
}

// Walks the give-backs in arrival order, numbering them from 1 in the text. One naming a chip
// below from_chip is skipped, but one with no chip is always reported. E.g. loans_ {0, 1} and two
// give-backs that both name chip 1 and came after it closed: "give-back 2 returned the loan of
// chip 1 again" and "the loan of chip 0 was never given back".
std::string FakeLendingService::LoanProblems(size_t from_chip) const {
    std::lock_guard lock(mu_);
    std::ostringstream out;
    std::map<size_t, int> returned;  // chip index -> give-backs
    for (size_t i = 0; i < give_backs_.size(); ++i) {
        const GiveBack& g = give_backs_[i];
        if (g.chip && *g.chip < from_chip) {
            continue;
        }
        if (!g.chip) {
            out << "give-back " << i + 1 << " came without a loan\n";
        } else if (++returned[*g.chip] > 1) {
            out << "give-back " << i + 1 << " returned the loan of chip " << *g.chip << " again\n";
        } else if (!g.closed_before) {
            out << "give-back " << i + 1 << " came while the descriptor of chip " << *g.chip
                << " was still open\n";
        }
    }
    // A loan counts as given back if any give-back named it, whatever faults that one had.
    for (size_t chip : loans_) {
        if (chip >= from_chip && !returned.contains(chip)) {
            out << "the loan of chip " << chip << " was never given back\n";
        }
    }
    return out.str();
}

std::shared_ptr<ChipEmulator> FakeLendingService::chip() const {
    std::lock_guard lock(mu_);
    // loans_ holds chips_ indices only for Fd replies, so a newer TwoValues chip is passed over
    // here.
    return loans_.empty() ? nullptr : chips_[loans_.back()];
}

std::vector<std::shared_ptr<ChipEmulator>> FakeLendingService::Chips() const {
    std::lock_guard lock(mu_);
    return chips_;
}

int FakeLendingService::OnManager(sd_bus_message* call, void* userdata, sd_bus_error*) {
    // Returning 0 tells sd-bus this handler did not take the call, leaving it to other handlers or
    // to sd-bus itself.
    if (sd_bus_message_is_method_call(call, kObjectManagerInterface, "GetManagedObjects") <= 0) {
        return 0;
    }
    return static_cast<FakeLendingService*>(userdata)->ServeManagedObjects(call);
}

int FakeLendingService::OnToh(sd_bus_message* call, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakeLendingService*>(userdata);
    if (sd_bus_message_is_method_call(call, kTohInterface, kBorrowMember) > 0) {
        return self->ServeBorrow(call);
    }
    if (sd_bus_message_is_method_call(call, kTohInterface, kGiveBackMember) > 0) {
        return self->ServeGiveBack(call);
    }
    return 0;
}

// toh() takes mu_ and the listing is built without it. E.g. Absent gives an empty array, OtherPath
// one entry for kOtherObjectPath. Returns 1 once sent, or the first negative code.
int FakeLendingService::ServeManagedObjects(sd_bus_message* call) {
    Objects objects = ObjectsIn(toh());
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(call, &reply);
    if (r >= 0) {
        r = sd_bus_message_open_container(reply, 'a', "{oa{sa{sv}}}");
    }
    for (const auto& [path, interfaces] : objects) {
        if (r >= 0) {
            r = sd_bus_message_open_container(reply, 'e', "oa{sa{sv}}");
        }
        if (r >= 0) {
            r = sd_bus_message_append(reply, "o", path.c_str());
        }
        if (r >= 0) {
            r = AppendInterfaces(reply, interfaces);
        }
        if (r >= 0) {
            r = sd_bus_message_close_container(reply);
        }
    }
    if (r >= 0) {
        r = sd_bus_message_close_container(reply);
    }
    if (r >= 0) {
        // A null bus sends the reply on the bus its call came from.
        r = sd_bus_send(nullptr, reply, nullptr);
    }
    sd_bus_message_unref(reply);
    return r < 0 ? r : 1;
}

int FakeLendingService::ServeBorrow(sd_bus_message* call) {
    int argument = 0;
    // The argument is read only when the signature is exactly one boolean; a call without it, or
    // with other arguments, is recorded as false and still served.
    bool has_argument = sd_bus_message_has_signature(call, "b") > 0 &&
                        sd_bus_message_read(call, "b", &argument) > 0;
    std::optional<std::pair<std::string, std::string>> failure;
    BorrowReply shape = BorrowReply::Fd;
    std::chrono::nanoseconds delay;
    {
        std::lock_guard lock(mu_);
        borrow_arguments_.push_back(has_argument && argument != 0);
        // swap takes the armed failure and leaves fail_borrow_ empty, so each FailNextBorrow
        // affects one call.
        failure.swap(fail_borrow_);
        if (!failure) {
            shape = std::exchange(next_shape_, BorrowReply::Fd);
        }
        delay = borrow_delay_;
    }
    // Wakes WaitForBorrows before the reply is built.
    cv_.notify_all();

    sd_bus_message* reply = nullptr;
    std::shared_ptr<ChipEmulator> chip;
    int r = 0;
    // Only Fd and TwoValues hand out a socket; if the chip pair cannot be started, the borrow
    // becomes a kFailedError reply carrying the chip's reason.
    if (!failure && (shape == BorrowReply::Fd || shape == BorrowReply::TwoValues)) {
        std::string why;
        int daemon_end = -1;
        chip = ChipEmulator::StartPair(&daemon_end, &why);
        if (!chip) {
            failure.emplace(kFailedError, why);
        } else {
            r = sd_bus_message_new_method_return(call, &reply);
            if (r >= 0) {
                // TwoValues appends the descriptor followed by the boolean true.
                r = shape == BorrowReply::Fd ? sd_bus_message_append(reply, "h", daemon_end)
                                             : sd_bus_message_append(reply, "hb", daemon_end, 1);
            }
            // The reply holds its own duplicate from here on; the daemon's end must have
            // no other copy in this process, or its close would never show as a hang-up.
            close(daemon_end);
        }
    } else if (!failure) {
        // NoValue leaves the return empty; String puts a path where a descriptor is expected.
        r = sd_bus_message_new_method_return(call, &reply);
        if (r >= 0 && shape == BorrowReply::String) {
            r = sd_bus_message_append(reply, "s", kFakeDevicePath);
        }
    }
    if (failure) {
        // The "%s" format keeps any % in the message from being read as a directive.
        r = sd_bus_message_new_method_errorf(call, &reply, failure->first.c_str(), "%s",
                                             failure->second.c_str());
    }
    // On a build failure the chip goes out of scope unrecorded and the negative code goes back to
    // sd-bus.
    if (r < 0) {
        sd_bus_message_unref(reply);
        return r;
    }
    // The chip is kept only once its reply is built; only Fd adds a loans_ entry, so a TwoValues
    // socket appears in Chips() but not in Loans().
    if (chip) {
        std::lock_guard lock(mu_);
        chips_.push_back(std::move(chip));
        if (shape == BorrowReply::Fd) {
            loans_.push_back(chips_.size() - 1);
        }
    }
    cv_.notify_all();
    // The loan is already recorded, so Loans() counts it even while this answer is delayed.
    Answer(reply, delay);
    return 1;
}

int FakeLendingService::ServeGiveBack(sd_bus_message* call) {
    std::optional<std::pair<std::string, std::string>> failure;
    std::chrono::nanoseconds delay;
    {
        std::lock_guard lock(mu_);
        // The record names the latest loan, not any particular one, and samples PeerHungUpNow on
        // arrival, so closed_before describes the moment of the call, not of a delayed answer.
        GiveBack record;
        record.at = std::chrono::steady_clock::now();
        if (!loans_.empty()) {
            record.chip = loans_.back();
            record.closed_before = chips_[loans_.back()]->PeerHungUpNow();
        }
        failure.swap(fail_give_back_);
        // A failed give-back is recorded all the same, with failed set.
        record.failed = failure.has_value();
        give_backs_.push_back(record);
        delay = give_back_delay_;
    }
    cv_.notify_all();

    sd_bus_message* reply = nullptr;
    int r = failure ? sd_bus_message_new_method_errorf(call, &reply, failure->first.c_str(), "%s",
                                                       failure->second.c_str())
                    : sd_bus_message_new_method_return(call, &reply);
    if (r < 0) {
        return r;
    }
    Answer(reply, delay);
    return 1;
}

void FakeLendingService::Answer(sd_bus_message* reply, std::chrono::nanoseconds delay) {
    // Takes over reply. With no delay it is sent on the calling thread, the peer's thread when a
    // handler calls; otherwise it is queued with its due time unless stopping_ is set.
    if (delay <= std::chrono::nanoseconds::zero()) {
        sd_bus_send(nullptr, reply, nullptr);
        sd_bus_message_unref(reply);
        return;
    }
    {
        std::lock_guard lock(mu_);
        if (!stopping_) {
            pending_.push_back(new Pending{std::chrono::steady_clock::now() + delay, reply});
            // Clearing reply hands it to pending_ and makes the unref below a no-op.
            reply = nullptr;
        }
    }
    // Going away: a delayed answer is dropped unsent.
    sd_bus_message_unref(reply);
    // Wakes the delayer, so a new, earlier due time cuts its current wait short.
    cv_.notify_all();
}

// Holds mu_ except while sending. Each pass picks the earliest-due Pending, waits until its time
// or a notify, and starts over after any wake, so new entries, AnswerDelayedNow and stopping_ are
// seen. E.g. entries due in 50 ms and 10 ms: the 10 ms one is sent first, then the loop waits for
// the other.
void FakeLendingService::DelayerMain() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
        auto next = std::ranges::min_element(pending_, {}, &Pending::due);
        if (next == pending_.end()) {
            cv_.wait(lock);
            continue;
        }
        if ((*next)->due > std::chrono::steady_clock::now()) {
            // After waking, the loop computes the minimum again instead of using next, which a
            // push to pending_ may have invalidated.
            cv_.wait_until(lock, (*next)->due);
            continue;
        }
        Pending* due = *next;
        pending_.erase(next);
        // mu_ is released before Run, since handlers on the peer's thread take mu_ and Run waits
        // for that thread.
        lock.unlock();
        peer_->Run([due](sd_bus*) {
            sd_bus_send(nullptr, due->reply, nullptr);
            sd_bus_message_unref(due->reply);
        });
        // The reply was sent and unreffed on the peer's thread, the only one that touches it; the
        // Pending itself is freed here.
        delete due;
        lock.lock();
    }
}

}  // namespace sim
