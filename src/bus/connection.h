#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "bus/errors.h"
#include "bus/match_rule.h"
#include "bus/signal.h"
#include "bus/value.h"

namespace bus {

struct MethodCall {
    std::string destination;
    std::string path;
    std::string interface;
    std::string member;
    std::vector<Value> args;
};

// Where every signal of a connection is delivered; the daemon's sinks hold 16.
using SignalSink = base::Queue<Signal>;
inline constexpr std::size_t kSignalSinkCapacity = 16;

// A client connection to a message bus. Every operation may be called from
// several threads at once. One I/O thread owns the sd-bus connection; the
// other threads hand it requests and wait for their completion.
//
// The connection ends when Close() is called or the bus goes away. Then its
// context() ends, every registered sink is closed, and every pending and later
// call fails: with ClosedByUser() after Close(), ConnectionLost() otherwise.
//
// Close() and destruction are safe from any thread, including the I/O thread
// itself, where the connection's OnDone callbacks run: from there Close()
// returns at once and the thread ends, and is reaped, once the callback is
// done; dropping the last reference there frees the connection only then.
class Connection {
  public:
    // EXTERNAL authentication, Unix fd passing negotiated on Unix transports,
    // then Hello with no deadline. Fails if any of it fails.
    static base::Result<std::shared_ptr<Connection>> Open(const std::string& address);
    static base::Result<std::shared_ptr<Connection>> OpenSession();
    static base::Result<std::shared_ptr<Connection>> OpenSystem();

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // Closes the connection if still open.
    ~Connection();

    // Ends when the connection ends.
    const base::Context& context() const;
    bool SupportsUnixFds() const;
    const std::string& UniqueName() const;

    // Sends the call (no flags: a reply is expected and the bus may start the
    // destination) and waits for the reply body. An error reply gives its
    // first argument if that is a non-empty string, else its error name;
    // ErrorName() of the error gives the name either way. A call that can't be
    // built fails with "dbus: send ..."; one that finds the bus gone fails with
    // the connection's end. If ctx ends first, the call fails with ctx's
    // reason and a late reply is dropped; if ctx has ended already, nothing is
    // sent. Without ctx there is no deadline.
    base::Result<std::vector<Value>> Call(const base::Context& ctx, const MethodCall& call);
    base::Result<std::vector<Value>> Call(const MethodCall& call);

    // org.freedesktop.DBus.Properties.Get, with "interface.Property" split at
    // its last dot. The value comes out of its variant. No deadline.
    base::Result<Value> GetProperty(const std::string& destination, const std::string& path,
                                    const std::string& interface_and_property);

    // AddMatch / RemoveMatch on the bus daemon with MatchRule(options). No deadline.
    base::MaybeError AddMatch(const std::vector<MatchOption>& options);
    base::MaybeError RemoveMatch(const std::vector<MatchOption>& options);

    // From now on every signal that arrives goes to the sink, whatever rule
    // brought it; one that finds the sink full waits, in order, behind the
    // others. A sink registered on an ended connection is closed at once.
    void RegisterSink(const SignalSink& sink);
    // Stops delivery to the sink; does not close it.
    void UnregisterSink(const SignalSink& sink);

    // Calls sent and neither answered nor given up by their caller yet. Not
    // from the connection's own callbacks.
    std::size_t InFlightCalls();

    // Ends the connection (see above). Idempotent; waits for the I/O thread
    // unless called on it.
    void Close();

  private:
    class IoThread;
    explicit Connection(std::shared_ptr<IoThread> io);

    std::shared_ptr<IoThread> io_;
};

}  // namespace bus
