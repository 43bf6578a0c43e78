/*
 * Checks that AddMatch and RemoveMatch send the bus exactly the rule text MatchRule builds, and
 * that a rule the bus refuses comes back as an error. It also checks that calls from another peer
 * get sd-bus's standard answers and reach no signal sink. conn_ makes the calls, monitor_ watches
 * what the bus routes, and service_ calls in from its own thread.
 */
#include "integration/bus_test_support.h"

namespace bus {
namespace {

using namespace test;
using namespace std::chrono_literals;

using BusMatchTest = BusCallTest;

TEST_F(BusMatchTest, TheBusGetsTheExactRuleTextToAddAndRemove) {
    // The empty option list is included, and its rule text is checked the same way as the others.
    const std::vector<std::vector<MatchOption>> rules = {
        {},
        {{"sender", "org.freedesktop.DBus"},
         {"path", "/org/freedesktop/DBus"},
         {"interface", "org.freedesktop.DBus"},
         {"member", "NameOwnerChanged"},
         MatchArg(0, "org.sailfishos.tohd1")},
        {{"path", "/org/sailfishos/tohd1"},
         {"interface", "org.freedesktop.DBus.ObjectManager"},
         {"member", "InterfacesAdded"}},
        {{"interface", "org.nemomobile.voicecall.VoiceCall"}, {"member", "statusChanged"}},
    };
    for (const auto& options : rules) {
        const std::string rule = MatchRule(options);
        SCOPED_TRACE(rule);
        for (const char* member : {"AddMatch", "RemoveMatch"}) {
            // RemoveMatch comes after AddMatch, so it removes a rule that was just added; the bus
            // refuses to remove an unknown rule, as the next test shows.
            const base::MaybeError err = std::string(member) == "AddMatch"
                                             ? conn_->AddMatch(options)
                                             : conn_->RemoveMatch(options);
            ASSERT_EQ(err, std::nullopt) << member << ": " << err->Text();
            const auto seen = monitor_->WaitFor(
                [&](const BusMessage& m) {
                    // Matching arg0 against the rule ties each seen call to this rule's text,
                    // since the same connection sends both members for every rule.
                    return CallFrom(conn_->UniqueName(), member)(m) && m.arg0 == rule;
                },
                kHangGuard);
            ASSERT_TRUE(seen) << member << " with the rule not seen";
            EXPECT_EQ(seen->destination, "org.freedesktop.DBus");
            EXPECT_EQ(seen->path, "/org/freedesktop/DBus");
            EXPECT_EQ(seen->interface, "org.freedesktop.DBus");
            // The rule travels as a single string argument.
            EXPECT_EQ(seen->signature, "s");
        }
    }
}

TEST_F(BusMatchTest, TheBusRefusingARuleIsAnError) {
    const base::MaybeError malformed = conn_->AddMatch({{"member", "it's"}});
    ASSERT_NE(malformed, std::nullopt);
    EXPECT_THAT(malformed->Text(), Not(IsEmpty()));
    // A rule that was never added is refused when it is removed.
    const base::MaybeError unknown = conn_->RemoveMatch({{"member", "NeverAdded"}});
    ASSERT_NE(unknown, std::nullopt);
    EXPECT_THAT(unknown->Text(), Not(IsEmpty()));
    // After both refusals, the connection still accepts a plain rule.
    EXPECT_EQ(conn_->AddMatch({{"member", "Fine"}}), std::nullopt);
}

// ---- sd-bus's own answers ----

TEST_F(BusCallTest, OtherPeersGetTheStandardAnswersAndSinksSeeNoCalls) {
    const SignalSink sink(kSignalSinkCapacity);
    // The sink is registered so that any call wrongly turned into a signal would show up in it.
    conn_->RegisterSink(sink);
    struct Case {
        const char* interface;
        const char* member;
        bool ok;
    };
    for (const Case& c : {Case{"org.freedesktop.DBus.Peer", "Ping", true},
                          Case{"org.example.Nothing", "Do", false}}) {
        SCOPED_TRACE(c.member);
        std::string error_name;
        const int r = service_->peer().Run([&](sd_bus* b) {
            // Caps the wait, so a missing answer fails the case instead of hanging it.
            sd_bus_set_method_call_timeout(b, kHangGuardUsec);
            sd_bus_error error = SD_BUS_ERROR_NULL;
            const int q = sd_bus_call_method(b, conn_->UniqueName().c_str(), "/org/example/Any",
                                             c.interface, c.member, &error, nullptr, "");
            // error.name stays null when the call succeeds.
            error_name = error.name ? error.name : "";
            sd_bus_error_free(&error);
            return q;
        });
        if (c.ok) {
            EXPECT_GE(r, 0) << error_name;
        } else {
            EXPECT_LT(r, 0);
            EXPECT_THAT(error_name, StartsWith("org.freedesktop.DBus.Error.Unknown"));
        }
    }
    // Makes sure conn_ has handled everything the service sent before the sink is drained.
    ASSERT_TRUE(RoundTrip(*conn_, service_->unique_name()));
    EXPECT_THAT(Drain(sink), IsEmpty());
    EXPECT_FALSE(conn_->context().Err());
}

}  // namespace
}  // namespace bus
