/*
 * Tests how the session and system bus addresses are worked out from the environment.
 * SessionAddressTest points XDG_RUNTIME_DIR at a fresh temporary directory, which may hold a
 * listening socket or a plain file named "bus", and sets or unsets the session variable through
 * ScopedEnv. A non-empty session variable is returned unchanged, an empty or unset one falls back
 * to "unix:path=" plus the runtime socket, and with no socket the lookup fails with a fixed
 * message. The system address is its variable or else a fixed socket path, and ScopedEnv must
 * restore every variable it touched.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "bus/address.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace bus {
namespace {

constexpr char kSessionVar[] = "DBUS_SESSION_BUS_ADDRESS";
constexpr char kSystemVar[] = "DBUS_SYSTEM_BUS_ADDRESS";
constexpr char kRuntimeVar[] = "XDG_RUNTIME_DIR";
constexpr char kNoSessionBus[] = "dbus: couldn't determine address of session bus";

// stat fails on a missing path, which then counts as no socket.
bool IsSocket(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A runtime directory of our own, with or without a "bus" in it.
class RuntimeDir {
  public:
    ~RuntimeDir() {
        if (listener_ >= 0) {
            ::close(listener_);
        }
    }
    const std::string& path() const { return dir_.path(); }
    std::string bus() const { return path() + "/bus"; }

    // A listening socket named "bus", as a session bus leaves it.
    bool AddBusSocket() {
        // Stored before bind and listen are checked, so the destructor closes it even when they
        // fail.
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The struct is zeroed and at most size - 1 bytes are copied, so sun_path stays
        // null-terminated.
        std::strncpy(addr.sun_path, bus().c_str(), sizeof addr.sun_path - 1);
        return listener_ >= 0 &&
               ::bind(listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
               ::listen(listener_, 1) == 0;
    }
    // A plain file named "bus": not something to connect to.
    bool AddBusFile() { return std::ofstream(bus()).good(); }

  private:
    TempDir dir_;
    int listener_ = -1;
};

// The lookup also tries the login session's runtime directory; where that has a
// bus socket the "no bus" answers can't be observed on this machine.
std::string UserRuntimeBus() {
    return "/run/user/" + std::to_string(::getuid()) + "/bus";
}

class SessionAddressTest : public ::testing::Test {
  protected:
    // An empty path means the temporary directory could not be made.
    void SetUp() override { ASSERT_FALSE(dir_.path().empty()) << "mkdtemp failed"; }
    void SkipIfUserBusExists() {
        if (IsSocket(UserRuntimeBus())) {
            GTEST_SKIP() << UserRuntimeBus() << " exists on this machine";
        }
    }
    ScopedEnv env_;
    RuntimeDir dir_;
};

TEST_F(SessionAddressTest, TheVariableWinsAsItStands) {
    ASSERT_TRUE(dir_.AddBusSocket());
    env_.Set(kRuntimeVar, dir_.path());
    env_.Set(kSessionVar, "unix:path=/somewhere/else,guid=0123");
    const auto address = SessionBusAddress();
    ASSERT_TRUE(address) << address.error().Text();
    EXPECT_EQ(*address, "unix:path=/somewhere/else,guid=0123");
}

TEST_F(SessionAddressTest, WithoutTheVariableTheRuntimeDirSocketIsUsed) {
    ASSERT_TRUE(dir_.AddBusSocket());
    env_.Set(kRuntimeVar, dir_.path());
    // Set to empty and unset must both fall back to the runtime directory's socket.
    for (bool set_empty : {false, true}) {
        SCOPED_TRACE(set_empty ? "variable set but empty" : "variable unset");
        if (set_empty) {
            env_.Set(kSessionVar, "");
        } else {
            env_.Unset(kSessionVar);
        }
        const auto address = SessionBusAddress();
        ASSERT_TRUE(address) << address.error().Text();
        EXPECT_EQ(*address, "unix:path=" + dir_.bus());
    }
}

TEST_F(SessionAddressTest, NoVariableAndNoSocketIsAnError) {
    SkipIfUserBusExists();
    env_.Unset(kSessionVar);
    struct Case {
        const char* name;
        bool set_runtime_dir;
        bool bus_file;
    };
    // The cases share one dir_ and run in order, so the plain file added by the second case is
    // still there in the third.
    for (const Case& c : {Case{"runtime dir without bus", true, false},
                          Case{"runtime dir with a plain file named bus", true, true},
                          Case{"no runtime dir variable", false, false}}) {
        SCOPED_TRACE(c.name);
        if (c.bus_file) {
            ASSERT_TRUE(dir_.AddBusFile());
        }
        if (c.set_runtime_dir) {
            env_.Set(kRuntimeVar, dir_.path());
        } else {
            env_.Unset(kRuntimeVar);
        }
        const auto address = SessionBusAddress();
        ASSERT_FALSE(address) << "got " << *address;
        EXPECT_EQ(address.error().Text(), kNoSessionBus);
    }
}

TEST(SystemAddressTest, TheVariableElseTheWellKnownSocket) {
    ScopedEnv env;
    env.Set(kSystemVar, "unix:path=/tmp/elsewhere");
    EXPECT_EQ(SystemBusAddress(), "unix:path=/tmp/elsewhere");
    // An empty value counts as unset, giving the fixed system socket path.
    env.Set(kSystemVar, "");
    EXPECT_EQ(SystemBusAddress(), "unix:path=/var/run/dbus/system_bus_socket");
    env.Unset(kSystemVar);
    EXPECT_EQ(SystemBusAddress(), "unix:path=/var/run/dbus/system_bus_socket");
}

// The environment a test saw before is the one it leaves behind.
TEST(ScopedEnvTest, RestoresSetAndUnsetVariables) {
    ::setenv("TOH_TEST_SET", "before", 1);
    ::unsetenv("TOH_TEST_UNSET");
    {
        ScopedEnv env;
        env.Set("TOH_TEST_SET", "during");
        // Setting the same variable twice must still restore the value from before the first Set.
        env.Set("TOH_TEST_SET", "again");
        // A variable that was unset beforehand must end up unset, not empty.
        env.Set("TOH_TEST_UNSET", "during");
    }
    EXPECT_STREQ(std::getenv("TOH_TEST_SET"), "before");
    EXPECT_EQ(std::getenv("TOH_TEST_UNSET"), nullptr);
    ::unsetenv("TOH_TEST_SET");
}

}  // namespace
}  // namespace bus
