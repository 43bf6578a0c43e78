// The end of a loan from the lender's side, as the controller's monitor sees it
// on a real bus.

#include <systemd/sd-bus.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "integration/led_test_support.h"
#include "sim/test_peer.h"

namespace led {
namespace test {
namespace {

enum class Loss { NameReleased, NamePassedOn, TohRemoved, TohInterfaceRemoved, ConnectionClosed };

struct LossCase {
    const char* name;
    Loss loss;
};

void PrintTo(const LossCase& c, std::ostream* os) {
    *os << c.name;
}

class LedLossTest : public LedBusTest, public ::testing::WithParamInterface<LossCase> {
  protected:
    // Another client queued for the lending service's name.
    std::unique_ptr<sim::TestPeer> StartSuccessor() {
        std::string error;
        auto peer = sim::TestPeer::Start(system().address(), &error);
        EXPECT_NE(peer, nullptr) << error;
        if (peer) {
            EXPECT_EQ(peer->Run([](sd_bus* b) {
                return sd_bus_request_name(b, sim::kLendingServiceName, SD_BUS_NAME_QUEUE);
            }),
                      0);
        }
        return peer;
    }
};

// The loan ends: `done` fires, the monitor is gone with its rules, and the
// controller keeps working until it is released, which still gives the access back.
TEST_P(LedLossTest, FiresDoneAndKeepsTheControllerOpen) {
    auto led = NewController();
    ASSERT_TRUE(led) << ErrorText(led);
    const base::Event done = (*led)->Done();
    EXPECT_EQ((*led)->SetState(StateOff), std::nullopt);

    std::unique_ptr<sim::TestPeer> successor;
    switch (GetParam().loss) {
        case Loss::NameReleased:
            ASSERT_TRUE(service_->ReleaseName());
            break;
        case Loss::NamePassedOn:
            successor = StartSuccessor();
            ASSERT_TRUE(successor);
            ASSERT_TRUE(service_->ReleaseName());
            break;
        case Loss::TohRemoved:
            service_->SetToh(sim::TohState::Absent);
            break;
        case Loss::TohInterfaceRemoved:
            service_->SetToh(sim::TohState::OtherInterfacesOnly);
            break;
        case Loss::ConnectionClosed:
            conn_->Close();
            break;
    }
    ASSERT_TRUE(done.WaitFor(kHangGuard));
    EXPECT_EQ((*led)->Done(), done);

    if (GetParam().loss == Loss::ConnectionClosed) {
        EXPECT_EQ(ErrorText((*led)->Release()), "dbus: connection closed by user");
        EXPECT_TRUE(service_->chip()->WaitForPeerClosed(kHangGuard));
        return;
    }
    // The monitor ended after firing: its rules are gone before any release.
    const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
    while (MatchRules().now != 0 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(MatchRules().now, 0u);

    EXPECT_EQ((*led)->SetState(StateCall), std::nullopt);
    // The name comes back, so that the give-back reaches the service.
    successor.reset();
    if (GetParam().loss == Loss::NameReleased || GetParam().loss == Loss::NamePassedOn) {
        ASSERT_TRUE(service_->AcquireName());
    }
    EXPECT_EQ((*led)->Release(), std::nullopt);
    EXPECT_TRUE(service_->chip()->WaitForPeerClosed(kHangGuard));
    EXPECT_THAT(WritesOf(*service_->chip()), ElementsAreArray(Concat({kOff, CallSetUp()})));
    EXPECT_TRUE(LoansGivenBack());
    EXPECT_EQ(service_->GiveBacks(), 1u);
}

INSTANTIATE_TEST_SUITE_P(, LedLossTest,
                         ::testing::Values(LossCase{"NameReleased", Loss::NameReleased},
                                           LossCase{"NamePassedOn", Loss::NamePassedOn},
                                           LossCase{"TohRemoved", Loss::TohRemoved},
                                           LossCase{"TohInterfaceRemoved",
                                                    Loss::TohInterfaceRemoved},
                                           LossCase{"ConnectionClosed", Loss::ConnectionClosed}),
                         [](const auto& info) { return std::string(info.param.name); });

using LedMonitorTest = LedBusTest;

// Signals that look like a loss but are none, sent straight to the controller's
// connection; then a real one from the same sender, which the monitor takes.
TEST_F(LedMonitorTest, LookAlikesDoNotEndTheLoan) {
    auto led = NewController();
    ASSERT_TRUE(led) << ErrorText(led);
    const base::Event done = (*led)->Done();
    std::string error;
    auto peer = sim::TestPeer::Start(system().address(), &error);
    ASSERT_NE(peer, nullptr) << error;
    const std::string to = conn_->UniqueName();

    auto send = [&](const char* path, const char* interface, const char* member,
                    const std::function<int(sd_bus_message*)>& append) {
        const int r = peer->Run([&](sd_bus* b) {
            sd_bus_message* m = nullptr;
            int q = sd_bus_message_new_signal(b, &m, path, interface, member);
            if (q >= 0) {
                q = sd_bus_message_set_destination(m, to.c_str());
            }
            if (q >= 0) {
                q = append(m);
            }
            if (q >= 0) {
                q = sd_bus_send(b, m, nullptr);
            }
            sd_bus_message_unref(m);
            return q;
        });
        ASSERT_GE(r, 0) << member << ": " << std::strerror(-r);
    };
    const char* kDaemon = "org.freedesktop.DBus";
    const char* kManager = "org.freedesktop.DBus.ObjectManager";
    const char* kName = sim::kLendingServiceName;
    send("/org/freedesktop/DBus", kDaemon, "NameOwnerChanged",
         [&](sd_bus_message* m) { return sd_bus_message_append(m, "sss", kName, "", ":1.42"); });
    send("/org/freedesktop/DBus", kDaemon, "NameOwnerChanged", [&](sd_bus_message* m) {
        return sd_bus_message_append(m, "sss", "org.sailfishos.tohd2", ":1.42", "");
    });
    send("/org/freedesktop/DBus", kDaemon, "NameOwnerChanged",
         [&](sd_bus_message* m) { return sd_bus_message_append(m, "ss", kName, ":1.42"); });
    send("/org/sailfishos/tohd1", kManager, "InterfacesRemoved", [&](sd_bus_message* m) {
        return sd_bus_message_append(m, "sas", sim::kTohPath, 1, sim::kTohInterface);
    });
    send("/org/sailfishos/tohd1", kManager, "InterfacesRemoved", [&](sd_bus_message* m) {
        return sd_bus_message_append(m, "oas", sim::kOtherObjectPath, 1, sim::kTohInterface);
    });
    send("/org/sailfishos/tohd1", kManager, "InterfacesAdded", [&](sd_bus_message* m) {
        return sd_bus_message_append(m, "oa{sa{sv}}", sim::kTohPath, 0);
    });
    // conn_ has read them all once the peer's ping comes back; give the monitor
    // a moment to act on them wrongly.
    ASSERT_TRUE(conn_->Call({peer->unique_name(), "/", "org.freedesktop.DBus.Peer", "Ping", {}}));
    EXPECT_FALSE(done.WaitFor(100ms));
    EXPECT_EQ(MatchRules().now, 2u);

    // Neither the sender nor the path decides, so this one counts.
    send("/elsewhere", kDaemon, "NameOwnerChanged",
         [&](sd_bus_message* m) { return sd_bus_message_append(m, "sss", kName, ":1.42", ""); });
    EXPECT_TRUE(done.WaitFor(kHangGuard));
    EXPECT_EQ((*led)->Release(), std::nullopt);
    EXPECT_TRUE(LoansGivenBack());
}

// Release and a loss at the same moment: whichever comes first fires `done`,
// the other finds it fired, and the access goes back exactly once.
TEST_F(LedMonitorTest, ReleaseRacingALoss) {
    constexpr int kRounds = 20;
    for (int i = 0; i < kRounds; ++i) {
        SCOPED_TRACE(i);
        auto led = NewController();
        ASSERT_TRUE(led) << ErrorText(led);
        std::thread loss([&] { service_->SetToh(sim::TohState::Absent); });
        EXPECT_EQ((*led)->Release(), std::nullopt);
        loss.join();
        EXPECT_TRUE((*led)->Done().Fired());
        EXPECT_EQ(MatchRules().now, 0u);
        service_->SetToh(sim::TohState::Present);
    }
    EXPECT_TRUE(LoansGivenBack());
    EXPECT_EQ(service_->GiveBacks(), static_cast<std::size_t>(kRounds));
}

}  // namespace
}  // namespace test
}  // namespace led
