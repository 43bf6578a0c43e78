/*
 * Plays a minimal service manager on a test bus through a TestPeer of its own: LoadUnit on kPath
 * resolves only kUnitName to kUnitPath, and Properties.Get on kUnitPath returns ActiveState as a
 * string or int32 variant. Test threads steer it through fields guarded by mu_ (injected errors, a
 * hold on reads, the current state); handlers raise call counters under mu_ and notify cv_ so the
 * WaitFor methods can return. Held reads keep their calls referenced in held_reads_ until
 * ReleaseActiveStateReads answers them on the peer's thread with the state current at that moment.
 */
#include "sim/fake_service_manager.h"

#include <cstring>

namespace sim {
namespace {

constexpr char kPropertiesInterface[] = "org.freedesktop.DBus.Properties";
constexpr char kActiveState[] = "ActiveState";

// Appends the state as the variant of a property: "s" or "i" inside.
int AppendVariant(sd_bus_message* m, const FakeServiceManager::ActiveState& state) {
    // A text state goes in as v(s); otherwise the int32 alternative is taken with std::get and
    // goes in as v(i).
    if (const auto* text = std::get_if<std::string>(&state)) {
        return sd_bus_message_append(m, "v", "s", text->c_str());
    }
    return sd_bus_message_append(m, "v", "i", std::get<std::int32_t>(state));
}

int SendError(sd_bus_message* call, const std::string& name, const std::string& message) {
    // The "%s" format keeps any % in the message from being read as a directive.
    return sd_bus_reply_method_errorf(call, name.c_str(), "%s", message.c_str());
}

}  // namespace

std::unique_ptr<FakeServiceManager> FakeServiceManager::Start(const std::string& address,
                                                              const ActiveState& initial_state,
                                                              std::string* error) {
    std::unique_ptr<FakeServiceManager> self(new FakeServiceManager(initial_state));
    self->peer_ = TestPeer::Start(address, error);
    if (!self->peer_) {
        return nullptr;
    }
    // Each step runs only if the previous one succeeded, so r is the first negative code or the
    // result of the name request.
    const int r = self->peer_->Run([&](sd_bus* bus) {
        int q =
            sd_bus_add_object(bus, nullptr, kPath, &FakeServiceManager::OnManagerCall, self.get());
        if (q >= 0) {
            q = sd_bus_add_object(bus, nullptr, kUnitPath, &FakeServiceManager::OnUnitCall,
                                  self.get());
        }
        // Last: a client that sees the name can already call.
        if (q >= 0) {
            q = sd_bus_request_name(bus, kName, 0);
        }
        return q;
    });
    if (r < 0) {
        *error = std::string("service manager set-up: ") + std::strerror(-r);
        return nullptr;
    }
    return self;
}

FakeServiceManager::~FakeServiceManager() {
    // Held reads are answered before the peer goes, so no stored call reference is left behind;
    // peer_ is null only when TestPeer::Start failed.
    if (peer_) {
        ReleaseActiveStateReads();
    }
}

void FakeServiceManager::SetActiveState(const ActiveState& state) {
    // The comparison and the assignment run on the peer's thread, so signals go out in the order
    // of the changes; an unchanged state emits nothing.
    peer_->Run([&](sd_bus* bus) {
        {
            std::lock_guard lock(mu_);
            if (state_ == state) {
                return;
            }
            state_ = state;
        }
        Emit(bus);
    });
}

void FakeServiceManager::EmitPropertiesChanged() {
    // Emits the current state even when it did not change, unlike SetActiveState.
    peer_->Run([&](sd_bus* bus) { Emit(bus); });
}

void FakeServiceManager::FailLoadUnit(const std::string& error_name, const std::string& message) {
    std::lock_guard lock(mu_);
    // Stays armed: every later LoadUnit gets this error until AnswerLoadUnit clears it.
    load_error_.emplace(error_name, message);
}

void FakeServiceManager::AnswerLoadUnit() {
    std::lock_guard lock(mu_);
    load_error_.reset();
}

void FakeServiceManager::FailActiveStateReads(const std::string& error_name,
                                              const std::string& message) {
    std::lock_guard lock(mu_);
    // Stays armed until AnswerActiveStateReads, and it takes precedence over a hold.
    read_error_.emplace(error_name, message);
}

void FakeServiceManager::AnswerActiveStateReads() {
    std::lock_guard lock(mu_);
    read_error_.reset();
}

void FakeServiceManager::HoldActiveStateReads() {
    std::lock_guard lock(mu_);
    // Only Get calls arriving later are held; reads already answered are unaffected.
    hold_reads_ = true;
}

void FakeServiceManager::ReleaseActiveStateReads() {
    // The list is swapped out under mu_ and answered after the lock is released, because
    // AnswerRead takes mu_ itself; each held call was reffed when stored and is unreffed after its
    // answer.
    peer_->Run([&](sd_bus*) {
        std::vector<sd_bus_message*> held;
        {
            std::lock_guard lock(mu_);
            hold_reads_ = false;
            held.swap(held_reads_);
        }
        for (sd_bus_message* call : held) {
            AnswerRead(call);
            sd_bus_message_unref(call);
        }
    });
}

int FakeServiceManager::load_unit_calls() const {
    std::lock_guard lock(mu_);
    return load_unit_calls_;
}

int FakeServiceManager::active_state_reads() const {
    std::lock_guard lock(mu_);
    return active_state_reads_;
}

bool FakeServiceManager::WaitForLoadUnitCalls(int n, std::chrono::milliseconds timeout) const {
    return WaitForCount(load_unit_calls_, n, timeout);
}

bool FakeServiceManager::WaitForActiveStateReads(int n, std::chrono::milliseconds timeout) const {
    return WaitForCount(active_state_reads_, n, timeout);
}

bool FakeServiceManager::WaitForCount(const int& count, int n,
                                      std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    // count refers to a field guarded by mu_ and is read only inside the predicate, while the lock
    // is held.
    return cv_.wait_for(lock, timeout, [&] { return count >= n; });
}

// Sends PropertiesChanged(s interface, a{sv} {ActiveState: v}, as []) from kUnitPath; the state is
// copied under mu_ so the message is built without the lock.
int FakeServiceManager::Emit(sd_bus* bus) {
    ActiveState state;
    {
        std::lock_guard lock(mu_);
        state = state_;
    }
    sd_bus_message* m = nullptr;
    int r =
        sd_bus_message_new_signal(bus, &m, kUnitPath, kPropertiesInterface, "PropertiesChanged");
    if (r >= 0) {
        r = sd_bus_message_append(m, "s", kUnitInterface);
    }
    if (r >= 0) {
        r = sd_bus_message_open_container(m, 'a', "{sv}");
    }
    if (r >= 0) {
        r = sd_bus_message_open_container(m, 'e', "sv");
    }
    if (r >= 0) {
        r = sd_bus_message_append(m, "s", kActiveState);
    }
    if (r >= 0) {
        r = AppendVariant(m, state);
    }
    if (r >= 0) {
        r = sd_bus_message_close_container(m);
    }
    if (r >= 0) {
        r = sd_bus_message_close_container(m);
    }
    if (r >= 0) {
        // The 0 is the length of the empty invalidated-properties array.
        r = sd_bus_message_append(m, "as", 0);
    }
    if (r >= 0) {
        r = sd_bus_send(bus, m, nullptr);
    }
    sd_bus_message_unref(m);
    return r;
}

// Uses the state at answer time, so a held read released after SetActiveState reports the new
// state.
int FakeServiceManager::AnswerRead(sd_bus_message* call) {
    ActiveState state;
    {
        std::lock_guard lock(mu_);
        state = state_;
    }
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(call, &reply);
    if (r >= 0) {
        r = AppendVariant(reply, state);
    }
    if (r >= 0) {
        r = sd_bus_send(nullptr, reply, nullptr);
    }
    sd_bus_message_unref(reply);
    return r;
}

int FakeServiceManager::OnManagerCall(sd_bus_message* call, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakeServiceManager*>(userdata);
    if (sd_bus_message_is_method_call(call, kManagerInterface, "LoadUnit") <= 0) {
        return 0;
    }
    std::optional<std::pair<std::string, std::string>> failure;
    {
        // The call is counted and notified even when it is rejected, and an injected failure is
        // answered before the argument is read.
        std::lock_guard lock(self->mu_);
        ++self->load_unit_calls_;
        failure = self->load_error_;
    }
    self->cv_.notify_all();
    if (failure) {
        return SendError(call, failure->first, failure->second);
    }
    const char* unit = nullptr;
    // When the read fails, unit stays null, strcmp is skipped, and the reply is kNoSuchUnit with
    // an empty unit name.
    if (sd_bus_message_read(call, "s", &unit) < 0 || std::strcmp(unit, kUnitName) != 0) {
        return SendError(call, kNoSuchUnit,
                         std::string("Unit ") + (unit ? unit : "") + " not found.");
    }
    return sd_bus_reply_method_return(call, "o", kUnitPath);
}

int FakeServiceManager::OnUnitCall(sd_bus_message* call, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakeServiceManager*>(userdata);
    if (sd_bus_message_is_method_call(call, kPropertiesInterface, "Get") <= 0) {
        return 0;
    }
    const char* interface = nullptr;
    const char* property = nullptr;
    // Only a Get of ActiveState on kUnitInterface is counted; any other property read gets
    // UnknownProperty.
    if (sd_bus_message_read(call, "ss", &interface, &property) < 0 ||
        std::strcmp(interface, kUnitInterface) != 0 || std::strcmp(property, kActiveState) != 0) {
        return SendError(call, "org.freedesktop.DBus.Error.UnknownProperty",
                         "Unknown property or interface.");
    }
    bool hold = false;
    std::optional<std::pair<std::string, std::string>> failure;
    {
        std::lock_guard lock(self->mu_);
        ++self->active_state_reads_;
        failure = self->read_error_;
        // An injected error wins over the hold, so a failing read is answered at once.
        hold = self->hold_reads_ && !failure;
        if (hold) {
            // The extra reference keeps the call alive after this handler returns;
            // ReleaseActiveStateReads drops it.
            self->held_reads_.push_back(sd_bus_message_ref(call));
        }
    }
    self->cv_.notify_all();
    if (failure) {
        return SendError(call, failure->first, failure->second);
    }
    // Returning 1 without a reply tells sd-bus the call is taken; its answer comes later from
    // ReleaseActiveStateReads.
    return hold ? 1 : self->AnswerRead(call);
}

}  // namespace sim
