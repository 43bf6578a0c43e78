#include "bus/io_thread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/select.h"
#include "bus/message_codec.h"

namespace bus {
namespace {

// Messages handled per round before the request queue gets its turn again,
// so that a flood of signals can't starve callers.
constexpr int kMessagesPerRound = 64;

std::string ErrnoText(int negative_errno) {
    return std::strerror(-negative_errno);
}

// A poll timeout from sd-bus's absolute CLOCK_MONOTONIC deadline; -1 for none.
int PollTimeoutMs(std::uint64_t deadline_usec) {
    if (deadline_usec == UINT64_MAX) {
        return -1;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t now_usec = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 +
                                   static_cast<std::uint64_t>(now.tv_nsec) / 1000;
    if (deadline_usec <= now_usec) {
        return 0;
    }
    // Rounded up, so that poll never returns just before the deadline and spins.
    const std::uint64_t ms = (deadline_usec - now_usec + 999) / 1000;
    return static_cast<int>(std::min<std::uint64_t>(ms, INT32_MAX));
}

}  // namespace

base::Result<std::shared_ptr<Connection::IoThread>> Connection::IoThread::Start(
    const std::string& address) {
    std::shared_ptr<IoThread> io(
        new IoThread(address, base::WithCancel(base::Context::Background())));
    if (io->wake_fd_ < 0) {
        return std::unexpected(base::Error("dbus: eventfd: " + ErrnoText(-errno)));
    }
    io->thread_ = std::thread([self = io]() mutable {
        self->io_id_.store(std::this_thread::get_id());
        self->Run();
        // Perhaps the last reference, if a callback of the connection's end
        // dropped the others: then the object goes here, as the thread ends.
        self.reset();
    });
    io->connected_.Wait();
    if (io->connect_error_) {
        io->Close();  // the thread has ended or is about to: reap it
        return std::unexpected(*io->connect_error_);
    }
    return io;
}

Connection::IoThread::IoThread(std::string address, std::pair<base::Context, base::CancelFunc> ctx)
    : address_(std::move(address)),
      ctx_(std::move(ctx.first)),
      cancel_(std::move(ctx.second)),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Connection::IoThread::~IoThread() {
    if (OnIoThread()) {
        // Only the thread's own reference, dropped as its last step, gets
        // here: nothing runs on it afterwards and nobody else can join it.
        thread_.detach();
    } else {
        Close();
    }
    if (wake_fd_ >= 0) {
        ::close(wake_fd_);
    }
}

// ---- other threads ----

bool Connection::IoThread::Submit(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        if (ended_) {
            return false;
        }
        requests_.push_back(std::move(fn));
    }
    Wake();
    return true;
}

void Connection::IoThread::Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

base::Error Connection::IoThread::EndError() {
    std::lock_guard lock(mutex_);
    return end_error_ ? *end_error_ : ConnectionLost();
}

base::Result<std::vector<Value>> Connection::IoThread::Call(const base::Context& ctx,
                                                            const MethodCall& call) {
    if (base::MaybeError err = ctx.Err()) {
        return std::unexpected(*err);
    }
    auto state = std::make_shared<CallState>();
    const std::uint64_t id = next_call_id_++;
    if (!Submit([this, id, call, state] { StartCall(id, call, state); })) {
        return std::unexpected(EndError());
    }
    base::Select(base::OnEvent(state->done, [] {}), base::OnEvent(ctx.Done(), [] {}));
    if (state->done.Fired()) {
        return std::move(*state->result);
    }
    // Forget the call, so that a late reply is dropped. If the connection has
    // ended meanwhile, the call has been failed already.
    Submit([this, id] { DropCall(id); });
    return std::unexpected(*ctx.Err());
}

void Connection::IoThread::RegisterSink(const SignalSink& sink) {
    std::lock_guard lock(sinks_mutex_);
    if (sinks_closed_) {
        sink.Close();
        return;
    }
    sinks_.push_back(sink);
}

void Connection::IoThread::UnregisterSink(const SignalSink& sink) {
    std::lock_guard lock(sinks_mutex_);
    std::erase(sinks_, sink);
}

std::size_t Connection::IoThread::InFlightCalls() {
    auto count = std::make_shared<std::size_t>(0);
    base::Event counted;
    if (!Submit([this, count, counted] {
            *count = pending_.size();
            counted.Fire();
        })) {
        return 0;  // the end failed them all
    }
    // The end of the connection runs the requests queued before it, this one too.
    counted.Wait();
    return *count;
}

void Connection::IoThread::Close() {
    {
        std::lock_guard lock(mutex_);
        close_requested_ = true;
    }
    Wake();
    if (OnIoThread()) {
        // From a callback of the thread's own: it ends once that returns, and
        // whoever holds the last reference reaps it.
        return;
    }
    std::lock_guard join_lock(join_mutex_);
    if (thread_.joinable()) {
        thread_.join();
    }
}

void Connection::IoThread::ReportConnect(base::MaybeError result) {
    connect_error_ = std::move(result);
    connected_.Fire();
}

// ---- the I/O thread ----

void Connection::IoThread::Run() {
    if (base::MaybeError err = Connect()) {
        End(*err);
        ReportConnect(err);
        return;
    }
    Loop();
}

base::MaybeError Connection::IoThread::Connect() {
    auto fail = [&](const char* what, int r) {
        return base::Error("dbus: " + std::string(what) + " " + address_ + ": " + ErrnoText(r));
    };
    int r = sd_bus_new(&bus_);
    if (r < 0) {
        return fail("create connection to", r);
    }
    sd_bus_set_address(bus_, address_.c_str());
    sd_bus_set_bus_client(bus_, 1);
    sd_bus_negotiate_fds(bus_, 1);
    // Calls of ours pass their own timeout; this one covers Hello, which must
    // not have a deadline either.
    sd_bus_set_method_call_timeout(bus_, UINT64_MAX);
    r = sd_bus_add_filter(bus_, nullptr, &IoThread::OnMessage, this);
    if (r < 0) {
        return fail("add filter on", r);
    }
    r = sd_bus_start(bus_);
    if (r < 0) {
        return fail("connect to", r);
    }
    return std::nullopt;
}

void Connection::IoThread::Loop() {
    for (;;) {
        RunRequests();
        {
            std::lock_guard lock(mutex_);
            if (close_requested_) {
                break;
            }
        }
        int r = 0;
        int handled = 0;
        while (handled < kMessagesPerRound && (r = sd_bus_process(bus_, nullptr)) > 0) {
            ++handled;
        }
        if (r < 0) {
            if (!ready_) {
                // The bus hung up during authentication or Hello; a refused
                // EXTERNAL login shows exactly like this.
                const bool auth = r == -ECONNRESET || r == -ENOTCONN || r == -EPERM || r == -EACCES;
                const base::Error err =
                    auth ? base::Error("dbus: authentication failed")
                         : base::Error("dbus: connect to " + address_ + ": " + ErrnoText(r));
                End(err);
                ReportConnect(err);
                return;
            }
            End(ConnectionLost());
            return;
        }
        if (!ready_ && sd_bus_is_ready(bus_) > 0) {
            ready_ = true;
            supports_fds_ = sd_bus_can_send(bus_, SD_BUS_TYPE_UNIX_FD) > 0;
            const char* name = nullptr;
            if (sd_bus_get_unique_name(bus_, &name) >= 0 && name) {
                unique_name_ = name;
            }
            ReportConnect(std::nullopt);
        }
        if (r > 0) {
            continue;  // more messages are waiting: no need to poll
        }
        if (!Poll()) {
            End(ConnectionLost());
            return;
        }
    }
    End(ClosedByUser());
}

bool Connection::IoThread::Poll() {
    const int events = sd_bus_get_events(bus_);
    if (events < 0) {
        return false;
    }
    std::uint64_t deadline = UINT64_MAX;
    if (sd_bus_get_timeout(bus_, &deadline) < 0) {
        deadline = UINT64_MAX;
    }
    pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(events), 0}, {wake_fd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, PollTimeoutMs(deadline));
    if (n < 0 && errno != EINTR) {
        return false;
    }
    if (fds[1].revents & POLLIN) {
        std::uint64_t count;
        [[maybe_unused]] const ssize_t r = ::read(wake_fd_, &count, sizeof count);
    }
    return true;
}

