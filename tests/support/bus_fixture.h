#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sim/test_bus.h"

// One private session bus and one private system bus per test. Both stop, and their
// temporary directories go, when the fixture is destroyed, after the members of a
// derived fixture (peers, monitors, clients) have gone. A derived fixture that overrides
// SetUp calls BusFixture::SetUp() first and returns if HasFatalFailure().
class BusFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        session_ = sim::TestBus::Start(sim::TestBus::Kind::Session, &error);
        ASSERT_NE(session_, nullptr) << "session bus: " << error;
        system_ = sim::TestBus::Start(sim::TestBus::Kind::System, &error);
        ASSERT_NE(system_, nullptr) << "system bus: " << error;
    }

    sim::TestBus& session() { return *session_; }
    sim::TestBus& system() { return *system_; }

  private:
    std::unique_ptr<sim::TestBus> session_;
    std::unique_ptr<sim::TestBus> system_;
};
