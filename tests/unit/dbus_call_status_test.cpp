/*
 * Tests parseCallStatus, which reads a call status from a reply body and returns either a signed
 * 64-bit number or an error. A parameterised suite runs every row of kParseCases, and PrintTo
 * makes each row readable in gtest output. Only the first value is read. An int32 or uint32 is
 * taken as it is, a string must be signed decimal text within the 64-bit range, and any other
 * type, a variant included, is refused by its TypeName.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "bus/value.h"
#include "dbus/call_status.h"
#include "support/value_printer.h"

namespace dbus {
namespace {

using bus::Value;

// One body and what parseCallStatus makes of it: a status, or the failure's text.
struct ParseCase {
    const char* name;
    std::vector<Value> body;
    std::int64_t status = 0;
    // A non-null error marks the row as a failure case, and status is then ignored.
    const char* error = nullptr;
};

// gtest finds this PrintTo through ParseCase's namespace when it prints a parameter. Each body
// value is printed through bus::PrintTo.
void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name << ": [";
    for (std::size_t i = 0; i < c.body.size(); ++i) {
        *os << (i ? ", " : "");
        bus::PrintTo(c.body[i], os);
    }
    *os << "] -> ";
    if (c.error) {
        *os << "error \"" << c.error << '"';
    } else {
        *os << c.status;
    }
}

class DbusParseCallStatusTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(DbusParseCallStatusTest, ReadsTheFirstValueOrSaysWhyNot) {
    const ParseCase& c = GetParam();
    const base::Result<std::int64_t> status = parseCallStatus(c.body);
    // Each ASSERT prints the opposite outcome, the unexpected status or the error text, so a wrong
    // row shows what actually came back.
    if (c.error) {
        ASSERT_FALSE(status.has_value()) << "status " << *status;
        EXPECT_EQ(status.error().Text(), c.error);
    } else {
        ASSERT_TRUE(status.has_value()) << status.error().Text();
        EXPECT_EQ(*status, c.status);
    }
}

// Edge values of the int64 range, used by the text rows.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// A uint32 above the int32 maximum, such as 2147483648, must stay positive, which the 64-bit
// result can hold. Text is accepted only as a whole: a blank, a second sign, a hex prefix, a point
// or an exponent each fails. The range check still holds with many leading zeros in front of the
// maximum. In error texts a newline shows as \x0a, a quote or backslash gets a backslash, and tab
// and 0x7f are shown as hex.
const ParseCase kParseCases[] = {
    {"Empty", {}, 0, "missing call status"},
    // Numbers as they are; an unsigned one never turns negative.
    {"Int32", {Value::Int32(5)}, 5},
    {"Int32Negative", {Value::Int32(-1)}, -1},
    {"Int32Min", {Value::Int32(std::numeric_limits<std::int32_t>::min())}, -2147483648},
    {"Uint32", {Value::Uint32(5)}, 5},
    {"Uint32Max", {Value::Uint32(4294967295u)}, 4294967295},
    {"Uint32HighBit", {Value::Uint32(2147483648u)}, 2147483648},
    // Only the first value counts.
    {"FirstOfSeveral", {Value::Int32(5), Value::String("ringing")}, 5},
    {"FirstOfSeveralIsText",
     {Value::String("ringing"), Value::Int32(5)},
     0,
     "\"ringing\" is not a signed decimal integer"},
    // Decimal text: an optional sign, then digits only.
    {"Text", {Value::String("5")}, 5},
    {"TextPlus", {Value::String("+5")}, 5},
    {"TextMinus", {Value::String("-5")}, -5},
    {"TextLeadingZeros", {Value::String("005")}, 5},
    {"TextPlusLeadingZeros", {Value::String("+0005")}, 5},
    {"TextZero", {Value::String("-0")}, 0},
    {"TextMax", {Value::String("9223372036854775807")}, kMax},
    {"TextMin", {Value::String("-9223372036854775808")}, kMin},
    {"TextManyZerosBeforeMax", {Value::String("000000000000009223372036854775807")}, kMax},
    {"TextAboveMax",
     {Value::String("9223372036854775808")},
     0,
     "\"9223372036854775808\" is out of the signed 64-bit range"},
    {"TextBelowMin",
     {Value::String("-9223372036854775809")},
     0,
     "\"-9223372036854775809\" is out of the signed 64-bit range"},
    {"TextHuge",
     {Value::String("+100000000000000000000000")},
     0,
     "\"+100000000000000000000000\" is out of the signed 64-bit range"},
    {"TextEmpty", {Value::String("")}, 0, "\"\" is not a signed decimal integer"},
    {"TextSignOnly", {Value::String("+")}, 0, "\"+\" is not a signed decimal integer"},
    {"TextTwoSigns", {Value::String("+-5")}, 0, "\"+-5\" is not a signed decimal integer"},
    {"TextBlankBefore", {Value::String(" 5")}, 0, "\" 5\" is not a signed decimal integer"},
    {"TextBlankAfter", {Value::String("5 ")}, 0, "\"5 \" is not a signed decimal integer"},
    {"TextBlankAfterSign", {Value::String("- 5")}, 0, "\"- 5\" is not a signed decimal integer"},
    {"TextWord", {Value::String("five")}, 0, "\"five\" is not a signed decimal integer"},
    {"TextHex", {Value::String("0x5")}, 0, "\"0x5\" is not a signed decimal integer"},
    {"TextFraction", {Value::String("5.0")}, 0, "\"5.0\" is not a signed decimal integer"},
    {"TextExponent", {Value::String("5e0")}, 0, "\"5e0\" is not a signed decimal integer"},
    {"TextNonAsciiDigit",
     {Value::String("\xd9\xa5")},
     0,
     "\"\xd9\xa5\" is not a signed decimal integer"},
    // What a peer sent stays on one line, and its end shows.
    {"TextEscaped",
     {Value::String("5\n\"x\\\t\x7f")},
     0,
     "\"5\\x0a\\\"x\\\\\\x09\\x7f\" is not a signed decimal integer"},
    // Any other type is refused by name, a variant too: it is not unwrapped.
    {"Variant", {Value::Variant(Value::Int32(5))}, 0, "unexpected call status type: variant"},
    {"Int64", {Value::Int64(5)}, 0, "unexpected call status type: int64"},
    {"Uint64", {Value::Uint64(5)}, 0, "unexpected call status type: uint64"},
    {"Int16", {Value::Int16(5)}, 0, "unexpected call status type: int16"},
    {"Byte", {Value::Byte(5)}, 0, "unexpected call status type: byte"},
    {"Boolean", {Value::Boolean(true)}, 0, "unexpected call status type: boolean"},
    {"Double", {Value::Double(5)}, 0, "unexpected call status type: double"},
    {"ObjectPath", {Value::ObjectPath("/5")}, 0, "unexpected call status type: object path"},
    {"Array", {Value::Array("i", {Value::Int32(5)})}, 0, "unexpected call status type: array (ai)"},
};

// The empty prefix and the row names list each case under its own name, so names must stay unique
// and valid as gtest test names.
INSTANTIATE_TEST_SUITE_P(, DbusParseCallStatusTest, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dbus