void Connection::IoThread::RunRequests() {
    std::deque<std::function<void()>> requests;
    {
        std::lock_guard lock(mutex_);
        requests.swap(requests_);
    }
    for (auto& request : requests) {
        request();
    }
}

void Connection::IoThread::StartCall(std::uint64_t id, const MethodCall& call,
                                     std::shared_ptr<CallState> state) {
    if (ending_) {
        state->Complete(std::unexpected(EndError()));
        return;
    }
    auto fail = [&](int r) {
        state->Complete(std::unexpected(
            base::Error("dbus: send " + call.interface + "." + call.member + ": " + ErrnoText(r))));
    };
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(
        bus_, &m, call.destination.empty() ? nullptr : call.destination.c_str(), call.path.c_str(),
        call.interface.empty() ? nullptr : call.interface.c_str(), call.member.c_str());
    if (r < 0) {
        return fail(r);
    }
    r = AppendValues(m, call.args);
    if (r < 0) {
        sd_bus_message_unref(m);
        return fail(r);
    }
    auto pending = std::make_unique<Pending>(Pending{this, id, nullptr, state});
    // UINT64_MAX: no timeout at all (0 would mean sd-bus's 25 s default).
    r = sd_bus_call_async(bus_, &pending->slot, m, &IoThread::OnReply, pending.get(), UINT64_MAX);
    sd_bus_message_unref(m);
    if (r < 0 && sd_bus_is_open(bus_) > 0) {
        return fail(r);
    }
    // Sent, or the send found the transport gone: sd-bus is closing now, the
    // next round ends the connection, and the end fails the call like every
    // other, with the end's reason.
    pending_.emplace(id, std::move(pending));
}

