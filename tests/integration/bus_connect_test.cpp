/*
 * Integration tests of opening connections: reaching private test buses, and failing on bad
 * addresses or on daemons that refuse authentication without leaking descriptors or threads. They
 * also cover choosing the session or system bus from environment variables, and keeping an idle
 * connection's I/O thread asleep. Failure tests compare /proc counts of threads and descriptors
 * before and after each attempt. StartProcessHelperThreads runs first, so that only the
 * connection's own threads can show up as new. TaskStatusCount reads one thread's context-switch
 * count for the idle test.
 */
#include "integration/bus_test_support.h"

namespace bus {
namespace {

using namespace test;
using namespace std::chrono_literals;

using BusConnectTest = BusConnectionTest;

// On each test bus the connection must get a unique name starting with ':', support descriptor
// passing and have a live context. GetId must match what an independent client reads, and
// GetNameOwner of its own name must return that name.
TEST_F(BusConnectTest, ReachesAPrivateBusWithANameAndFdPassing) {
    for (sim::TestBus* bus : {&session(), &system()}) {
        SCOPED_TRACE(bus->address());
        auto conn = Connection::Open(bus->address());
        ASSERT_TRUE(conn) << conn.error().Text();
        EXPECT_THAT((*conn)->UniqueName(), StartsWith(":"));
        EXPECT_TRUE((*conn)->SupportsUnixFds());
        EXPECT_FALSE((*conn)->context().Err());

        std::string id;
        const auto reply = (*conn)->Call(BusCall("GetId"));
        ASSERT_TRUE(reply) << reply.error().Text();
        ASSERT_EQ(Decode(*reply, id), std::nullopt);
        EXPECT_EQ(id, BusIdOf(*bus));

        std::string owner;
        const auto owner_reply =
            (*conn)->Call(BusCall("GetNameOwner", {Value::String((*conn)->UniqueName())}));
        ASSERT_TRUE(owner_reply) << owner_reply.error().Text();
        ASSERT_EQ(Decode(*owner_reply, owner), std::nullopt);
        EXPECT_EQ(owner, (*conn)->UniqueName());
    }
}

// The dead address is taken before Kill, so it names a socket file that nobody accepts on. Each
// case must name its cause in the error text and leave the descriptor count and the thread list as
// they were.
TEST_F(BusConnectTest, FailuresNameTheCauseAndLeaveNothingBehind) {
    const TempDir dir;
    const std::string missing = dir.path() + "/missing/bus";
    const std::string dead = session().address();
    session().Kill();  // its socket file stays, with nobody listening
    struct Case {
        const char* name;
        std::string address;
        std::vector<std::string> parts;
    };
    const std::vector<Case> cases = {
        {"missing socket", "unix:path=" + missing, {missing, "No such file or directory"}},
        {"nobody listening", dead, {session().socket_path(), "Connection refused"}},
        {"not an address", "nonsense", {"dbus: ", "nonsense"}},
    };
    StartProcessHelperThreads();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t fds = OpenDescriptors();
        const std::set<std::string> threads = ThreadIds();
        const auto conn = Connection::Open(c.address);
        ASSERT_FALSE(conn) << "connected to " << c.address;
        for (const std::string& part : c.parts) {
            EXPECT_THAT(conn.error().Text(), HasSubstr(part));
        }
        EXPECT_EQ(OpenDescriptors(), fds);
        EXPECT_TRUE(NoThreadSince(threads));
    }
}

TEST_F(BusConnectTest, OpenSessionAndOpenSystemFollowTheEnvironment) {
    const TempDir empty_runtime_dir;
    // The runtime-dir case relies on the session socket being named "bus" in its directory, which
    // the assert checks, so that XDG_RUNTIME_DIR set to that directory leads to it.
    const std::string session_dir =
        std::filesystem::path(session().socket_path()).parent_path().string();
    ASSERT_EQ(std::filesystem::path(session().socket_path()).filename(), "bus");
    struct Case {
        const char* name;
        std::map<std::string, std::optional<std::string>> env;
        bool system;
        std::string bus_id;  // of the bus reached, or empty for a failure
        std::vector<std::string> error_parts;
    };
    const std::vector<Case> cases = {
        {"session from its variable",
         {{"DBUS_SESSION_BUS_ADDRESS", session().address()},
          {"XDG_RUNTIME_DIR", empty_runtime_dir.path()}},
         false,
         BusIdOf(session()),
         {}},
        {"session from the runtime dir",
         {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"XDG_RUNTIME_DIR", session_dir}},
         false,
         BusIdOf(session()),
         {}},
        {"no session bus to be found",
         {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
          {"XDG_RUNTIME_DIR", empty_runtime_dir.path()}},
         false,
         "",
         {kNoSessionBus}},
        {"system from its variable",
         {{"DBUS_SYSTEM_BUS_ADDRESS", system().address()}},
         true,
         BusIdOf(system()),
         {}},
        {"system at the well-known socket",
         {{"DBUS_SYSTEM_BUS_ADDRESS", std::nullopt}},
         true,
         "",
         {"/var/run/dbus/system_bus_socket", "No such file or directory"}},
    };
    // The per-user session socket for this uid; for uid 1000 it is /run/user/1000/bus.
    const std::string user_bus = "/run/user/" + std::to_string(::getuid()) + "/bus";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Where the machine has the real thing, a failure can't be staged.
        if (c.bus_id.empty() &&
            std::filesystem::exists(c.system ? "/var/run/dbus/system_bus_socket" : user_bus)) {
            continue;
        }
        // Declared inside the loop, so each case's changes are undone at the end of its pass,
        // including passes that end with continue.
        ScopedEnv env;
        for (const auto& [name, value] : c.env) {
            if (value) {
                env.Set(name, *value);
            } else {
                env.Unset(name);
            }
        }
        const auto conn = c.system ? Connection::OpenSystem() : Connection::OpenSession();
        if (c.bus_id.empty()) {
            ASSERT_FALSE(conn) << "connected";
            // A single expected part must be the whole error text; with several parts, each only
            // has to appear in it.
            if (c.error_parts.size() == 1) {
                EXPECT_EQ(conn.error().Text(), c.error_parts[0]);
            }
            for (const std::string& part : c.error_parts) {
                EXPECT_THAT(conn.error().Text(), HasSubstr(part));
            }
            continue;
        }
        ASSERT_TRUE(conn) << conn.error().Text();
        std::string id;
        const auto reply = (*conn)->Call(BusCall("GetId"));
        ASSERT_TRUE(reply) << reply.error().Text();
        ASSERT_EQ(Decode(*reply, id), std::nullopt);
        EXPECT_EQ(id, c.bus_id);
    }
}

