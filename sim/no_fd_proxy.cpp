/*
 * Relays D-Bus connections between clients and a bus socket while keeping each client from
 * agreeing on Unix fd passing. Start creates a listening socket in a new temporary directory and
 * an eventfd, then starts Main, one thread that polls the eventfd, the listener and both ends of
 * every Link. During authentication FromClient rewrites the client's lines; after BEGIN, and
 * always in the bus-to-client direction, bytes are copied unchanged.
 */
#include "sim/no_fd_proxy.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

namespace sim {
namespace {

std::string Errno(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

bool SetPath(sockaddr_un* addr, const std::string& path) {
    // sun_path must also hold the terminating NUL, hence >= here and the copy of size + 1 bytes.
    if (path.size() >= sizeof addr->sun_path) {
        return false;
    }
    addr->sun_family = AF_UNIX;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed peer into a failed send rather than a SIGPIPE that would end
        // the process.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// One client and its connection to the bus.
struct Link {
    int client = -1;
    int bus = -1;
    bool authenticating = true;
    std::string pending;  // the client's authentication bytes up to an incomplete line
};

// Forwards the client's authentication lines, refusing fd passing, until BEGIN; from then
// on every byte as it comes. False once the link is broken.
bool FromClient(Link& link, std::string_view bytes) {
    if (!link.authenticating) {
        return WriteAll(link.bus, bytes);
    }
    link.pending.append(bytes);
    std::string out;
    size_t end;
    while (link.authenticating && (end = link.pending.find("\r\n")) != std::string::npos) {
        std::string line = link.pending.substr(0, end);
        link.pending.erase(0, end + 2);
        if (line == "NEGOTIATE_UNIX_FD") {
            // The bus never receives a request for fd passing, so fd passing is never agreed on
            // this link, whatever the client supports.
            line = "NEGOTIATE_NOTHING";
        }
        link.authenticating = line != "BEGIN";
        out += line + "\r\n";
    }
    if (!link.authenticating) {
        // Bytes after BEGIN in the same read already belong to the message stream, so they are
        // sent on at once rather than held.
        out += link.pending;
        link.pending.clear();
    }
    return WriteAll(link.bus, out);
}

}  // namespace

std::unique_ptr<NoFdProxy> NoFdProxy::Start(const std::string& bus_socket_path,
                                            std::string* error) {
    std::unique_ptr<NoFdProxy> proxy(new NoFdProxy());
    proxy->bus_path_ = bus_socket_path;
    std::error_code ec;
    std::string dir = (std::filesystem::temp_directory_path(ec) / "toh-nofd-XXXXXX").string();
    if (ec || ::mkdtemp(dir.data()) == nullptr) {
        *error = ec ? "temp directory: " + ec.message() : Errno("mkdtemp");
        return nullptr;
    }
    // Set before any later failure, so the destructor removes the directory even when Start gives
    // up.
    proxy->dir_ = dir;
    const std::string path = dir + "/bus";
    sockaddr_un addr{};
    if (!SetPath(&addr, path)) {
        *error = "socket path too long: " + path;
        return nullptr;
    }
    proxy->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (proxy->listen_fd_ < 0 ||
        ::bind(proxy->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(proxy->listen_fd_, 16) != 0) {
        *error = Errno("listen on " + path);
        return nullptr;
    }
    proxy->stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (proxy->stop_fd_ < 0) {
        *error = Errno("eventfd");
        return nullptr;
    }
    proxy->address_ = "unix:path=" + path;
    // Started last, so on every earlier failure thread_ is not joinable and the destructor skips
    // the stop signal.
    proxy->thread_ = std::thread(&NoFdProxy::Main, proxy.get());
    return proxy;
}

NoFdProxy::~NoFdProxy() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        (void)!::write(stop_fd_, &one, sizeof one);
        thread_.join();
    }
    for (int fd : {listen_fd_, stop_fd_}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

void NoFdProxy::Main() {
    std::vector<Link> links;
    auto close_link = [](Link& link) {
        ::close(link.client);
        ::close(link.bus);
        link.client = link.bus = -1;
    };
    for (;;) {
        // Rebuilt on each pass: index 0 is the stop eventfd, 1 is the listener, and link i has its
        // client at 2 + 2i and its bus at 3 + 2i.
        std::vector<pollfd> fds = {{stop_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        for (const Link& link : links) {
            fds.push_back({link.client, POLLIN, 0});
            fds.push_back({link.bus, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        // A stop request wins over pending traffic, which is dropped when the links are closed
        // after the loop.
        if (fds[0].revents) {
            break;
        }
        for (size_t i = 0; i < links.size(); ++i) {
            Link& link = links[i];
            char buf[4096];
            for (const bool from_client : {true, false}) {
                const pollfd& p = fds[2 + 2 * i + (from_client ? 0 : 1)];
                if (link.client < 0 || !p.revents) {
                    continue;
                }
                const ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
                const std::string_view bytes(buf, n > 0 ? static_cast<size_t>(n) : 0);
                const bool ok =
                    n > 0 && (from_client ? FromClient(link, bytes) : WriteAll(link.client, bytes));
                // End of file (n = 0) and errors close both sockets; only a recv interrupted by a
                // signal keeps the link.
                if (!ok && !(n < 0 && errno == EINTR)) {
                    close_link(link);
                }
            }
        }
        // Erased only after every link was handled, so the indexes into fds stay valid for the
        // whole pass.
        std::erase_if(links, [](const Link& link) { return link.client < 0; });
        if (fds[1].revents) {
            Link link;
            link.client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            sockaddr_un addr{};
            SetPath(&addr, bus_path_);
            link.bus = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // Each client gets its own new connection to the bus. If accepting or connecting
            // fails, both descriptors are closed and the client is dropped.
            if (link.client >= 0 && link.bus >= 0 &&
                ::connect(link.bus, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
                links.push_back(std::move(link));
            } else {
                for (int fd : {link.client, link.bus}) {
                    if (fd >= 0) {
                        ::close(fd);
                    }
                }
            }
        }
    }
    for (Link& link : links) {
        close_link(link);
    }
}

}  // namespace sim
