/*
 * Integration tests of method calls made through the connection `conn_`, which the fixture opens
 * on a session test bus along with a service peer and a bus monitor. Each test calls the service's
 * members, compares the reply with what was sent or expected, and often checks through the monitor
 * what actually crossed the wire. The cases cover arguments of every type, Unix descriptors, error
 * replies and their names, and calls refused before sending. They also cover contexts that end
 * during or before a call, and property reads through GetProperty. Ping round trips and marker
 * calls put each check after the messages it depends on.
 */
#include "integration/bus_test_support.h"

namespace bus {
namespace {

using namespace test;
using namespace std::chrono_literals;

// Decode fills its targets in argument order and returns nullopt on success; the variant target
// keeps its inner Uint32 as a Value instead of unwrapping it.
TEST_F(BusCallTest, AReplyBodyDecodesIntoTargets) {
    const auto reply =
        conn_->Call(ServiceCall("Echo", {Value::ObjectPath("/org/x"), Value::String("active"),
                                         Value::Variant(Value::Uint32(7))}));
    ASSERT_TRUE(reply) << reply.error().Text();
    ObjectPath path;
    std::string text;
    Variant variant;
    ASSERT_EQ(Decode(*reply, path, text, variant), std::nullopt);
    EXPECT_EQ(path.value, "/org/x");
    EXPECT_EQ(text, "active");
    EXPECT_EQ(variant.value, Value::Uint32(7));
}

// The service hands back exactly what it received, so a type lost or changed
// on the way out or back shows as a difference; the monitor shows what
// travelled on the wire.
TEST_F(BusCallTest, ArgumentsOfEveryTypeRoundTripWithTheirTypes) {
    struct Case {
        const char* name;
        std::vector<Value> args;
        std::string wire_signature;
    };
    // A property dictionary of signature a{sv}. Several cases below share it, and the last one
    // nests it two levels deep.
    const Value props = Value::Array(
        "{sv}",
        {Value::DictEntry(Value::String("Count"), Value::Variant(Value::Uint32(2))),
         Value::DictEntry(Value::String("Where"), Value::Variant(Value::ObjectPath("/w")))});
    // Each case pairs the arguments with the body signature the monitor must see. The empty case
    // expects an empty signature, and "sog" shows that a string and a path with the same text
    // "/same" keep distinct types.
    const std::vector<Case> cases = {
        {"nothing", {}, ""},
        {"string and path apart",
         {Value::String("/same"), Value::ObjectPath("/same"), Value::Signature("a{sv}")},
         "sog"},
        {"integers at their limits",
         {Value::Byte(255), Value::Int16(std::numeric_limits<std::int16_t>::min()),
          Value::Uint16(65535), Value::Int32(std::numeric_limits<std::int32_t>::min()),
          Value::Uint32(std::numeric_limits<std::uint32_t>::max()),
          Value::Int64(std::numeric_limits<std::int64_t>::min()),
          Value::Uint64(std::numeric_limits<std::uint64_t>::max())},
         "ynqiuxt"},
        {"booleans and doubles",
         {Value::Boolean(true), Value::Boolean(false), Value::Double(-0.5), Value::Double(1e300)},
         "bbdd"},
        {"variants",
         {Value::Variant(Value::String("/v")), Value::Variant(Value::ObjectPath("/v")),
          Value::Variant(Value::Variant(Value::Int32(1))), Value::Variant(props)},
         "vvvv"},
        {"arrays, empty ones too",
         {Value::Array("s", {Value::String("a"), Value::String("b")}), Value::Array("o", {}),
          Value::Array("ay", {Value::Array("y", {Value::Byte(1)}), Value::Array("y", {})})},
         "asaoaay"},
        {"dictionaries", {props, Value::Array("{ou}", {})}, "a{sv}a{ou}"},
        {"structs",
         {Value::Struct(
              {Value::String("x"), Value::ObjectPath("/y"), Value::Array("i", {Value::Int32(1)})}),
          Value::Struct({Value::Struct({Value::Boolean(true)})})},
         "(soai)((b))"},
        {"managed objects",
         {Value::Array(
             "{oa{sa{sv}}}",
             {Value::DictEntry(
                 Value::ObjectPath("/o"),
                 Value::Array("{sa{sv}}", {Value::DictEntry(Value::String("org.x.I"), props)}))})},
         "a{oa{sa{sv}}}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = conn_->Call(ServiceCall("Echo", c.args));
        ASSERT_TRUE(reply) << reply.error().Text();
        EXPECT_EQ(*reply, c.args);
        // Finds this call in the monitor's record by sender, member and signature. The signature
        // is the one the wire carried, so a type changed on the way out fails here even if the
        // echo came back equal.
        const auto seen = monitor_->WaitFor(
            [&](const BusMessage& m) {
                return m.sender == conn_->UniqueName() && m.member == "Echo" &&
                       m.signature == c.wire_signature;
            },
            kHangGuard);
        EXPECT_TRUE(seen) << "no Echo with signature \"" << c.wire_signature << "\" on the bus";
    }

    // The reply of the last case reads as the daemon would read it.
    const auto reply = conn_->Call(ServiceCall("Echo", cases.back().args));
    ASSERT_TRUE(reply);
    ManagedObjects objects;
    // ManagedObjects reads the nested a{oa{sa{sv}}} as maps keyed by path, interface and property.
    // The expectation shows the property value arriving unwrapped from its variant, as
    // ObjectPath("/w").
    ASSERT_EQ(Decode(*reply, objects), std::nullopt);
    EXPECT_EQ(objects["/o"]["org.x.I"]["Where"], Value::ObjectPath("/w"));
}

// The descriptor in the reply must have a new number, carry FD_CLOEXEC and read back the pipe's
// text. fcntl still succeeding on the sent descriptor shows the call left the caller's copy open.
TEST_F(BusCallTest, AUnixFdTravelsBothWaysAndTheCallerKeepsItsOwn) {
    const auto sent = PipeHolding("through the bus");
    ASSERT_NE(sent, nullptr);
    const auto reply = conn_->Call(ServiceCall("Echo", {Value::Fd(sent)}));
    ASSERT_TRUE(reply) << reply.error().Text();
    ASSERT_EQ(reply->size(), 1u);
    const UnixFd* got = (*reply)[0].fd();
    ASSERT_NE(got, nullptr);
    ASSERT_TRUE(got->Valid());
    EXPECT_NE(got->Get(), sent->Get());
    EXPECT_TRUE(CloseOnExec(got->Get()));
    EXPECT_EQ(ReadAll(got->Get()), "through the bus");
    EXPECT_GE(::fcntl(sent->Get(), F_GETFD), 0) << "the caller's descriptor was taken";
}

// Each case gives either the exact error text expected, or an empty string where only some
// non-empty text is required. The D-Bus error name must be readable both from the plain error and
// through a base::Wrap around it.
TEST_F(BusCallTest, AnErrorReplyGivesItsTextElseItsNameAndKeepsItsName) {
    struct Case {
        const char* name;
        MethodCall call;
        std::string text;
        std::string error_name;
    };
    // Two calls the bus cannot deliver: one to a name nobody owns, one to a path where the service
    // has no object.
    MethodCall nobody = ServiceCall("Echo");
    nobody.destination = "org.example.Nobody";
    MethodCall nowhere = ServiceCall("Echo");
    nowhere.path = "/org/example/Nowhere";
    const std::vector<Case> cases = {
        {"text", ServiceCall("FailWithText"), "the lamp is broken", "org.example.Error.Failed"},
        {"empty text", ServiceCall("FailWithEmptyText"), "org.example.Error.Empty",
         "org.example.Error.Empty"},
        {"no arguments", ServiceCall("FailBare"), "org.example.Error.Bare",
         "org.example.Error.Bare"},
        {"a number first", ServiceCall("FailWithNumber"), "org.example.Error.Numbered",
         "org.example.Error.Numbered"},
        // Errors made by the bus and by the peer's library pass through the same way.
        {"no such service", nobody, "", "org.freedesktop.DBus.Error.ServiceUnknown"},
        {"no such object", nowhere, "", "org.freedesktop.DBus.Error.UnknownObject"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = conn_->Call(c.call);
        ASSERT_FALSE(reply);
        if (!c.text.empty()) {
            EXPECT_EQ(reply.error().Text(), c.text);
        } else {
            EXPECT_THAT(reply.error().Text(), Not(IsEmpty()));
        }
        EXPECT_EQ(ErrorName(reply.error()), c.error_name);
        EXPECT_EQ(ErrorName(base::Wrap("asking", reply.error())), c.error_name) << "lost by a wrap";
    }
    // The bus's own error for an unowned name mentions that name in its text.
    EXPECT_THAT(ErrorText(conn_->Call(nobody)), HasSubstr("org.example.Nobody"));
    // An error made locally carries no D-Bus error name, so ErrorName gives nullopt.
    EXPECT_EQ(ErrorName(base::Error("made here")), std::nullopt);
}

// Calls that can't be built fail on our side, reach nobody, and leave the
// connection working: one bad argument must not cost the daemon its bus.
TEST_F(BusCallTest, MalformedCallsFailWithoutBeingSent) {
    struct Case {
        const char* name;
        MethodCall call;
    };
    MethodCall bad_path = ServiceCall("Echo");
    bad_path.path = "not/a/path";
    // Each pass wraps the value in an array of the previous signature. After 40 passes the
    // signature is 40 'a's followed by 'i'.
    Value deep = Value::Int32(1);
    for (int i = 0; i < 40; ++i) {
        deep = Value::Array(deep.signature(), {deep});
    }
    const std::vector<Case> cases = {
        {"invalid path", bad_path},
        {"invalid member", ServiceCall("no such.member")},
        {"an empty value", ServiceCall("Echo", {Value::String("ok"), Value()})},
        {"an invalid object path", ServiceCall("Echo", {Value::ObjectPath("no path")})},
        {"an invalid signature value", ServiceCall("Echo", {Value::Signature("a{")})},
        {"a string that is not UTF-8", ServiceCall("Echo", {Value::String("\xff\xfe")})},
        {"array elements of another type",
         ServiceCall("Echo", {Value::Array("s", {Value::Int32(1)})})},
        {"a dict entry outside an array",
         ServiceCall("Echo", {Value::DictEntry(Value::String("k"), Value::Int32(1))})},
        {"a variant of nothing", ServiceCall("Echo", {Value::Variant(Value())})},
        {"a dict entry with a container key", ServiceCall("Echo", {Value::Array("{asi}", {})})},
        {"arrays nested too deep", ServiceCall("Echo", {deep})},
        {"a missing descriptor", ServiceCall("Echo", {Value::Fd(nullptr)})},
    };
    // Every case must fail with the "dbus: send " prefix. A ping to the service must still get
    // through afterwards, which shows the bus kept the connection.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = conn_->Call(c.call);
        EXPECT_THAT(ErrorText(reply), StartsWith("dbus: send ")) << "sent";
        ASSERT_TRUE(RoundTrip(*conn_, service_->unique_name())) << "the connection is gone";
    }
    const auto echo = conn_->Call(ServiceCall("Echo", {Value::String("still here")}));
    ASSERT_TRUE(echo) << echo.error().Text();
    EXPECT_THAT(*echo, ElementsAre(Value::String("still here")));
    // After all the cases and the final echo, only that echo, with body signature "s", may have
    // reached the service.
    const auto sent = SentToServiceBeforeMarker();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].signature, "s");
}

// sd-bus opens a struct container with empty contents without complaint and
// sends the signature "()", which D-Bus forbids; the bus daemon answers that by
// dropping the whole connection, every sink and pending call with it. The bus
// layer must refuse such a value before it goes out.
TEST_F(BusCallTest, AStructWithoutFieldsFailsWithoutCostingTheConnection) {
    const auto reply = conn_->Call(ServiceCall("Echo", {Value::Struct({})}));
    EXPECT_THAT(ErrorText(reply), StartsWith("dbus: send "));
    EXPECT_TRUE(RoundTrip(*conn_, service_->unique_name())) << "the connection is gone";
}

// A caller that gives up must get its answer at once; the reply that comes
// after must not reach the next caller.
TEST_F(BusCallTest, AContextEndingMidCallFailsItAndTheLateReplyIsDropped) {
    struct Case {
        const char* name;
        bool timeout;  // else cancelled by hand
        const char* error;
    };
    // Counts Hold calls across both cases, since the service keeps every call it holds; held - 1
    // is then the index of the call just made.
    std::size_t held = 0;
    for (const Case& c : {Case{"cancelled", false, "context canceled"},
                          Case{"deadline", true, "context deadline exceeded"}}) {
        SCOPED_TRACE(c.name);
        // The deadline case ends by itself after 50 ms. The cancelled case ends only when cancel()
        // runs below, after the service holds the call.
        auto [ctx, cancel] = c.timeout ? base::WithTimeout(base::Context::Background(), 50ms)
                                       : base::WithCancel(base::Context::Background());
        // The call runs on its own thread because it blocks until its context ends; ctx is copied
        // into the task.
        auto call = std::async(std::launch::async,
                               [&, ctx = ctx] { return conn_->Call(ctx, ServiceCall("Hold")); });
        ASSERT_TRUE(service_->WaitHeld(++held));
        if (!c.timeout) {
            cancel();
        }
        ASSERT_EQ(call.wait_for(kHangGuard), std::future_status::ready);
        EXPECT_EQ(ErrorText(call.get()), c.error);
        // Given up, the call leaves nothing behind waiting for its reply.
        EXPECT_EQ(conn_->InFlightCalls(), 0u);

        // Answering the abandoned call now makes its reply arrive after the caller gave up. The
        // next Echo must still get its own reply and not this one.
        ASSERT_GE(service_->AnswerHeld(held - 1, "late"), 0);
        const auto next = conn_->Call(ServiceCall("Echo", {Value::String("next")}));
        ASSERT_TRUE(next) << next.error().Text();
        EXPECT_THAT(*next, ElementsAre(Value::String("next")));
    }
    // Both late replies did reach our connection, and did no harm there.
    const auto late = monitor_->WaitFor(
        [&](const BusMessage& m) {
            // A reply from the service to conn_ carrying "late" as its first argument, which only
            // AnswerHeld sends.
            return m.type == BusMessage::Type::MethodReturn &&
                   m.destination == conn_->UniqueName() && m.arg0 == "late";
        },
        kHangGuard);
    EXPECT_TRUE(late);
    EXPECT_FALSE(conn_->context().Err());
}

// Both contexts are over before the call is made: one is cancelled by hand, the other has a
// deadline one second in the past. Neither call may reach the service.
TEST_F(BusCallTest, AnEndedContextSendsNothing) {
    auto [cancelled, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    auto [expired, unused] =
        base::WithDeadline(base::Context::Background(), std::chrono::steady_clock::now() - 1s);
    EXPECT_EQ(ErrorText(conn_->Call(cancelled, ServiceCall("Echo"))), "context canceled");
    EXPECT_EQ(ErrorText(conn_->Call(expired, ServiceCall("Echo"))), "context deadline exceeded");
    EXPECT_THAT(SentToServiceBeforeMarker(), IsEmpty());
}

// Each property is named as interface.property. A value case must come back unwrapped from its
// variant; an error case must mention the given part, and the getter's own message must come back
// exactly.
TEST_F(BusCallTest, GetPropertyUnwrapsTheVariantAndPassesErrorsOn) {
    struct Case {
        const char* property;
        std::optional<Value> value;
        std::string error_part;
    };
    const std::vector<Case> cases = {
        {"org.example.Lamp.Brightness", Value::Uint32(42), ""},
        {"org.example.Lamp.Owner", Value::ObjectPath("/org/example/Owner"), ""},
        {"org.example.Lamp.Label", Value::String("back cover"), ""},
        {"org.example.Lamp.Broken", std::nullopt, "sensor unplugged"},
        {"org.example.Lamp.Missing", std::nullopt, "Missing"},
        {"org.example.Other.Brightness", std::nullopt, "org.example.Other"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        const auto got = conn_->GetProperty(kServiceName, kServicePath, c.property);
        if (c.value) {
            ASSERT_TRUE(got) << got.error().Text();
            EXPECT_EQ(*got, *c.value);
        } else {
            ASSERT_FALSE(got) << "got a value";
            if (c.error_part == "sensor unplugged") {
                EXPECT_EQ(got.error().Text(), c.error_part);
            }
            EXPECT_THAT(got.error().Text(), HasSubstr(c.error_part));
        }
    }
    // What went on the wire: interface and property split at the last dot.
    const auto get = monitor_->WaitFor(CallFrom(conn_->UniqueName(), "Get"), kHangGuard);
    ASSERT_TRUE(get);
    EXPECT_EQ(get->interface, "org.freedesktop.DBus.Properties");
    EXPECT_EQ(get->signature, "ss");
    EXPECT_EQ(get->arg0, "org.example.Lamp");
}

}  // namespace
}  // namespace bus
