// How NewWithContext fails, and what each failure leaves behind.

#include <cerrno>
#include <cstring>
#include <future>
#include <ostream>
#include <string>

#include "integration/led_test_support.h"
#include "sim/bus_monitor.h"
#include "sim/no_fd_proxy.h"

namespace led {
namespace test {
namespace {

using ::testing::StartsWith;

class LedConstructTest : public LedBusTest {};

// A successful construction: one borrow with the single argument true, one select of address 0x45
// through the shim, one loan and two match rules held while the controller lives. Release then
// writes the first state, fires Done, drops both rules and closes the descriptor, and the loan is
// back once the scope ends.
TEST_F(LedConstructTest, BorrowsSelectsAndReleases) {
    // Snapshot of the running threads, so that NoDriverThreadSince can tell at the end whether the
    // controller left a thread behind.
    const auto threads = bus::test::ThreadIds();
    {
        auto led = NewController();
        ASSERT_TRUE(led) << ErrorText(led);
        EXPECT_EQ(service_->BorrowArguments(), std::vector<bool>{true});
        EXPECT_EQ(toh_i2c_shim_select_count(), 1u);
        EXPECT_EQ(toh_i2c_shim_last_address(), 0x45);
        EXPECT_EQ(service_->Loans(), 1u);
        // The two rules are the ones the failure cases name: Symbiosis owner changes and TOH
        // removal.
        EXPECT_EQ(MatchRules().now, 2u);
        // Done is copied before Release so that the same event can be checked after it; a later
        // Done must compare equal to it.
        const base::Event done = (*led)->Done();
        EXPECT_FALSE(done.Fired());

        // The first state after construction is written even if it is off.
        EXPECT_EQ((*led)->SetState(StateOff), std::nullopt);
        // Release drops the rules and fires Done before it returns, so nothing below needs to wait
        // for them.
        EXPECT_EQ((*led)->Release(), std::nullopt);
        EXPECT_TRUE(done.Fired());
        EXPECT_EQ((*led)->Done(), done);
        EXPECT_EQ(MatchRules().now, 0u);

        std::shared_ptr<sim::ChipEmulator> chip = service_->chip();
        // Waiting for the peer to close means every write has reached the emulator before the
        // writes are compared.
        ASSERT_TRUE(chip->WaitForPeerClosed(kHangGuard));
        EXPECT_THAT(WritesOf(*chip), ElementsAreArray(kOff));
    }
    // Checked outside the scope, after the last reference to the controller is gone.
    EXPECT_TRUE(LoansGivenBack());
    EXPECT_TRUE(NoDriverThreadSince(threads, 0));
}

// Each value names one way to make NewWithContext fail; the switch in LeavesNothingBehind sets it
// up before the call.
enum class Failure {
    BadNotificationPattern,
    BadCallPattern,
    ConnectionClosed,
    RemovalRuleRefused,
    ContextCanceled,
    BorrowRefused,
    ReplyWithoutValue,
    ReplyWithTwoValues,
    ReplyWithString,
    SelectRefused,
};

// borrow_sent and given_back are the expected counts of Borrow and GiveBack calls at the service,
// as 1 or 0.
struct FailureCase {
    const char* name;
    Failure failure;
    std::string error;  // exactly, or the start of it when `prefix_only`
    bool prefix_only;
    bool borrow_sent;
    bool given_back;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name << ": \"" << c.error << '"';
}

class LedConstructFailureTest : public LedBusTest,
                                public ::testing::WithParamInterface<FailureCase> {};

// For each case: set up the failure, call NewWithContext, and check the error text, that no driver
// thread or descriptor is left, and, unless the connection is closed, how many borrows, give-backs
// and match rules the attempt used.
TEST_P(LedConstructFailureTest, LeavesNothingBehind) {
    const FailureCase& c = GetParam();
    Pattern notification = DefaultNotificationPattern();
    Pattern call = DefaultCallPattern();
    base::Context ctx = base::Context::Background();
    // Rules this connection holds before construction; only RemovalRuleRefused raises it above
    // zero.
    std::uint32_t rules_before = 0;
    switch (c.failure) {
        case Failure::BadNotificationPattern:
            // Repeat 16 lies outside the 0 to 15 range that the expected error names, so
            // construction fails before any bus traffic.
            notification.Repeat = 16;
            notification.Off = 8s;
            break;
        case Failure::BadCallPattern:
            // A negative hold lies below the 0 to 7.03125s range of the expected error.
            call.Hold = -1ns;
            break;
        case Failure::ConnectionClosed:
            // The bus-side checks further down are skipped for this case.
            conn_->Close();
            break;
        case Failure::RemovalRuleRefused:
            // Fill the connection's share of rules up to one below the bus's limit,
            // so that the owner rule is the last one taken.
            for (int i = 0;; ++i) {
                // Guards against a bus without a per-connection limit, where the loop would never
                // end.
                ASSERT_LT(i, 100000) << "the bus takes any number of rules";
                // AddMatch returns an error once the limit is hit. With a limit of 10, Filler0 to
                // Filler9 succeed and i is 10 here; removing Filler0 leaves 9 fillers, that is i -
                // 1, and one free slot.
                if (conn_->AddMatch({{"member", "Filler" + std::to_string(i)}})) {
                    ASSERT_EQ(conn_->RemoveMatch({{"member", "Filler0"}}), std::nullopt);
                    rules_before = static_cast<std::uint32_t>(i - 1);
                    break;
                }
            }
            break;
        case Failure::ContextCanceled: {
            // A context canceled before the call: both rules are still taken (peak of two), but
            // the borrow is never sent.
            auto [canceled, cancel] = base::WithCancel(base::Context::Background());
            cancel();
            ctx = canceled;
            break;
        }
        case Failure::BorrowRefused:
            // The service answers the next Borrow with a D-Bus error; the expected text carries
            // only its message after kBorrow.
            service_->FailNextBorrow("org.sailfishos.tohd1.Error.Busy", "accessory in use");
            break;
        case Failure::ReplyWithoutValue:
            // The next three cases answer Borrow with a reply of the wrong shape, which fails
            // while it is decoded.
            service_->ReplyNextBorrowWith(sim::BorrowReply::NoValue);
            break;
        case Failure::ReplyWithTwoValues:
            service_->ReplyNextBorrowWith(sim::BorrowReply::TwoValues);
            break;
        case Failure::ReplyWithString:
            service_->ReplyNextBorrowWith(sim::BorrowReply::String);
            break;
        case Failure::SelectRefused:
            // The only case with given_back true: the descriptor arrived and the select failed, so
            // the access has to be handed back.
            toh_i2c_shim_fail_select(EBUSY);
            break;
    }
    const auto threads = bus::test::ThreadIds();
    // The loop at the end checks only chips created by this attempt: with one chip before, a new
    // one sits at index 1.
    const std::size_t chips_before = service_->Chips().size();

    const auto led = NewWithContext(ctx, conn_, notification, call);

    ASSERT_FALSE(led);
    // Only RemovalRuleRefused uses a prefix, since the rest of its text is the bus's own refusal.
    if (c.prefix_only) {
        EXPECT_THAT(led.error().Text(), StartsWith(c.error));
    } else {
        EXPECT_EQ(led.error().Text(), c.error);
    }
    EXPECT_TRUE(NoDriverThreadSince(threads, chips_before));
    // With the test's connection closed, the service and rule counts are not checked.
    if (c.failure != Failure::ConnectionClosed) {
        EXPECT_TRUE(Synced());
        EXPECT_EQ(service_->Borrows(), c.borrow_sent ? 1u : 0u);
        EXPECT_EQ(service_->GiveBacks(), c.given_back ? 1u : 0u);
        EXPECT_TRUE(LoansGivenBack());
        // Whatever the monitor subscribed to is gone again; before the bus was
        // asked for anything, it was never subscribed at all.
        const Rules rules = MatchRules();
        EXPECT_EQ(rules.now, rules_before);
        // Pattern errors come before any subscription; a refused removal rule leaves only the
        // owner rule at peak; every later failure reached both rules.
        const std::uint32_t subscribed =
            c.failure == Failure::BadNotificationPattern || c.failure == Failure::BadCallPattern ? 0
            : c.failure == Failure::RemovalRuleRefused                                           ? 1
                                                       : 2;
        EXPECT_EQ(rules.peak, rules_before + subscribed);
    }
    // A descriptor that came in a malformed reply is closed as well.
    for (std::size_t i = chips_before; i < service_->Chips().size(); ++i) {
        // Every chip of this attempt, including one from a malformed reply, has its descriptor
        // closed and got no write.
        EXPECT_TRUE(service_->Chips()[i]->WaitForPeerClosed(kHangGuard)) << "chip " << i;
        EXPECT_THAT(service_->Chips()[i]->Writes(), ::testing::IsEmpty());
    }
}

// Common prefix of every error raised in the borrow step.
constexpr char kBorrow[] = "borrow TOH I2C access from Symbiosis: ";

// The name generator gives each case its own test name, such as LeavesNothingBehind/SelectRefused.
INSTANTIATE_TEST_SUITE_P(
    , LedConstructFailureTest,
    ::testing::Values(
        FailureCase{"BadNotificationPattern", Failure::BadNotificationPattern,
                    "notification pattern: repeat must be between 0 and 15", false, false, false},
        FailureCase{"BadCallPattern", Failure::BadCallPattern,
                    "call pattern: hold must be between 0 and 7.03125s", false, false, false},
        FailureCase{"ConnectionClosed", Failure::ConnectionClosed,
                    "start Symbiosis monitoring: subscribe to Symbiosis owner changes: "
                    "dbus: connection closed by user",
                    false, false, false},
        FailureCase{"RemovalRuleRefused", Failure::RemovalRuleRefused,
                    "start Symbiosis monitoring: subscribe to TOH removal: ", true, false, false},
        FailureCase{"ContextCanceled", Failure::ContextCanceled,
                    std::string(kBorrow) + "context canceled", false, false, false},
        FailureCase{"BorrowRefused", Failure::BorrowRefused,
                    std::string(kBorrow) + "accessory in use", false, true, false},
        FailureCase{"ReplyWithoutValue", Failure::ReplyWithoutValue,
                    std::string(kBorrow) + "decode: got 0 values, want 1", false, true, false},
        FailureCase{"ReplyWithTwoValues", Failure::ReplyWithTwoValues,
                    std::string(kBorrow) + "decode: got 2 values, want 1", false, true, false},
        FailureCase{"ReplyWithString", Failure::ReplyWithString,
                    std::string(kBorrow) + "decode value 1: got string, want unix fd", false, true,
                    false},
        FailureCase{"SelectRefused", Failure::SelectRefused,
                    std::string("select LED I2C address 0x45: ") + std::strerror(EBUSY), false,
                    true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A borrow whose context ends while the service still holds the answer: the
// constructor fails with the context's reason and gives nothing back, since the
// descriptor never arrived. The late answer is dropped, its descriptor closed.
TEST_F(LedConstructTest, DeadlineDuringBorrow) {
    // Holds the borrow's answer far past the 50ms deadline.
    service_->SetBorrowDelay(1h);
    const auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
    const auto led = NewWithContext(ctx, conn_, DefaultNotificationPattern(), DefaultCallPattern());
    EXPECT_EQ(ErrorText(led), "borrow TOH I2C access from Symbiosis: context deadline exceeded");
    EXPECT_EQ(MatchRules().now, 0u);
    // The held answer now delivers a descriptor nobody waits for; it must be closed and not given
    // back.
    service_->AnswerDelayedNow();
    ASSERT_TRUE(service_->chip());
    EXPECT_TRUE(service_->chip()->WaitForPeerClosed(kHangGuard));
    EXPECT_TRUE(Synced());
    EXPECT_EQ(service_->GiveBacks(), 0u);
}

// Without fd passing the descriptor could never arrive: nothing is sent at all,
// not even a match rule.
TEST_F(LedConstructTest, NoFdPassingSendsNothing) {
    std::string error;
    // A monitor on the system bus, and a proxy to it that offers no fd passing.
    const auto monitor = sim::BusMonitor::Start(system().address(), &error);
    ASSERT_NE(monitor, nullptr) << error;
    const auto proxy = sim::NoFdProxy::Start(system().socket_path(), &error);
    ASSERT_NE(proxy, nullptr) << error;
    const auto conn = Open(proxy->address());
    ASSERT_NE(conn, nullptr);
    ASSERT_FALSE(conn->SupportsUnixFds());

    // New refuses at the capability check, before sending anything.
    EXPECT_EQ(ErrorText(New(conn)), "system D-Bus does not support Unix FD passing");

    // The connection's own marker call comes after anything New sent.
    ASSERT_TRUE(conn->Call(
        {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", {}}));
    // Everything the monitor saw before the GetId call; the bus keeps one client's messages in
    // order, so anything New sent would be among them.
    const auto before = monitor->MessagesBefore(
        [&](const sim::BusMessage& m) {
            return m.sender == conn->UniqueName() && m.member == "GetId";
        },
        kHangGuard);
    ASSERT_TRUE(before);
    std::vector<std::string> sent;
    for (const sim::BusMessage& m : *before) {
        if (m.sender == conn->UniqueName()) {
            sent.push_back(m.member);
        }
    }
    // Only the connection's Hello: no AddMatch and no Borrow.
    EXPECT_EQ(sent, std::vector<std::string>{"Hello"});
    EXPECT_EQ(MatchRulesOf(conn->UniqueName()).peak, 0u);
    EXPECT_EQ(service_->Borrows(), 0u);
}

// The loan ends while the borrow is under way: the monitor has fired by the time
// the descriptor arrives, and the constructor gives the access straight back.
enum class Loss { NameReleased, TohRemoved };

void PrintTo(Loss loss, std::ostream* os) {
    *os << (loss == Loss::NameReleased ? "NameReleased" : "TohRemoved");
}

class LedLossDuringConstructionTest : public LedBusTest,
                                      public ::testing::WithParamInterface<Loss> {};

// Construction runs on another thread while the borrow is held; the loan is lost mid-borrow; once
// the monitor has dropped its rules the answer is released, and the constructor must fail and give
// the access back exactly once.
TEST_P(LedLossDuringConstructionTest, GivesTheAccessBack) {
    service_->SetBorrowDelay(1h);
    const auto threads = bus::test::ThreadIds();
    // std::async, since NewController blocks until the delayed borrow is answered.
    auto led = std::async(std::launch::async, [&] { return NewController(); });
    // The borrow must reach the service before the loss, so that the loss falls within it.
    ASSERT_TRUE(service_->WaitForBorrows(1, kHangGuard));

    if (GetParam() == Loss::NameReleased) {
        ASSERT_TRUE(service_->ReleaseName());
    } else {
        service_->SetToh(sim::TohState::Absent);
    }
    // The monitor's task removes its rules only once it has fired `done`.
    const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
    // Polls every millisecond until the rules are gone or the hang guard passes.
    while (MatchRules().now != 0 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(MatchRules().now, 0u) << "the monitor never noticed the loss";
    // Back, so that the give-back reaches the service.
    if (GetParam() == Loss::NameReleased) {
        ASSERT_TRUE(service_->AcquireName());
    }
    service_->AnswerDelayedNow();

    // get waits for the constructor's thread.
    const auto result = led.get();
    EXPECT_EQ(ErrorText(result), "symbiosis became unavailable during LED initialization");
    EXPECT_EQ(service_->Loans(), 1u);
    EXPECT_TRUE(LoansGivenBack());
    EXPECT_EQ(service_->GiveBacks(), 1u);
    EXPECT_TRUE(NoDriverThreadSince(threads, 0));
}

INSTANTIATE_TEST_SUITE_P(, LedLossDuringConstructionTest,
                         ::testing::Values(Loss::NameReleased, Loss::TohRemoved),
                         [](const auto& info) {
                             // Turns each parameter into the test name's suffix.
                             return info.param == Loss::NameReleased ? "NameReleased"
                                                                     : "TohRemoved";
                         });

}  // namespace
}  // namespace test
}  // namespace led
