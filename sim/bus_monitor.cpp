/*
 * Records bus traffic through a connection of its own that has become a monitor. Start brings up a
 * BusThread in the monitor role, and on that thread installs OnMessage as a filter and calls
 * BecomeMonitor. From then on, OnMessage runs on the bus thread, appending a copy of each message
 * to messages_ under mu_ and notifying cv_. Messages, WaitFor and MessagesBefore run on the
 * callers' threads. WaitFor and MessagesBefore share Find, which waits on cv_ and gives up once
 * disconnected_ is set by Local.Disconnected.
 */
#include "sim/bus_monitor.h"

#include <cstring>

namespace sim {
namespace {

// A null pointer becomes an empty string, so absent header fields read as empty.
std::string Str(const char* s) {
    return s != nullptr ? s : "";
}

BusMessage::Type TypeOf(sd_bus_message* m) {
    uint8_t type = 0;
    // The return value is ignored; on failure type stays 0 and the message counts as a method
    // call.
    sd_bus_message_get_type(m, &type);
    switch (type) {
        case SD_BUS_MESSAGE_METHOD_RETURN:
            return BusMessage::Type::MethodReturn;
        case SD_BUS_MESSAGE_METHOD_ERROR:
            return BusMessage::Type::Error;
        case SD_BUS_MESSAGE_SIGNAL:
            return BusMessage::Type::Signal;
        default:
            return BusMessage::Type::MethodCall;
    }
}

BusMessage Copy(sd_bus_message* m) {
    BusMessage out;
    out.type = TypeOf(m);
    out.sender = Str(sd_bus_message_get_sender(m));
    out.destination = Str(sd_bus_message_get_destination(m));
    out.path = Str(sd_bus_message_get_path(m));
    out.interface = Str(sd_bus_message_get_interface(m));
    out.member = Str(sd_bus_message_get_member(m));
    // complete = 1 asks for the whole body signature, not only what remains to be read.
    out.signature = Str(sd_bus_message_get_signature(m, 1));
    if (const sd_bus_error* e = sd_bus_message_get_error(m)) {
        out.error_name = Str(e->name);
    }
    sd_bus_message_get_cookie(m, &out.cookie);
    sd_bus_message_get_reply_cookie(m, &out.reply_cookie);
    char type = 0;
    const char* s = nullptr;
    // arg0 is set only when the body's first value is a string; other bodies leave it nullopt.
    if (sd_bus_message_peek_type(m, &type, nullptr) > 0 && type == SD_BUS_TYPE_STRING &&
        sd_bus_message_read_basic(m, SD_BUS_TYPE_STRING, &s) >= 0) {
        out.arg0 = Str(s);
    }
    return out;
}

}  // namespace

std::unique_ptr<BusMonitor> BusMonitor::Start(const std::string& address, std::string* error) {
    return Start(address, {}, error);
}

std::unique_ptr<BusMonitor> BusMonitor::Start(const std::string& address,
                                              const std::vector<std::string>& rules,
                                              std::string* error) {
    // Built with new because the constructor is private.
    std::unique_ptr<BusMonitor> self(new BusMonitor());
    self->thread_ = BusThread::Start(address, BusThread::Role::Monitor, error);
    if (!self->thread_) {
        return nullptr;
    }
    // Set before the filter is installed, so OnMessage can compare destinations against it from
    // its first call.
    self->own_name_ = self->thread_->unique_name();
    int r = 0;
    sd_bus_error call_error = SD_BUS_ERROR_NULL;
    // Run returns only after the lambda finishes on the bus thread, so r and call_error, captured
    // by reference, can be read afterwards.
    self->thread_->Run([&](sd_bus* bus) {
        // Installed first, so that nothing routed after BecomeMonitor's reply is missed.
        r = sd_bus_add_filter(bus, nullptr, &BusMonitor::OnMessage, self.get());
        if (r >= 0) {
            // With no rules at all, every message on the bus.
            sd_bus_message* call = nullptr;
            r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.DBus",
                                               "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus.Monitoring", "BecomeMonitor");
            if (r >= 0) {
                // BecomeMonitor takes an array of match rule strings, then a uint32 flags word,
                // here 0.
                r = sd_bus_message_open_container(call, 'a', "s");
            }
            for (const std::string& rule : rules) {
                if (r >= 0) {
                    r = sd_bus_message_append(call, "s", rule.c_str());
                }
            }
            if (r >= 0) {
                r = sd_bus_message_close_container(call);
            }
            if (r >= 0) {
                r = sd_bus_message_append(call, "u", 0u);
            }
            if (r >= 0) {
                r = sd_bus_call(bus, call, 0, &call_error, nullptr);
            }
            sd_bus_message_unref(call);
        }
    });
    // The daemon's error message is preferred, with strerror of r as the fallback. Returning drops
    // self, whose BusThread then stops and joins its thread.
    if (r < 0) {
        *error = std::string("BecomeMonitor: ") +
                 (call_error.message != nullptr ? call_error.message : std::strerror(-r));
        sd_bus_error_free(&call_error);
        return nullptr;
    }
    return self;
}

