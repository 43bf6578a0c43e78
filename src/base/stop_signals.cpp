#include "base/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace base {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGQUIT};
constexpr char kStopReader = 0;  // never a signal number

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

Result<std::unique_ptr<StopSignals>> StopSignals::Bind(const Context& parent) {
    if (g_write_fd.load() != -1) {
        return std::unexpected(Error("bind stop signals: already bound"));
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return std::unexpected(Error(std::string("bind stop signals: ") + std::strerror(errno)));
    }
    // The handler must never block.
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    std::unique_ptr<StopSignals> binding(new StopSignals(WithCancel(parent), fds[0], fds[1]));
    g_write_fd.store(fds[1]);
    SetDisposition(OnSignal);
    return binding;
}

StopSignals::StopSignals(std::pair<Context, CancelFunc> ctx, int read_fd, int write_fd)
    : ctx_(std::move(ctx.first)),
      cancel_(std::move(ctx.second)),
      read_fd_(read_fd),
      write_fd_(write_fd),
      reader_([this] { ReadSignals(); }) {}

StopSignals::~StopSignals() {
    Release();
}

void StopSignals::Release() {
    if (!reader_.joinable()) {
        return;
    }
    SetDisposition(SIG_DFL);
    g_write_fd.store(-1);
    // Blocking write: the reader drains the pipe, so this always gets through.
    fcntl(write_fd_, F_SETFL, 0);
    while (::write(write_fd_, &kStopReader, 1) < 0 && errno == EINTR) {
    }
    reader_.join();
    ::close(write_fd_);
    ::close(read_fd_);
}

void StopSignals::ReadSignals() {
    for (;;) {
        char byte;
        const ssize_t n = ::read(read_fd_, &byte, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n != 1 || byte == kStopReader) {
            return;
        }
        cancel_();  // the first signal ends the context; later ones change nothing
    }
}

}  // namespace base
