/*
 * Checks the bus match rules the LED monitor subscribes with, and which signals endsLoan treats as
 * ending the loan. The rule test compares each rule's text after conversion to bus::MatchRule. The
 * parameterised test feeds the bus::Signal of each LossCase to endsLoan and compares the boolean
 * it returns. The cases change one thing at a time: the name argument, the old and new owner, the
 * count and types of the body values, the object path and the signal member.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "bus/match_rule.h"
#include "bus/signal.h"
#include "bus/value.h"
#include "led/controller_impl.h"
#include "support/value_printer.h"

namespace led {
namespace {

using bus::Value;

TEST(LedMonitorRuleTest, Texts) {
    // The owner rule narrows NameOwnerChanged to the signals whose arg0 is the watched bus name,
    // so changes for other names are never delivered.
    EXPECT_EQ(bus::MatchRule(monitorOwnerRule()),
              "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
              "member='NameOwnerChanged',arg0='org.sailfishos.tohd1'");
    // The removal rule filters only on the manager path and member, so endsLoan must itself check
    // which object path the body names.
    EXPECT_EQ(bus::MatchRule(monitorRemovalRule()),
              "type='signal',path='/org/sailfishos/tohd1',"
              "interface='org.freedesktop.DBus.ObjectManager',member='InterfacesRemoved'");
}

// One signal and whether endsLoan must report it as ending the loan; name also becomes the test's
// name.
struct LossCase {
    const char* name;
    bus::Signal signal;
    bool ends_loan;
};

// Prints the member name and each body value, so a failing case shows the signal it was given.
void PrintTo(const LossCase& c, std::ostream* os) {
    *os << c.signal.name << " (";
    for (const Value& v : c.signal.body) {
        bus::PrintTo(v, os);
        *os << "; ";
    }
    *os << ")";
}

class LedLossSignalTest : public ::testing::TestWithParam<LossCase> {};

TEST_P(LedLossSignalTest, EndsLoan) {
    EXPECT_EQ(endsLoan(GetParam().signal), GetParam().ends_loan);
}

// Full interface.member strings, in the form the Signal's member field holds them.
constexpr char kOwnerChanged[] = "org.freedesktop.DBus.NameOwnerChanged";
constexpr char kRemoved[] = "org.freedesktop.DBus.ObjectManager.InterfacesRemoved";
constexpr char kName[] = "org.sailfishos.tohd1";
// The watched object: in these cases, only its removal counts, not that of a sibling under the
// same root.
constexpr char kToh[] = "/org/sailfishos/tohd1/toh";

// Builds a NameOwnerChanged from the bus itself; the body is the name, the old owner and the new
// owner, in that order.
bus::Signal OwnerChanged(std::vector<Value> body) {
    return {"org.freedesktop.DBus", "/org/freedesktop/DBus", kOwnerChanged, std::move(body)};
}
// Builds an InterfacesRemoved sent by a unique connection at the manager path; the body is the
// object path, then the interface list.
bus::Signal Removed(std::vector<Value> body) {
    return {":1.7", "/org/sailfishos/tohd1", kRemoved, std::move(body)};
}
// An array of signature s holding one interface name: the second argument InterfacesRemoved
// carries.
Value Interfaces() {
    return Value::Array("s", {Value::String("org.sailfishos.tohd1.Toh")});
}

// Read together, the expectations say an owner change ends the loan when the name matches as a
// string and the old owner is a non-empty string, whatever the new owner is, and only with exactly
// three values. A removal ends it when the first value is the watched object as an object path,
// with or without the interface list.
INSTANTIATE_TEST_SUITE_P(
    , LedLossSignalTest,
    ::testing::Values(
        LossCase{"NameLeavesItsOwner",
                 OwnerChanged({Value::String(kName), Value::String(":1.4"), Value::String("")}),
                 true},
        LossCase{"NamePassesToAnotherOwner",
                 OwnerChanged({Value::String(kName), Value::String(":1.4"), Value::String(":1.9")}),
                 true},
        // Neither the sender nor the path decides: the body does.
        LossCase{"OwnerChangeFromAnySender",
                 {":1.99",
                  "/elsewhere",
                  kOwnerChanged,
                  {Value::String(kName), Value::String(":1.4"), Value::String("")}},
                 true},
        LossCase{"NewOwnerNotText",
                 OwnerChanged({Value::String(kName), Value::String(":1.4"), Value::Int32(0)}),
                 true},
        LossCase{"NameGetsItsFirstOwner",
                 OwnerChanged({Value::String(kName), Value::String(""), Value::String(":1.9")}),
                 false},
        LossCase{"OldOwnerNotText",
                 OwnerChanged({Value::String(kName), Value::ObjectPath("/x"), Value::String("")}),
                 false},
        LossCase{"OtherName",
                 OwnerChanged({Value::String("org.sailfishos.tohd2"), Value::String(":1.4"),
                               Value::String("")}),
                 false},
        LossCase{"NameAsObjectPath",
                 OwnerChanged({Value::ObjectPath("/org/sailfishos/tohd1"), Value::String(":1.4"),
                               Value::String("")}),
                 false},
        LossCase{"TwoValues", OwnerChanged({Value::String(kName), Value::String(":1.4")}), false},
        LossCase{"FourValues",
                 OwnerChanged({Value::String(kName), Value::String(":1.4"), Value::String(""),
                               Value::String("")}),
                 false},
        LossCase{"TohLosesInterfaces", Removed({Value::ObjectPath(kToh), Interfaces()}), true},
        LossCase{"TohLosesNothingListed", Removed({Value::ObjectPath(kToh), Value::Array("s", {})}),
                 true},
        LossCase{"TohPathAlone", Removed({Value::ObjectPath(kToh)}), true},
        LossCase{"TohPathAsString", Removed({Value::String(kToh), Interfaces()}), false},
        LossCase{"OtherObject",
                 Removed({Value::ObjectPath("/org/sailfishos/tohd1/other"), Interfaces()}), false},
        LossCase{"RemovalWithoutBody", Removed({}), false},
        LossCase{"OtherSignal",
                 {"org.freedesktop.DBus",
                  "/org/freedesktop/DBus",
                  "org.freedesktop.DBus.NameLost",
                  {Value::String(kName)}},
                 false},
        LossCase{"InterfacesAddedForToh",
                 {":1.7",
                  "/org/sailfishos/tohd1",
                  "org.freedesktop.DBus.ObjectManager.InterfacesAdded",
                  {Value::ObjectPath(kToh), Interfaces()}},
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace led
