#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/event.h"
#include "bus/connection.h"
#include "sim/test_peer.h"
#include "support/bus_fixture.h"
#include "support/scoped_env.h"

namespace bus {
namespace {

using namespace std::chrono_literals;

// sd-bus gives a call that names no timeout of its own a default one (25 s,
// or $SYSTEMD_BUS_TIMEOUT, read by each connection at its first call). A call
// without a context must have none at all: with the default cut to 250 ms, a
// reply that comes long after it still counts. The peer connects before the
// cut, and the cut leaves the connection's own Hello time on a loaded machine.
class BusNoDeadlineTest : public BusFixture {
  protected:
    void SetUp() override {
        BusFixture::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        std::string error;
        peer_ = sim::TestPeer::Start(session().address(), &error);
        ASSERT_NE(peer_, nullptr) << error;
        env_.Set("SYSTEMD_BUS_TIMEOUT", "250ms");
        const int r = peer_->Run([&](sd_bus* bus) {
            return sd_bus_add_object(bus, nullptr, "/held", &BusNoDeadlineTest::Hold, this);
        });
        ASSERT_GE(r, 0);
    }

    void TearDown() override {
        if (peer_) {
            peer_->Run([&](sd_bus*) { held_ = sd_bus_message_unref(held_); });
        }
    }

    // Keeps the call to answer it later; runs on the peer's thread.
    static int Hold(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<BusNoDeadlineTest*>(userdata);
        self->held_ = sd_bus_message_ref(m);
        self->arrived_.Fire();
        return 1;
    }

    void Answer() {
        peer_->Run([&](sd_bus*) {
            sd_bus_reply_method_return(held_, "s", "late");
            held_ = sd_bus_message_unref(held_);
        });
    }

    ScopedEnv env_;
    sd_bus_message* held_ = nullptr;  // peer thread only
    base::Event arrived_;
    std::unique_ptr<sim::TestPeer> peer_;
};

TEST_F(BusNoDeadlineTest, ACallWithoutContextOutlivesSdBusDefaultTimeout) {
    auto conn = Connection::Open(session().address());
    ASSERT_TRUE(conn) << conn.error().Text();
    auto reply = std::async(std::launch::async, [&] {
        return (*conn)->Call({peer_->unique_name(), "/held", "org.example.Held", "Wait", {}});
    });
    ASSERT_TRUE(arrived_.WaitFor(10s));
    // Several times the default, so that a call with one would have failed by now.
    std::this_thread::sleep_for(1s);
    Answer();
    const auto body = reply.get();
    ASSERT_TRUE(body) << body.error().Text();
    EXPECT_EQ(*body, std::vector<Value>{Value::String("late")});
}

}  // namespace
}  // namespace bus
