// The daemon binary when a bus can't be reached at start-up: one fatal line, status 1,
// and nothing after it; the system bus is not even tried without the session bus.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>

#include "process/daemon_fixture.h"
#include "sim/test_bus.h"
#include "support/temp_dir.h"

namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// A Unix socket that listens and never accepts, so that a connection attempt stays in its
// backlog: it tells whether anyone tried to reach it.
class SilentListener {
  public:
    explicit SilentListener(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        listening_ = fd_ >= 0 &&
                     ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::listen(fd_, 8) == 0;
    }
    ~SilentListener() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    bool listening() const { return listening_; }
    // Whether a connection is waiting in the backlog.
    bool Contacted() const {
        int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            return errno != EAGAIN && errno != EWOULDBLOCK;
        }
        ::close(fd);
        return true;
    }

  private:
    int fd_ = -1;
    bool listening_ = false;
};

struct UnreachableCase {
    const char* name;
    bool session_reachable;  // otherwise the system bus is a silent listener
    const char* fatal_line;  // the one message, as a POSIX extended regular expression
};

void PrintTo(const UnreachableCase& c, std::ostream* os) {
    *os << c.name;
}

class UnreachableBusTest : public ::testing::TestWithParam<UnreachableCase> {};

TEST_P(UnreachableBusTest, LogsOneFatalLineAndExitsWithStatusOne) {
    const UnreachableCase& c = GetParam();
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string missing = "unix:path=" + dir.path() + "/missing";
    std::unique_ptr<sim::TestBus> session;
    std::unique_ptr<SilentListener> system;
    std::string session_address = missing;
    std::string system_address = missing;
    if (c.session_reachable) {
        std::string error;
        session = sim::TestBus::Start(sim::TestBus::Kind::Session, &error);
        ASSERT_NE(session, nullptr) << error;
        session_address = session->address();
    } else {
        system = std::make_unique<SilentListener>(dir.path() + "/system");
        ASSERT_TRUE(system->listening());
        system_address = "unix:path=" + dir.path() + "/system";
    }

    std::string error;
    std::unique_ptr<sim::DaemonProcess> daemon = sim::DaemonProcess::Start(
        TOH_DAEMON_BINARY, DaemonEnvironment(session_address, system_address), &error);
    ASSERT_NE(daemon, nullptr) << error;
    std::optional<int> status = daemon->WaitExit(kHangGuard);
    ASSERT_TRUE(status) << "the daemon did not end";

    EXPECT_EQ(sim::DescribeWaitStatus(*status), "exit status 1");
    EXPECT_THAT(daemon->Lines(),
                ElementsAre(MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " +
                                         std::string(c.fatal_line))));
    EXPECT_EQ(daemon->Stdout(), "");
    if (system != nullptr) {
        EXPECT_FALSE(system->Contacted()) << "the system bus was tried";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Buses, UnreachableBusTest,
    ::testing::Values(UnreachableCase{"SessionBus", false, "failed to connect to session bus: .+"},
                      UnreachableCase{"SystemBus", true, "failed to connect to system bus: .+"}),
    [](const ::testing::TestParamInfo<UnreachableCase>& info) { return info.param.name; });

}  // namespace
