#include "base/stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace base {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGQUIT};
constexpr char kStopReader = 0;  // never a signal number

// Taken and given back in one atomic step each, so that two threads binding
// at once can't both win.
std::atomic<bool> g_bound{false};
std::atomic<int> g_write_fd{-1};

void OnSignal(int signo) {
    const int saved_errno = errno;
    const char byte = static_cast<char>(signo);
    // A full pipe means enough signals are pending already; dropping is fine.
    [[maybe_unused]] const ssize_t n = ::write(g_write_fd.load(), &byte, 1);
    errno = saved_errno;
}

void SetDisposition(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = handler == SIG_DFL ? 0 : SA_RESTART;
    for (int signo : kSignals) {
        sigaction(signo, &action, nullptr);
    }
}

}  // namespace

struct StopSignals::Pipe {
    Pipe(CancelFunc c, int r, int w) : cancel(std::move(c)), read_fd(r), write_fd(w) {}
    ~Pipe() {
        ::close(write_fd);
        ::close(read_fd);
    }

    CancelFunc cancel;
    int read_fd;
    int write_fd;
    std::atomic<bool> released{false};
    // Stored by the reader itself first thing, so that it always finds itself.
    std::atomic<std::thread::id> reader;
};

Result<std::unique_ptr<StopSignals>> StopSignals::Bind(const Context& parent) {
    if (g_bound.exchange(true)) {
        return std::unexpected(Error("bind stop signals: already bound"));
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        const int err = errno;
        g_bound.store(false);
        return std::unexpected(Error(std::string("bind stop signals: ") + std::strerror(err)));
    }
    // The handler must never block.
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    auto [ctx, cancel] = WithCancel(parent);
    std::unique_ptr<StopSignals> binding(
        new StopSignals(ctx, std::make_shared<Pipe>(cancel, fds[0], fds[1])));
    g_write_fd.store(fds[1]);
    SetDisposition(OnSignal);
    return binding;
}

StopSignals::StopSignals(Context ctx, std::shared_ptr<Pipe> pipe)
    : ctx_(std::move(ctx)), pipe_(std::move(pipe)), reader_([pipe = pipe_]() mutable {
          ReadSignals(*pipe);
          pipe.reset();
      }) {}

StopSignals::~StopSignals() {
    Release();
}

void StopSignals::Release() {
    if (!pipe_) {
        return;
    }
    SetDisposition(SIG_DFL);
    g_write_fd.store(-1);
    pipe_->released.store(true);
    if (std::this_thread::get_id() == pipe_->reader.load()) {
        // From a callback that the reader runs: it stops once that returns,
        // and the pipe closes when the reader lets go of it.
        reader_.detach();
    } else {
        // Blocking write: the reader drains the pipe, so this always gets through.
        fcntl(pipe_->write_fd, F_SETFL, 0);
        while (::write(pipe_->write_fd, &kStopReader, 1) < 0 && errno == EINTR) {
        }
        reader_.join();
    }
    pipe_.reset();
    g_bound.store(false);
}

void StopSignals::ReadSignals(Pipe& pipe) {
    pipe.reader.store(std::this_thread::get_id());
    // A program that blocks the stop signals in its other threads (the daemon does) has
    // them delivered here, to a thread that waits for nothing else.
    sigset_t stop;
    sigemptyset(&stop);
    for (int signo : kSignals) {
        sigaddset(&stop, signo);
    }
    pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
    for (;;) {
        // Waiting in poll, not in read: a ThreadSanitizer build runs a handler at once only
        // on a thread inside a call it knows to block, and defers it otherwise, here until
        // the very byte that handler would write.
        pollfd readable = {pipe.read_fd, POLLIN, 0};
        if (::poll(&readable, 1, -1) < 0) {
            if (errno == EINTR) {
                continue;  // a signal's handler ran: its byte is in the pipe
            }
            return;
        }
        char byte;
        const ssize_t n = ::read(pipe.read_fd, &byte, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n != 1 || byte == kStopReader || pipe.released.load()) {
            return;
        }
        pipe.cancel();  // the first signal ends the context; later ones change nothing
        if (pipe.released.load()) {
            return;  // released by a callback that cancel() ran
        }
    }
}

}  // namespace base
