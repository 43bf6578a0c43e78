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
// Only one binding may exist at a time in a process; Bind refuses a second,
// even one asked for at the same moment on another thread.
class StopSignals {
  public:
    static Result<std::unique_ptr<StopSignals>> Bind(const Context& parent);

    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
    // Releases the binding. Safe from a callback of context(), as Release().
    ~StopSignals();

    const Context& context() const { return ctx_; }

    // Gives the three signals their default effect back. Idempotent. Waits for
    // the reader thread, unless called on it (from a callback of context()
    // that a signal ran): that thread then ends once the callback returns.
    void Release();

  private:
    struct Pipe;
    StopSignals(Context ctx, std::shared_ptr<Pipe> pipe);
    static void ReadSignals(Pipe& pipe);

    Context ctx_;
    // Shared with the reader thread, which may outlive this object by the
    // rest of a callback when released from one.
    std::shared_ptr<Pipe> pipe_;
    std::thread reader_;
};

}  // namespace base
