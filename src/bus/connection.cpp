/*
 * Wraps a shared I/O thread in a connection object: the Open functions resolve an address and
 * start the thread, and calls, sink registration and the in-flight count are forwarded to it.
 * Property reads and match-rule changes are built here as method calls and go through the
 * deadline-free Call. Destruction closes the I/O thread explicitly, since that thread keeps its
 * own reference to it.
 */
#include "bus/connection.h"

#include "bus/address.h"
#include "bus/decode.h"
#include "bus/io_thread.h"

namespace bus {
namespace {

// Every bus daemon method used here takes a single string argument, so only the member name and
// that string vary.
MethodCall BusDaemonCall(const char* member, std::string arg) {
    return {"org.freedesktop.DBus",
            "/org/freedesktop/DBus",
            "org.freedesktop.DBus",
            member,
            {Value::String(std::move(arg))}};
}

// Keeps only the failure; a successful reply body is dropped, as AddMatch and RemoveMatch report
// nothing else.
base::MaybeError ErrorOf(const base::Result<std::vector<Value>>& reply) {
    return reply ? base::MaybeError() : reply.error();
}

}  // namespace

base::Result<std::shared_ptr<Connection>> Connection::Open(const std::string& address) {
    auto io = IoThread::Start(address);
    if (!io) {
        return std::unexpected(io.error());
    }
    // A plain new, because the constructor is private and std::make_shared could not reach it.
    return std::shared_ptr<Connection>(new Connection(std::move(*io)));
}

base::Result<std::shared_ptr<Connection>> Connection::OpenSession() {
    auto address = SessionBusAddress();
    if (!address) {
        return std::unexpected(address.error());
    }
    return Open(*address);
}

base::Result<std::shared_ptr<Connection>> Connection::OpenSystem() {
    return Open(SystemBusAddress());
}

Connection::Connection(std::shared_ptr<IoThread> io) : io_(std::move(io)) {}

// The I/O thread holds a reference to its IoThread until it ends, so the end
// must be asked for here: dropping io_ alone would leave the thread running.
Connection::~Connection() {
    io_->Close();
}

const base::Context& Connection::context() const {
    return io_->context();
}

bool Connection::SupportsUnixFds() const {
    return io_->SupportsUnixFds();
}

const std::string& Connection::UniqueName() const {
    return io_->UniqueName();
}

base::Result<std::vector<Value>> Connection::Call(const base::Context& ctx,
                                                  const MethodCall& call) {
    return io_->Call(ctx, call);
}

base::Result<std::vector<Value>> Connection::Call(const MethodCall& call) {
    return io_->Call(base::Context::Background(), call);
}

base::Result<Value> Connection::GetProperty(const std::string& destination, const std::string& path,
                                            const std::string& interface_and_property) {
    // Splits at the last dot: "a.b.Prop" gives interface "a.b" and property "Prop". With no dot,
    // npos + 1 wraps to 0, so the whole string becomes the property and the interface is empty.
    const std::size_t dot = interface_and_property.rfind('.');
    const std::string interface =
        dot == std::string::npos ? "" : interface_and_property.substr(0, dot);
    const std::string property = interface_and_property.substr(dot + 1);
    auto reply = Call({destination,
                       path,
                       "org.freedesktop.DBus.Properties",
                       "Get",
                       {Value::String(interface), Value::String(property)}});
    if (!reply) {
        return std::unexpected(reply.error());
    }
    Variant value;
    // The Get reply must hold exactly one variant; any other body fails with a decode error.
    if (base::MaybeError err = Decode(*reply, value)) {
        return std::unexpected(*err);
    }
    return std::move(value.value);
}

base::MaybeError Connection::AddMatch(const std::vector<MatchOption>& options) {
    return ErrorOf(Call(BusDaemonCall("AddMatch", MatchRule(options))));
}

base::MaybeError Connection::RemoveMatch(const std::vector<MatchOption>& options) {
    return ErrorOf(Call(BusDaemonCall("RemoveMatch", MatchRule(options))));
}

void Connection::RegisterSink(const SignalSink& sink) {
    io_->RegisterSink(sink);
}

void Connection::UnregisterSink(const SignalSink& sink) {
    io_->UnregisterSink(sink);
}

std::size_t Connection::InFlightCalls() {
    return io_->InFlightCalls();
}

void Connection::Close() {
    io_->Close();
}

}  // namespace bus
