#include "integration/bus_test_support.h"

namespace bus {
namespace {

using namespace test;
using namespace std::chrono_literals;

TEST_F(BusSignalTest, EverySinkGetsEverySignalFilledIn) {
    std::vector<SignalSink> distinct;
    for (int i = 0; i < 3; ++i) {
        distinct.emplace_back(kSignalSinkCapacity);
        conn_->RegisterSink(distinct.back());
    }
    for (int i = 0; i < 5; ++i) {
        const std::string text = "/item/" + std::to_string(i);
        ASSERT_GE(service_->Emit("Changed", "sou", text.c_str(), text.c_str(), i), 0);
    }
    ASSERT_TRUE(Delivered());
    for (std::size_t k = 0; k < distinct.size(); ++k) {
        SCOPED_TRACE("sink " + std::to_string(k));
        const std::vector<Signal> got = Drain(distinct[k]);
        ASSERT_EQ(got.size(), 5u);
        for (std::size_t i = 0; i < got.size(); ++i) {
            const std::string text = "/item/" + std::to_string(i);
            EXPECT_EQ(got[i].sender, service_->unique_name());
            EXPECT_EQ(got[i].path, kSignalPath);
            EXPECT_EQ(got[i].name, "org.example.Signals.Changed");
            EXPECT_THAT(got[i].body, ElementsAre(Value::String(text), Value::ObjectPath(text),
                                                 Value::Uint32(static_cast<std::uint32_t>(i))));
        }
    }
}

// The daemon's sinks hold 16 and its reader may be busy for a while; nothing
// may be lost or reordered meanwhile, and the connection must not stall.
TEST_F(BusSignalTest, ABurstIntoASlowReaderArrivesCompleteAndInOrder) {
    constexpr std::uint32_t kBurst = 10000;
    const SignalSink sink(kSignalSinkCapacity);
    conn_->RegisterSink(sink);
    ASSERT_GE(service_->peer().Run([&](sd_bus* b) {
        for (std::uint32_t i = 0; i < kBurst; ++i) {
            const int r = sd_bus_emit_signal(b, kSignalPath, kSignalInterface, "Tick", "u", i);
            if (r < 0) {
                return r;
            }
        }
        return 0;
    }),
              0);
    // Nobody has read yet: every signal waits in the sink, far past its capacity,
    // and calls still get through.
    if (::testing::AssertionResult delivered = Delivered(); !delivered) {
        // Frees an I/O thread stuck on the full sink, so the teardown can join it.
        sink.Close();
        FAIL() << delivered.message();
    }
    std::uint32_t expected = 0;
    for (const Signal& s : Drain(sink)) {
        ASSERT_EQ(s.name, "org.example.Signals.Tick");
        ASSERT_THAT(s.body, ElementsAre(Value::Uint32(expected))) << "lost or reordered";
        ++expected;
    }
    EXPECT_EQ(expected, kBurst);
}

// The I/O thread handles a bounded number of messages before it turns to the
// callers' requests again, so that a backlog of signals can't hold a call
// back until the backlog is gone. The backlog here is cheap for the bus to
// pass on and slow for us to decode (a Value per byte), so it builds up in
// our socket and the bus; the call must reach the peer while most of it is
// still waiting, which a reader of the sink sees as the last signal not having
// arrived yet.
using BusBacklogTest = BusConnectionTest;

TEST_F(BusBacklogTest, ABacklogOfSignalsCannotHoldBackACall) {
    constexpr int kBacklog = 1000;
    auto service = Service::Start(session());
    ASSERT_NE(service, nullptr);
    std::string error;
    auto emitter = sim::TestPeer::Start(session().address(), &error);
    ASSERT_NE(emitter, nullptr) << error;
    const auto conn = Open(session());
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(conn->AddMatch({{"interface", kSignalInterface}}), std::nullopt);
    const SignalSink sink(kSignalSinkCapacity);
    conn->RegisterSink(sink);
    std::atomic<bool> last_arrived{false};
    std::thread reader([&] {
        while (const std::optional<Signal> s = Next(sink)) {
            if (s->name == std::string(kSignalInterface) + ".Last") {
                last_arrived = true;
            }
        }
    });
    // Whichever way the test ends, the reader ends with the sink.
    const std::unique_ptr<std::thread, void (*)(std::thread*)> join_reader(
        &reader, [](auto* t) { t->join(); });
    const std::unique_ptr<const SignalSink, void (*)(const SignalSink*)> close_sink(
        &sink, [](const SignalSink* q) { q->Close(); });

    ASSERT_GE(emitter->Run([](sd_bus* b) {
        const std::vector<std::uint8_t> body(4096, 7);
        for (int i = 0; i < kBacklog; ++i) {
            sd_bus_message* m = nullptr;
            int r = sd_bus_message_new_signal(b, &m, kSignalPath, kSignalInterface, "Fill");
            if (r >= 0) {
                r = sd_bus_message_append_array(m, 'y', body.data(), body.size());
            }
            if (r >= 0) {
                r = sd_bus_send(b, m, nullptr);
            }
            sd_bus_message_unref(m);
            if (r < 0) {
                return r;
            }
        }
        const int r = sd_bus_emit_signal(b, kSignalPath, kSignalInterface, "Last", "");
        return r < 0 ? r : sd_bus_flush(b);
    }),
              0);
    ASSERT_FALSE(last_arrived) << "no backlog: the test shows nothing";
    // The reply would queue behind the backlog: the caller gives up instead
    // once the call is seen to have gone out.
    auto [ctx, cancel] = base::WithCancel(HangGuardContext());
    auto call = std::async(std::launch::async,
                           [&, ctx = ctx] { return conn->Call(ctx, ServiceCall("Hold")); });
    const bool held = service->WaitHeld(1);
    const bool backlog_done = last_arrived;
    cancel();
    ASSERT_EQ(call.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_EQ(ErrorText(call.get()), "context canceled");
    EXPECT_TRUE(held) << "the call never went out";
    EXPECT_FALSE(backlog_done) << "the call waited for the whole backlog";
}

TEST_F(BusSignalTest, AnUnregisteredSinkGetsNothingMoreAndStaysOpen) {
    const SignalSink leaving(kSignalSinkCapacity);
    const SignalSink staying(kSignalSinkCapacity);
    conn_->RegisterSink(leaving);
    conn_->RegisterSink(staying);
    ASSERT_GE(service_->Emit("Before", ""), 0);
    ASSERT_TRUE(Delivered());
    conn_->UnregisterSink(leaving);
    ASSERT_GE(service_->Emit("After", ""), 0);
    ASSERT_TRUE(Delivered());

    const std::vector<Signal> left = Drain(leaving);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].name, "org.example.Signals.Before");
    EXPECT_FALSE(leaving.Closed());
    const std::vector<Signal> stayed = Drain(staying);
    ASSERT_EQ(stayed.size(), 2u);
    EXPECT_EQ(stayed[1].name, "org.example.Signals.After");

