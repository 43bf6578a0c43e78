#include <gtest/gtest.h>

#include <memory>

#include "dbus/debug_controller.h"

namespace dbus {
namespace {

// Without a connection too: the dummy must not touch what it is given.
TEST(DbusDummyDebugControllerTest, EveryOperationSucceedsAndDoesNothing) {
    std::unique_ptr<DebugController> debug = std::make_unique<dummyDebugController>();
    const std::shared_ptr<bus::Connection> none;

    EXPECT_EQ(debug->Register(none), std::nullopt);
    EXPECT_FALSE(debug->Release().has_value());
    EXPECT_FALSE(debug->SetState(2).has_value());
    EXPECT_FALSE(debug->SetState(255).has_value());
    EXPECT_FALSE(debug->Shutdown().has_value());
    EXPECT_EQ(debug->Unregister(none), std::nullopt);
}

}  // namespace
}  // namespace dbus