// sd-bus shows both refusals as a hang-up during authentication: EPERM when
// the bus offers no mechanism it speaks (REJECTED), ECONNRESET when the bus
// authenticates the uid and then drops it for its policy.
TEST(BusAuthTest, ARefusingBusFailsTheConnectWithAuthenticationFailed) {
    struct Case {
        const char* name;
        const char* auth;
        const char* policy;
    };
    // Each case starts its own dbus-daemon: one accepts EXTERNAL and then denies every user, the
    // other offers only ANONYMOUS. Both must give the same error text and leave no thread behind.
    for (const Case& c :
         {Case{"user denied by policy", "<auth>EXTERNAL</auth>", "<deny user=\"*\"/>"},
          Case{"only ANONYMOUS offered", "<auth>ANONYMOUS</auth>", "<allow user=\"*\"/>"}}) {
        SCOPED_TRACE(c.name);
        const StrictDaemon daemon(c.auth, c.policy);
        ASSERT_FALSE(daemon.address().empty()) << daemon.error();
        StartProcessHelperThreads();
        const std::set<std::string> threads = ThreadIds();
        const auto conn = Connection::Open(daemon.address());
        ASSERT_FALSE(conn) << "connected";
        EXPECT_EQ(conn.error().Text(), "dbus: authentication failed");
        EXPECT_TRUE(NoThreadSince(threads));
    }
}

// A count from /proc/self/task/<tid>/status, or -1 once the thread is gone.
long TaskStatusCount(const std::string& tid, const std::string& key) {
    // Scans for the line that starts with the key and a colon, and parses what follows; stol skips
    // the whitespace after the colon. For "voluntary_ctxt_switches:\t12" it returns 12. An absent
    // key also gives -1.
    std::ifstream status("/proc/self/task/" + tid + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(key + ":")) {
            return std::stol(line.substr(key.size() + 1));
        }
    }
    return -1;
}

// An idle connection must cost nothing: its thread sleeps in poll until the
// bus or a caller has something for it, and no timer wakes it meanwhile.
TEST_F(BusConnectTest, AnIdleConnectionsThreadStaysAsleep) {
    StartProcessHelperThreads();
    const std::set<std::string> before = ThreadIds();
    const auto conn = Open(session());
    ASSERT_NE(conn, nullptr);
    const std::set<std::string> added = ThreadsSince(before);
    // Exactly one thread must appear with the connection; its thread id is the one watched.
    ASSERT_EQ(added.size(), 1u) << "expected the I/O thread alone";
    const std::string tid = *added.begin();
    auto switches = [&] { return TaskStatusCount(tid, "voluntary_ctxt_switches"); };

    // Lets the thread finish the round trip of Open and fall asleep: the
    // count holds still across one short look.
    long settled = switches();
    const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
    // Samples every 20 ms until two samples in a row agree or the hang guard passes; settled then
    // holds the last count seen.
    for (;;) {
        std::this_thread::sleep_for(20ms);
        const long now = switches();
        if (now == settled || std::chrono::steady_clock::now() > give_up) {
            break;
        }
        settled = now;
    }
    // A negative count means the thread's status could not be read.
    ASSERT_GE(settled, 0);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(switches(), settled) << "the idle I/O thread woke up";

    // The count does move when there is work (the thread sleeps again after
    // it), so the look above could have seen a wake-up.
    ASSERT_TRUE(conn->Call(BusCall("GetId")));
    const auto guard = std::chrono::steady_clock::now() + kHangGuard;
    // Polls every millisecond until the count moves past the settled value, giving up at the hang
    // guard.
    while (switches() == settled && std::chrono::steady_clock::now() < guard) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_GT(switches(), settled);
}

}  // namespace
}  // namespace bus
