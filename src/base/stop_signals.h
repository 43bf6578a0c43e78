#pragma once

#include <memory>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace base {

// Binds SIGINT, SIGTERM and SIGQUIT to a context derived from a parent: the
// first of them cancels it, later ones are absorbed, and none ends the process
// until the binding is released. The handler only writes the signal number to
// a pipe; a thread of the binding reads it and cancels the context, so no
// async-signal-unsafe work happens in the handler.
// Only one binding may exist at a time in a process; Bind refuses a second.
class StopSignals {
  public:
    static Result<std::unique_ptr<StopSignals>> Bind(const Context& parent);

    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
    // Releases the binding.
    ~StopSignals();

    const Context& context() const { return ctx_; }

    // Gives the three signals their default effect back. Idempotent.
    void Release();

  private:
    StopSignals(std::pair<Context, CancelFunc> ctx, int read_fd, int write_fd);
    void ReadSignals();

    Context ctx_;
    CancelFunc cancel_;
    int read_fd_;
    int write_fd_;
    std::thread reader_;
};

}  // namespace base