    // Unregistering one that was never registered changes nothing.
    conn_->UnregisterSink(SignalSink(1));
    ASSERT_GE(service_->Emit("Again", ""), 0);
    ASSERT_TRUE(Delivered());
    EXPECT_EQ(Drain(staying).size(), 1u);
    EXPECT_THAT(Drain(leaving), IsEmpty());
}

TEST_F(BusSignalTest, AUnixFdInASignalIsOwnedByItsValue) {
    // The monitor lives in this process and gets a copy of the descriptor too,
    // which it frees on its own thread whenever it likes.
    monitor_.reset();
    const SignalSink sink(kSignalSinkCapacity);
    conn_->RegisterSink(sink);
    const std::size_t before = OpenDescriptors();
    {
        const auto pipe = PipeHolding("handed over");
        ASSERT_NE(pipe, nullptr);
        ASSERT_GE(service_->Emit("Handed", "h", pipe->Get()), 0);
    }
    ASSERT_TRUE(Delivered());  // sd-bus has freed the message and its own copy by now
    {
        std::vector<Signal> got = Drain(sink);
        ASSERT_EQ(got.size(), 1u);
        ASSERT_EQ(got[0].body.size(), 1u);
        const UnixFd* fd = got[0].body[0].fd();
        ASSERT_NE(fd, nullptr);
        ASSERT_TRUE(fd->Valid());
        EXPECT_TRUE(CloseOnExec(fd->Get()));
        EXPECT_EQ(OpenDescriptors(), before + 1);
        EXPECT_EQ(ReadAll(fd->Get()), "handed over");
    }
    EXPECT_EQ(OpenDescriptors(), before);
}

// Signals of any shape, expected or not, and those sent to us alone, arrive as
// they were sent and leave the connection working.
TEST_F(BusSignalTest, SignalsOfAnyShapeArriveIntact) {
    const SignalSink sink(kSignalSinkCapacity);
    conn_->RegisterSink(sink);
    ASSERT_GE(service_->peer().Run([&](sd_bus* b) {
        sd_bus_message* m = nullptr;
        int r = sd_bus_message_new_signal(b, &m, kSignalPath, kSignalInterface, "Odd");
        if (r >= 0) {
            r = sd_bus_message_append(
                m, "yntqxdgva{ya(sv)}aa{sv}", 1, -2, static_cast<std::uint64_t>(3), 4,
                static_cast<std::int64_t>(-5), 6.5, "a{sv}", "o", "/v", 1, 7, 1, "k", "b", 1, 0);
        }
        if (r >= 0) {
            r = sd_bus_send(b, m, nullptr);
        }
        sd_bus_message_unref(m);
        if (r >= 0) {
            // Addressed to us only: no match rule is needed for it.
            m = nullptr;
            r = sd_bus_message_new_signal(b, &m, "/direct", "org.example.Direct", "Poke");
            if (r >= 0) {
                r = sd_bus_message_set_destination(m, conn_->UniqueName().c_str());
            }
            if (r >= 0) {
                r = sd_bus_send(b, m, nullptr);
            }
            sd_bus_message_unref(m);
        }
        return r;
    }),
              0);
    ASSERT_TRUE(Delivered());
    const std::vector<Signal> got = Drain(sink);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].name, "org.example.Signals.Odd");
    EXPECT_THAT(
        got[0].body,
        ElementsAre(
            Value::Byte(1), Value::Int16(-2), Value::Uint64(3), Value::Uint16(4), Value::Int64(-5),
            Value::Double(6.5), Value::Signature("a{sv}"), Value::Variant(Value::ObjectPath("/v")),
            Value::Array("{ya(sv)}",
                         {Value::DictEntry(
                             Value::Byte(7),
                             Value::Array("(sv)", {Value::Struct(
                                                      {Value::String("k"),
                                                       Value::Variant(Value::Boolean(true))})}))}),
            Value::Array("a{sv}", {})));
    EXPECT_EQ(got[1].name, "org.example.Direct.Poke");
    EXPECT_EQ(got[1].path, "/direct");
    EXPECT_THAT(got[1].body, IsEmpty());
    EXPECT_FALSE(conn_->context().Err());
}

}  // namespace
}  // namespace bus
