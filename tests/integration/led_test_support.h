#pragma once

// Tools shared by the LED controller's integration tests: a system bus with the
// fake lending service on it, the bus daemon's own count of a connection's match
// rules, the chip's writes, and the invariant that every loan goes back exactly
// once, after this process closed its descriptor.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "bus/connection.h"
#include "bus/value.h"
#include "integration/bus_test_support.h"
#include "led/controller.h"
#include "led/pattern.h"
#include "sim/chip_emulator.h"
#include "sim/fake_lending_service.h"
#include "sim/i2c_shim.h"
#include "support/bus_fixture.h"

namespace led {
namespace test {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;

// Hang guards only: everything here happens within milliseconds.
inline constexpr auto kHangGuard = 10s;

struct Write {
    std::uint8_t reg;
    std::uint8_t value;
    friend bool operator==(const Write&, const Write&) = default;
};

inline void PrintTo(const Write& w, std::ostream* os) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%02x<-0x%02x", w.reg, w.value);
    *os << text;
}

inline std::vector<Write> WritesOf(const sim::ChipEmulator& chip) {
    std::vector<Write> out;
    for (const sim::RegisterWrite& w : chip.Writes()) {
        out.push_back({w.reg, w.value});
    }
    return out;
}

// The 20 writes of a set-up whose timing registers get t1, t2 and t3.
inline std::vector<Write> SetUpWrites(std::uint8_t t1, std::uint8_t t2, std::uint8_t t3) {
    std::vector<Write> w = {{0x30, 0x00}, {0x01, 0x01}};
    for (std::uint8_t i = 0; i < 3; ++i) {
        const auto timing = static_cast<std::uint8_t>(0x37 + 3 * i);
        w.insert(w.end(), {{timing, t1},
                           {static_cast<std::uint8_t>(timing + 1), t2},
                           {static_cast<std::uint8_t>(timing + 2), t3},
                           {static_cast<std::uint8_t>(0x34 + i), 0xFF},
                           {static_cast<std::uint8_t>(0x31 + i), 0x9F}});
    }
    w.insert(w.end(), {{0x01, 0x00}, {0x01, 0x01}, {0x30, 0x07}});
    return w;
}
inline std::vector<Write> CallSetUp() {
    return SetUpWrites(0x03, 0x03, 0x00);
}
inline std::vector<Write> NotificationSetUp() {
    return SetUpWrites(0x66, 0x66, 0x00);
}
inline const std::vector<Write> kOff = {{0x30, 0x00}};

inline std::vector<Write> Concat(std::initializer_list<std::vector<Write>> parts) {
    std::vector<Write> out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

template <class T>
inline std::string ErrorText(const base::Result<T>& r) {
    return r ? "<no error>" : r.error().Text();
}
inline std::string ErrorText(const base::MaybeError& e) {
    return e ? e->Text() : "<no error>";
}

// A private system bus with the fake lending service, and the connection that the
// controller under test uses.
class LedBusTest : public BusFixture {
  protected:
    void SetUp() override {
        BusFixture::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        bus::test::StartProcessHelperThreads();
        toh_i2c_shim_reset();
        std::string error;
        service_ = sim::FakeLendingService::Start(system().address(), &error);
        ASSERT_NE(service_, nullptr) << error;
        conn_ = Open(system().address());
        observer_ = Open(system().address());
        ASSERT_TRUE(conn_ && observer_);
    }
    void TearDown() override { toh_i2c_shim_reset(); }

    static std::shared_ptr<bus::Connection> Open(const std::string& address) {
        auto conn = bus::Connection::Open(address);
        EXPECT_TRUE(conn) << conn.error().Text();
        return conn ? *conn : nullptr;
    }

    base::Result<std::shared_ptr<Controller>> NewController() { return New(conn_); }

    // What the bus daemon counts for conn_: the match rules it holds now, and the
    // most it ever held.
    struct Rules {
        std::uint32_t now = 0;
        std::uint32_t peak = 0;
    };
    Rules MatchRules() { return MatchRulesOf(conn_->UniqueName()); }
    Rules MatchRulesOf(const std::string& unique_name) {
        Rules rules{~0u, ~0u};
        const auto stats = observer_->Call({"org.freedesktop.DBus",
                                            "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus.Debug.Stats",
                                            "GetConnectionStats",
                                            {bus::Value::String(unique_name)}});
        EXPECT_TRUE(stats) << ErrorText(stats);
        if (!stats || stats->size() != 1 || !(*stats)[0].children()) {
            return rules;
        }
        for (const bus::Value& entry : *(*stats)[0].children()) {
            const std::string* key = (*entry.children())[0].string();
            const std::uint32_t* value = (*entry.children())[1].variant()->uint32();
            if (key && value && *key == "MatchRules") {
                rules.now = *value;
            }
            if (key && value && *key == "PeakMatchRules") {
                rules.peak = *value;
            }
        }
        return rules;
    }

    // Returns once the service has handled everything conn_ sent before now: the
    // bus routes one client's messages in order, and the service answers in order.
    ::testing::AssertionResult Synced() {
        const auto [guard, cancel] = base::WithTimeout(base::Context::Background(), kHangGuard);
        const auto r = conn_->Call(
            guard, {service_->unique_name(), "/", "org.freedesktop.DBus.Peer", "Ping", {}});
        if (!r) {
            return ::testing::AssertionFailure() << "ping the service: " << r.error().Text();
        }
        return ::testing::AssertionSuccess();
    }

    // Every loan went back exactly once, and only after every copy of its
    // descriptor in this process had been closed.
    ::testing::AssertionResult LoansGivenBack() {
        if (!Synced()) {
            return ::testing::AssertionFailure() << "could not sync with the service";
        }
        const std::string problems = service_->LoanProblems();
        if (!problems.empty()) {
            return ::testing::AssertionFailure() << problems;
        }
        return ::testing::AssertionSuccess();
    }

    // Waits until the only threads started since `before` are the chip emulators
    // of the loans made since then: nothing of the driver is left running.
    ::testing::AssertionResult NoDriverThreadSince(const std::set<std::string>& before,
                                                   std::size_t chips_before) {
        const std::size_t chips = service_->Chips().size() - chips_before;
        const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
        std::set<std::string> added = bus::test::ThreadsSince(before);
        while (added.size() > chips && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(1ms);
            added = bus::test::ThreadsSince(before);
        }
        if (added.size() > chips) {
            return ::testing::AssertionFailure()
                   << added.size() - chips << " thread(s) of the driver left running";
        }
        return ::testing::AssertionSuccess();
    }

    std::unique_ptr<sim::FakeLendingService> service_;
    std::shared_ptr<bus::Connection> conn_;
    // Asks the bus daemon about conn_, also once conn_ is closed.
    std::shared_ptr<bus::Connection> observer_;
};

}  // namespace test
}  // namespace led
