#include "integration/bus_test_support.h"

namespace bus {
namespace {

using namespace test;
using namespace std::chrono_literals;

struct EndCase {
    const char* name;
    bool kill_bus;  // else Close()
    const char* error;
};

class BusEndTest : public BusSignalTest, public ::testing::WithParamInterface<EndCase> {
  protected:
    void End() {
        if (GetParam().kill_bus) {
            session().Kill();
        } else {
            conn_->Close();
        }
    }
};

TEST_P(BusEndTest, PendingAndLaterCallsFailSinksCloseAndTheContextEnds) {
    const char* const error = GetParam().error;
    const SignalSink first(kSignalSinkCapacity);
    const SignalSink second(kSignalSinkCapacity);
    conn_->RegisterSink(first);
    conn_->RegisterSink(second);
    ASSERT_GE(service_->Emit("Queued", "u", 1u), 0);
    ASSERT_GE(service_->Emit("Queued", "u", 2u), 0);
    ASSERT_TRUE(Delivered());
    const base::Context ctx = conn_->context();
    auto pending = std::async(std::launch::async,
                              [&] { return conn_->Call(HangGuardContext(), ServiceCall("Hold")); });
    ASSERT_TRUE(service_->WaitHeld(1));

    End();

    ASSERT_EQ(pending.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_EQ(ErrorText(pending.get()), error);
    ASSERT_TRUE(ctx.Done().WaitFor(kHangGuard));
    EXPECT_TRUE(conn_->context().Done().Fired());
    for (const SignalSink* sink : {&first, &second}) {
        EXPECT_TRUE(sink->Closed());
        // What was delivered before the end is still there to read.
        for (std::uint32_t i : {1u, 2u}) {
            const std::optional<Signal> s = Next(*sink);
            ASSERT_TRUE(s);
            EXPECT_THAT(s->body, ElementsAre(Value::Uint32(i)));
        }
        EXPECT_EQ(Next(*sink), std::nullopt);
    }

    // Later calls fail at once, whatever their kind.
    EXPECT_EQ(ErrorText(conn_->Call(ServiceCall("Echo"))), error);
    EXPECT_EQ(ErrorText(conn_->GetProperty(kServiceName, kServicePath, "org.example.Lamp.Label")),
              error);
    EXPECT_EQ(ErrorText(conn_->AddMatch({})), error);
    EXPECT_EQ(ErrorText(conn_->RemoveMatch({})), error);
    const SignalSink late(kSignalSinkCapacity);
    conn_->RegisterSink(late);
    EXPECT_TRUE(late.Closed());
    conn_->Close();
    EXPECT_EQ(ErrorText(conn_->Call(ServiceCall("Echo"))), error) << "the reason changed";
}

void PrintTo(const EndCase& c, std::ostream* os) {
    *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(, BusEndTest,
                         ::testing::Values(EndCase{"BusKilled", true, kConnectionLost},
                                           EndCase{"Closed", false, kClosedByUser}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(BusEndTest, TheEndIsOneProcessWideErrorRecognisableAfterAWrap) {
    const base::Error& sentinel = GetParam().kill_bus ? ConnectionLost() : ClosedByUser();
    const base::Error& other = GetParam().kill_bus ? ClosedByUser() : ConnectionLost();
    auto pending = std::async(std::launch::async,
                              [&] { return conn_->Call(HangGuardContext(), ServiceCall("Hold")); });
    ASSERT_TRUE(service_->WaitHeld(1));
    End();
    ASSERT_EQ(pending.wait_for(kHangGuard), std::future_status::ready);
    const auto during = pending.get();
    const auto after = conn_->Call(ServiceCall("Echo"));
    for (const auto* r : {&during, &after}) {
        ASSERT_FALSE(*r);
        EXPECT_EQ(r->error().Text(), GetParam().error);
        const base::Error wrapped = base::Wrap("asking the lamp", r->error());
        EXPECT_TRUE(wrapped.Is(sentinel));
        EXPECT_FALSE(wrapped.Is(other));
        EXPECT_EQ(ErrorName(r->error()), std::nullopt);
    }
    EXPECT_EQ(ConnectionLost().Text(), kConnectionLost);
    EXPECT_EQ(ClosedByUser().Text(), kClosedByUser);
}

using BusCloseTest = BusSignalTest;

TEST_F(BusCloseTest, CloseIsIdempotentAndSafeFromTwoThreadsAtOnce) {
    auto pending = std::async(std::launch::async,
                              [&] { return conn_->Call(HangGuardContext(), ServiceCall("Hold")); });
    ASSERT_TRUE(service_->WaitHeld(1));
    base::Event go;
    auto closer = [&] {
        go.Wait();
        conn_->Close();
    };
    auto a = std::async(std::launch::async, closer);
    auto b = std::async(std::launch::async, closer);
    go.Fire();
    ASSERT_EQ(a.wait_for(kHangGuard), std::future_status::ready);
    ASSERT_EQ(b.wait_for(kHangGuard), std::future_status::ready);
    ASSERT_EQ(pending.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_EQ(ErrorText(pending.get()), kClosedByUser);
    conn_->Close();
    EXPECT_TRUE(conn_->context().Done().Fired());
}

// Whichever way a connection ends, it takes its thread and descriptors along
// and the bus sees it go.
TEST_F(BusCloseTest, NoThreadOrDescriptorOutlivesAConnection) {
    enum class How { kClose, kDestroy, kBusGone };
    struct Case {
        const char* name;
        How how;
    };
    StartProcessHelperThreads();
    for (const Case& c : {Case{"closed, then destroyed", How::kClose},
                          Case{"destroyed without Close", How::kDestroy},
                          Case{"bus gone, then destroyed", How::kBusGone}}) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<sim::TestBus> own_bus;
        if (c.how == How::kBusGone) {
            std::string error;
            own_bus = sim::TestBus::Start(sim::TestBus::Kind::Session, &error);
            ASSERT_NE(own_bus, nullptr) << error;
        }
        const std::size_t fds = OpenDescriptors();
        const std::set<std::string> threads = ThreadIds();
        auto conn = Connection::Open(own_bus ? own_bus->address() : session().address());
        ASSERT_TRUE(conn) << conn.error().Text();
        const std::string name = (*conn)->UniqueName();
        const base::Context ctx = (*conn)->context();
        const SignalSink sink(kSignalSinkCapacity);
        (*conn)->RegisterSink(sink);
        if (!own_bus) {
            ASSERT_EQ((*conn)->AddMatch({{"interface", kSignalInterface}}), std::nullopt);
            const auto fd = PipeHolding("x");
            ASSERT_TRUE((*conn)->Call(ServiceCall("Echo", {Value::Fd(fd)})));
        }
        EXPECT_THAT(ThreadsSince(threads), Not(IsEmpty())) << "no I/O thread";

        switch (c.how) {
            case How::kClose:
                (*conn)->Close();
                EXPECT_TRUE(NoThreadSince(threads)) << "Close left the I/O thread running";
                break;
            case How::kBusGone:
                own_bus->Kill();
                ASSERT_TRUE(ctx.Done().WaitFor(kHangGuard));
                break;
            case How::kDestroy:
                break;
        }
        conn->reset();
        EXPECT_TRUE(ctx.Done().Fired());
        EXPECT_TRUE(sink.Closed());
        EXPECT_TRUE(NoThreadSince(threads));
        own_bus.reset();
        ASSERT_TRUE(Settle());
        EXPECT_EQ(OpenDescriptors(), fds);

        if (c.how != How::kBusGone) {
            // The bus announces the name once when it comes and once when it goes.
            int changes = 0;
            EXPECT_TRUE(monitor_->WaitFor(
                [&](const BusMessage& m) {
                    return m.member == "NameOwnerChanged" && m.arg0 == name && ++changes == 2;
                },
                kHangGuard))
                << "the bus did not see " << name << " go";
        }
    }
}

// The connection's end runs its context's callbacks on the I/O thread. One
// of them may close the connection or drop the last reference to it, while
// the bus goes away or another thread closes it: neither may make the thread
// join itself or free what it still uses, and the thread still ends and goes.
TEST_F(BusCloseTest, ACallbackOfTheEndMayCloseOrDropTheConnection) {
    enum class Ender { kBusKilled, kCloseElsewhere };
    enum class Action { kClose, kDropLast };
    struct Case {
        const char* name;
        Ender ender;
        Action action;
    };
    StartProcessHelperThreads();
    for (const Case& c :
         {Case{"bus killed, callback closes", Ender::kBusKilled, Action::kClose},
          Case{"bus killed, callback drops the last reference", Ender::kBusKilled,
               Action::kDropLast},
          Case{"closed elsewhere, callback closes", Ender::kCloseElsewhere, Action::kClose},
          Case{"closed elsewhere, callback drops its reference", Ender::kCloseElsewhere,
               Action::kDropLast}}) {
        SCOPED_TRACE(c.name);
        std::string error;
        auto own_bus = sim::TestBus::Start(sim::TestBus::Kind::Session, &error);
        ASSERT_NE(own_bus, nullptr) << error;
        const std::size_t fds = OpenDescriptors();
        const std::set<std::string> threads = ThreadIds();
        auto opened = Connection::Open(own_bus->address());
        ASSERT_TRUE(opened) << opened.error().Text();
        std::shared_ptr<Connection> conn = std::move(*opened);
        const base::Context ctx = conn->context();
        const std::weak_ptr<Connection> weak = conn;
        Connection* const raw = conn.get();

        // The callback's reference; handed over before the callback is
        // registered, which orders it before the callback's run.
        std::shared_ptr<Connection> held;
        if (c.action == Action::kDropLast) {
            held = std::move(conn);
        }
        std::thread::id ran_on;
        base::Event ran;
        const auto reg = ctx.OnDone([&] {
            ran_on = std::this_thread::get_id();
            if (c.action == Action::kClose) {
                raw->Close();
            } else {
                held.reset();
            }
            ran.Fire();
        });
        std::thread::id closer_id;
        if (c.ender == Ender::kBusKilled) {
            own_bus->Kill();
        } else {
            // The closer's own reference keeps the connection for as long as
            // Close runs; whichever of it and the callback lets go last frees it.
            std::thread([&, mine = weak.lock()]() mutable {
                closer_id = std::this_thread::get_id();
                mine->Close();
                mine.reset();
            }).join();
        }
        ASSERT_TRUE(ran.WaitFor(kHangGuard));
        EXPECT_NE(ran_on, std::this_thread::get_id());
        EXPECT_NE(ran_on, closer_id);
        conn.reset();
        EXPECT_TRUE(NoThreadSince(threads));
        EXPECT_TRUE(weak.expired());
        EXPECT_EQ(ctx.Err(), base::Canceled());
        EXPECT_EQ(OpenDescriptors(), fds);
    }
}

// A daemon that dies while our socket is full of its signals leaves sd-bus a
// moment in which it has not read the hang-up yet: calls made then must fail
// with the connection's end like every other, not with the send's errno.
TEST_F(BusCloseTest, CallsMadeWhileTheBusDiesFailWithConnectionLost) {
    constexpr int kRounds = 6;
    constexpr int kCallers = 3;
    constexpr int kCallsEach = 5;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        std::string error;
        auto own_bus = sim::TestBus::Start(sim::TestBus::Kind::Session, &error);
        ASSERT_NE(own_bus, nullptr) << error;
        auto emitter = sim::TestPeer::Start(own_bus->address(), &error);
        ASSERT_NE(emitter, nullptr) << error;
        auto opened = Connection::Open(own_bus->address());
        ASSERT_TRUE(opened) << opened.error().Text();
        Connection& conn = **opened;
        ASSERT_EQ(conn.AddMatch({{"interface", kSignalInterface}}), std::nullopt);
        ASSERT_TRUE(RoundTrip(conn, emitter->unique_name()));
        // Cheap to pass on, slow to decode (a Value per byte): our socket holds
        // a long stretch of work when the bus goes, in many rounds of messages
        // with callers' requests run between them.
        emitter->Run([](sd_bus* b) {
            const std::vector<std::uint8_t> body(512, 7);
            for (int i = 0; i < 2000; ++i) {
                sd_bus_message* m = nullptr;
                if (sd_bus_message_new_signal(b, &m, kSignalPath, kSignalInterface, "Fill") >= 0 &&
                    sd_bus_message_append_array(m, 'y', body.data(), body.size()) >= 0) {
                    sd_bus_send(b, m, nullptr);
                }
                sd_bus_message_unref(m);
            }
            sd_bus_flush(b);
        });
        own_bus->Kill();

        std::vector<std::future<std::vector<std::string>>> callers;
        for (int t = 0; t < kCallers; ++t) {
            callers.push_back(std::async(std::launch::async, [&] {
                std::vector<std::string> wrong;
                for (int i = 0; i < kCallsEach; ++i) {
                    const auto r = conn.Call(HangGuardContext(), BusCall("GetId"));
                    if (r || !r.error().Is(ConnectionLost())) {
                        wrong.push_back(ErrorText(r));
                    }
                }
                return wrong;
            }));
        }
        for (auto& caller : callers) {
            EXPECT_THAT(caller.get(), IsEmpty());
        }
        EXPECT_TRUE(conn.context().Done().WaitFor(kHangGuard));
    }
}

// ---- many threads on one connection ----

// Callers, match changes and sink changes all at once while signals pour in,
// then a Close in the middle of it all. Mainly for the thread sanitizer.
TEST_F(BusSignalTest, ThreadsShareOneConnectionUntilItCloses) {
    constexpr int kWarmRounds = 20;
    std::string error;
    auto emitter = sim::TestPeer::Start(session().address(), &error);
    ASSERT_NE(emitter, nullptr) << error;
    const SignalSink steady(kSignalSinkCapacity);
    conn_->RegisterSink(steady);

    std::atomic<bool> stop{false};
    std::mutex errors_mu;
    std::vector<std::string> errors;
    auto record = [&](const std::string& text) {
        std::lock_guard lock(errors_mu);
        errors.push_back(text);
    };
    std::vector<base::Event> warm;
    std::vector<std::thread> workers;
    auto worker = [&](std::function<base::MaybeError(int)> round) {
        warm.emplace_back();
        workers.emplace_back([&, round, ready = warm.back()] {
            for (int i = 0; !stop; ++i) {
                if (base::MaybeError err = round(i)) {
                    record(err->Text());
                    return;
                }
                if (i == kWarmRounds) {
                    ready.Fire();
                }
            }
            ready.Fire();
        });
    };
    for (int t = 0; t < 3; ++t) {
        worker([&, t](int i) -> base::MaybeError {
            const std::string text = std::to_string(t) + "/" + std::to_string(i);
            const auto reply =
                conn_->Call(HangGuardContext(), ServiceCall("Echo", {Value::String(text)}));
            if (!reply) {
                return reply.error();
            }
            if (reply->size() != 1 || !(*reply)[0].string() || *(*reply)[0].string() != text) {
                return base::Error("wrong reply for " + text);
            }
            return std::nullopt;
        });
    }
    worker([&](int i) -> base::MaybeError {
        const std::vector<MatchOption> rule = {{"member", "M" + std::to_string(i % 4)}};
        if (base::MaybeError err = conn_->AddMatch(rule)) {
            return err;
        }
        return conn_->RemoveMatch(rule);
    });
    worker([&](int) -> base::MaybeError {
        const SignalSink sink(kSignalSinkCapacity);
        conn_->RegisterSink(sink);
        conn_->UnregisterSink(sink);
        Drain(sink);
        return std::nullopt;
    });
    // Batches of signals, each followed by a Ping of our connection: the Ping
    // returns once our I/O thread has worked through the batch, so the flood
    // never outruns it and replies don't queue behind an ever longer backlog.
    std::thread signals([&] {
        const std::string target = conn_->UniqueName();
        while (!stop) {
            emitter->Run([&](sd_bus* b) {
                for (std::uint32_t i = 0; i < 50; ++i) {
                    sd_bus_emit_signal(b, kSignalPath, kSignalInterface, "Tick", "u", i);
                }
                sd_bus_set_method_call_timeout(b, kHangGuardUsec);
                sd_bus_call_method(b, target.c_str(), "/", "org.freedesktop.DBus.Peer", "Ping",
                                   nullptr, nullptr, "");
            });
        }
    });
    std::thread reader([&] {
        while (Next(steady)) {
        }
    });

    for (const base::Event& e : warm) {
        EXPECT_TRUE(e.WaitFor(kHangGuard));
    }
    conn_->Close();
    stop = true;
    for (std::thread& t : workers) {
        t.join();
    }
    signals.join();
    reader.join();  // ends because Close closed the sink
    for (const std::string& e : errors) {
        EXPECT_EQ(e, kClosedByUser);
    }
}

}  // namespace
}  // namespace bus
