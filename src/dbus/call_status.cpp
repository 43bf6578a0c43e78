/*
 * Turns the first value of a signal body into a call status: an INT32 or UINT32 is widened to 64
 * bits, and a STRING is checked as sign-plus-digits before std::from_chars converts it. Every
 * refused string is named in its error through Quote, so peer text cannot break a log line.
 */
#include "dbus/call_status.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "dbus/constants.h"

namespace dbus {
namespace {

// The text in double quotes with quotes, backslashes and control bytes escaped,
// so that whatever a peer sent stays on one log line and shows where it ends.
std::string Quote(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            char escaped[5];
            // Five bytes hold "\x", two hex digits and the terminator; a newline becomes \x0a.
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

base::Result<std::int64_t> ParseDecimal(const std::string& text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        digits.remove_prefix(1);
    }
    // A lone sign or "12a" is refused here, since from_chars alone would stop early and accept a
    // prefix.
    if (digits.empty() || !std::ranges::all_of(digits, IsDigit)) {
        return std::unexpected(base::Error(Quote(text) + " " + kErrNotDecimal));
    }
    // from_chars takes a minus sign but not a plus sign.
    std::string_view number = text;
    if (number.front() == '+') {
        number.remove_prefix(1);
    }
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // Only range can still fail once the digits are checked, as with "9223372036854775808".
    if (ec == std::errc::result_out_of_range) {
        return std::unexpected(base::Error(Quote(text) + " " + kErrOutOfRange));
    }
    return value;
}

}  // namespace

base::Result<std::int64_t> parseCallStatus(const std::vector<bus::Value>& body) {
    if (body.empty()) {
        return std::unexpected(base::Error(kErrMissingStatus));
    }
    const bus::Value& status = body.front();
    if (const std::int32_t* v = status.int32()) {
        return *v;
    }
    if (const std::uint32_t* v = status.uint32()) {
        // Widening keeps large values positive: 4294967295 stays 4294967295.
        return static_cast<std::int64_t>(*v);
    }
    if (const std::string* v = status.string()) {
        return ParseDecimal(*v);
    }
    return std::unexpected(base::Error(kErrUnexpectedStatusType + status.TypeName()));
}

}  // namespace dbus