void Connection::IoThread::DropCall(std::uint64_t id) {
    pending_.erase(id);
}

int Connection::IoThread::OnReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* pending = static_cast<Pending*>(userdata);
    IoThread* self = pending->self;
    std::shared_ptr<CallState> state = pending->state;
    base::Result<std::vector<Value>> result;
    if (sd_bus_is_open(self->bus_) <= 0) {
        // sd-bus fails the calls of a closing connection with a made-up error
        // reply whose name varies between versions; say what happened instead.
        result = std::unexpected(ConnectionLost());
    } else if (const sd_bus_error* e = sd_bus_message_get_error(m)) {
        // An empty text says nothing; the name at least says what went wrong.
        const char* name = e->name ? e->name : "";
        result = std::unexpected(base::Error(e->message && *e->message ? e->message : name, name));
    } else {
        std::vector<Value> body;
        const int r = ReadBody(m, body);
        if (r < 0) {
            result = std::unexpected(base::Error("dbus: read reply: " + ErrnoText(r)));
        } else {
            result = std::move(body);
        }
    }
    self->pending_.erase(pending->id);  // sd-bus keeps the slot alive until we return
    state->Complete(std::move(result));
    return 1;  // handled: the reply must not also reach the filter
}

int Connection::IoThread::OnMessage(sd_bus_message* m, void* userdata, sd_bus_error*) {
    static_cast<IoThread*>(userdata)->Deliver(m);
    // 0 lets sd-bus go on with its standard handling (Peer.Ping, unknown objects).
    return 0;
}

void Connection::IoThread::Deliver(sd_bus_message* m) {
    uint8_t type = 0;
    if (sd_bus_message_get_type(m, &type) < 0 || type != SD_BUS_MESSAGE_SIGNAL) {
        return;
    }
    const char* interface = sd_bus_message_get_interface(m);
    const char* member = sd_bus_message_get_member(m);
    if (!interface || !member || std::strcmp(interface, "org.freedesktop.DBus.Local") == 0) {
        return;  // sd-bus's own notice of a disconnect: the sinks are closed instead
    }
    Signal signal;
    const char* sender = sd_bus_message_get_sender(m);
    const char* path = sd_bus_message_get_path(m);
    signal.sender = sender ? sender : "";
    signal.path = path ? path : "";
    signal.name = std::string(interface) + "." + member;
    if (ReadBody(m, signal.body) < 0) {
        return;  // a body sd-bus accepted but we can't read: nothing sensible to hand on
    }
    std::lock_guard lock(sinks_mutex_);
    for (std::size_t i = 0; i < sinks_.size(); ++i) {
        if (i + 1 == sinks_.size()) {
            sinks_[i].Post(std::move(signal));
        } else {
            sinks_[i].Post(signal);
        }
    }
}

void Connection::IoThread::End(const base::Error& reason) {
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        end_error_ = reason;
    }
    ending_ = true;
    // Requests queued before the end: calls fail, drops have nothing to drop.
    RunRequests();
    for (auto& [id, pending] : pending_) {
        pending->state->Complete(std::unexpected(reason));
    }
    pending_.clear();
    {
        std::lock_guard lock(sinks_mutex_);
        sinks_closed_ = true;
        for (const SignalSink& sink : sinks_) {
            sink.Close();
        }
        sinks_.clear();
    }
    cancel_();
    if (bus_) {
        bus_ = sd_bus_close_unref(bus_);
    }
}

}  // namespace bus
