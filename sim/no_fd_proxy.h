#pragma once

#include <memory>
#include <string>
#include <thread>

namespace sim {

// A Unix socket in front of a test bus through which clients connect without Unix fd
// passing: it forwards bytes both ways and, while a client still speaks the
// authentication protocol, turns its NEGOTIATE_UNIX_FD into a command the bus does not
// know. The bus answers ERROR, and the client goes on without fd passing. Nothing else
// changes: the bus sees the proxy's credentials, which are the test's own.
class NoFdProxy {
  public:
    // Listens in a fresh temporary directory and forwards to the bus listening on
    // `bus_socket_path`. nullptr and the reason in *error on failure.
    static std::unique_ptr<NoFdProxy> Start(const std::string& bus_socket_path, std::string* error);

    // Stops the thread, closes every forwarded connection and removes the directory.
    ~NoFdProxy();

    NoFdProxy(const NoFdProxy&) = delete;
    NoFdProxy& operator=(const NoFdProxy&) = delete;

    // "unix:path=...", for bus::Connection::Open.
    const std::string& address() const { return address_; }

  private:
    NoFdProxy() = default;
    void Main();

    std::string bus_path_;
    std::string dir_;
    std::string address_;
    int listen_fd_ = -1;
    int stop_fd_ = -1;
    std::thread thread_;
};

}  // namespace sim