BusMonitor::~BusMonitor() = default;

int BusMonitor::OnMessage(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<BusMonitor*>(userdata);
    if (sd_bus_message_is_signal(m, "org.freedesktop.DBus.Local", "Disconnected") > 0) {
        std::lock_guard lock(self->mu_);
        self->disconnected_ = true;
    } else if (Str(sd_bus_message_get_destination(m)) != self->own_name_) {
        // Skips the monitor's own NameAcquired and NameLost, sent to it around
        // BecomeMonitor: they are not traffic between the clients under test.
        BusMessage copy = Copy(m);
        std::lock_guard lock(self->mu_);
        self->messages_.push_back(std::move(copy));
    }
    // Notified for the disconnect too, so a Find waiting on cv_ wakes and sees disconnected_.
    self->cv_.notify_all();
    // Handled: otherwise sd-bus answers a passing method call with UnknownObject, and the
    // daemon drops a monitor that sends anything.
    return 1;
}

std::vector<BusMessage> BusMonitor::Messages() const {
    std::lock_guard lock(mu_);
    return messages_;
}

std::optional<size_t> BusMonitor::Find(const Predicate& match,
                                       std::chrono::milliseconds timeout) const {
    // The predicate runs with mu_ held. A match wins even after a disconnect, because the scan
    // comes before disconnected_ is looked at; otherwise the result is nullopt at the timeout or
    // once disconnected.
    std::unique_lock lock(mu_);
    std::optional<size_t> found;
    size_t next = 0;  // messages are only appended: each is checked once
    cv_.wait_for(lock, timeout, [&] {
        for (; next < messages_.size(); ++next) {
            if (match(messages_[next])) {
                found = next;
                return true;
            }
        }
        return disconnected_;
    });
    return found;
}

std::optional<BusMessage> BusMonitor::WaitFor(const Predicate& match,
                                              std::chrono::milliseconds timeout) const {
    std::optional<size_t> i = Find(match, timeout);
    if (!i) {
        return std::nullopt;
    }
    // Find released mu_, so it is taken again. The index still points at the same message because
    // messages_ only grows.
    std::lock_guard lock(mu_);
    return messages_[*i];
}

std::optional<std::vector<BusMessage>> BusMonitor::MessagesBefore(
    const Predicate& marker, std::chrono::milliseconds timeout) const {
    std::optional<size_t> i = Find(marker, timeout);
    if (!i) {
        return std::nullopt;
    }
    std::lock_guard lock(mu_);
    // The marker itself is left out: the copy ends just before index *i.
    return std::vector<BusMessage>(messages_.begin(), messages_.begin() + *i);
}

}  // namespace sim
