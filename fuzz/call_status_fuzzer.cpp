// The call-status handler's reading of a statusChanged body: parseCallStatus
// against a model of what it must accept, on bodies written as in signal_text.h.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "dbus/call_status.h"
#include "dbus/constants.h"
#include "signal_text.h"

namespace {

using fuzz::Check;

// What a status text must give: a value, or which of the two refusals.
struct Expected {
    // kValue carries value; kNotDecimal and kOutOfRange pick the reason, dbus::kErrNotDecimal or
    // dbus::kErrOutOfRange, that the refusal text must end with.
    enum Kind { kValue, kNotDecimal, kOutOfRange } kind;
    std::int64_t value = 0;
};

// An optional sign and one or more digits, in the signed 64-bit range.
Expected Model(std::string_view text) {
    // The magnitude is built in unsigned __int128 so that 2^63, the magnitude of INT64_MIN, fits.
    // "-9223372036854775808" gives kLimit and passes, while "9223372036854775808" gives kLimit,
    // exceeds kLimit - 1 and is out of range. A lone sign leaves nothing and is not decimal.
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return {Expected::kNotDecimal};
    }
    constexpr unsigned __int128 kLimit = static_cast<unsigned __int128>(INT64_MAX) + 1;
    unsigned __int128 magnitude = 0;
    bool too_big = false;
    // Every character is still checked after overflow, so "99999999999999999999x" is not decimal
    // rather than out of range.
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return {Expected::kNotDecimal};
        }
        magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
        if (magnitude > kLimit) {
            too_big = true;
            // Pinned here, magnitude * 10 + 9 stays far below 2^128 however many digits follow.
            magnitude = kLimit + 1;  // keeps to the cap, whatever follows
        }
    }
    if (too_big || magnitude > (negative ? kLimit : kLimit - 1)) {
        return {Expected::kOutOfRange};
    }
    // The negation is done in __int128 because negating 2^63 in int64 would overflow; the cast
    // then yields INT64_MIN.
    const auto value = negative ? static_cast<std::int64_t>(-static_cast<__int128>(magnitude))
                                : static_cast<std::int64_t>(magnitude);
    return {Expected::kValue, value};
}

// The text a refusal quotes, read back from its escapes; false if the quote
// is not closed or uses an escape that was not made by the quoting.
bool Unquote(std::string_view quoted, std::string& out) {
    // The opening quote must be the first character; out is appended to, not cleared.
    if (quoted.empty() || quoted.front() != '"') {
        return false;
    }
    for (std::size_t i = 1; i < quoted.size(); ++i) {
        const char c = quoted[i];
        if (c == '"') {
            // A closing quote ends the text only if it is the last character, so anything after it
            // refuses the whole quote.
            return i + 1 == quoted.size();
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        if (i + 1 >= quoted.size()) {
            return false;
        }
        const char next = quoted[++i];
        if (next == '"' || next == '\\') {
            out += next;
        } else if (next == 'x' && i + 2 < quoted.size()) {
            unsigned byte = 0;
            const char* digits = quoted.data() + i + 1;
            if (std::from_chars(digits, digits + 2, byte, 16).ptr != digits + 2) {
                return false;
            }
            out += static_cast<char>(byte);
            i += 2;
        } else {
            return false;
        }
    }
    // Running off the end means the quote was never closed.
    return false;
}

// The error text must be the quoted status text, then one space, then the reason. Whatever comes
// before that suffix must unquote to exactly the text sent.
void CheckRefusal(const base::Error& err, const std::string& text, const char* reason) {
    const std::string& got = err.Text();
    const std::string suffix = std::string(" ") + reason;
    Check(got.ends_with(suffix), "a refusal names its reason");
    // Whatever a peer sent stays on one log line.
    for (const char c : got) {
        const auto byte = static_cast<unsigned char>(c);
        Check(byte >= 0x20 && byte != 0x7f, "a refusal holds no control byte");
    }
    std::string unquoted;
    // Check aborts on failure, so this subtraction runs only once the suffix is known to be
    // present.
    Check(Unquote(std::string_view(got).substr(0, got.size() - suffix.size()), unquoted),
          "a refusal quotes the text whole");
    Check(unquoted == text, "the quote gives back the text sent");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<bus::Value> body =
        fuzz::ReadBody(std::string_view(reinterpret_cast<const char*>(data), size));
    const base::Result<std::int64_t> got = dbus::parseCallStatus(body);

    // An empty body has no first value to compare against, so it is checked alone.
    if (body.empty()) {
        Check(!got && got.error().Text() == dbus::kErrMissingStatus, "an empty body is refused");
        return 0;
    }
    // Only the first value counts.
    const base::Result<std::int64_t> first = dbus::parseCallStatus({body.front()});
    Check(got.has_value() == first.has_value(), "values after the first change nothing");
    // The earlier Check aborted if only one side had a value, so here either both hold values or
    // both hold errors.
    Check(got ? *got == *first : got.error().Text() == first.error().Text(),
          "values after the first change nothing");

    const bus::Value& status = body.front();
    // Both 32-bit types fit in int64 exactly, so the result must equal the value unchanged.
    if (const std::int32_t* v = status.int32()) {
        Check(got && *got == *v, "an int32 is taken as it is");
    } else if (const std::uint32_t* v = status.uint32()) {
        Check(got && *got == static_cast<std::int64_t>(*v), "a uint32 is taken as it is");
    } else if (const std::string* text = status.string()) {
        const Expected want = Model(*text);
        switch (want.kind) {
            case Expected::kValue: {
                Check(got && *got == want.value, "a decimal text gives its value");
                // Reparsing std::to_string of the result also checks the canonical text: "+007"
                // gives 7, and "7" must then give 7 again.
                const base::Result<std::int64_t> again =
                    dbus::parseCallStatus({bus::Value::String(std::to_string(*got))});
                Check(again && *again == *got, "the value's own text gives it back");
                break;
            }
            case Expected::kNotDecimal:
                Check(!got, "a text that is not decimal is refused");
                CheckRefusal(got.error(), *text, dbus::kErrNotDecimal);
                break;
            case Expected::kOutOfRange:
                Check(!got, "a text out of range is refused");
                CheckRefusal(got.error(), *text, dbus::kErrOutOfRange);
                break;
        }
    } else {
        // The error text is kErrUnexpectedStatusType with the value's type name appended.
        Check(!got && got.error().Text() == dbus::kErrUnexpectedStatusType + status.TypeName(),
              "any other type is refused by its name");
    }
    return 0;
}
