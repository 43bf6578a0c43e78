/*
 * Turns any fuzzer input into well-formed bus values. Lines cuts the text at line feeds, and
 * ReadValue reads one line by its type code, recursing through ReadValues for variants, arrays and
 * structs. ReadSignal and ReadBody drive this from the first value line. A line that does not
 * parse yields nullopt and is skipped, so no input is refused. Nesting stops at kMaxDepth, and
 * every descriptor value shares one /dev/null descriptor.
 */
#include "signal_text.h"

#include <fcntl.h>

#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bus/unix_fd.h"

namespace fuzz {
namespace {

// Deeper than any message can nest, shallow enough for any stack.
constexpr int kMaxDepth = 64;

// rest_ becomes nullopt only once a line without a trailing line feed has been returned: "a\n"
// gives "a", then "", then Done, and "" gives one empty line. Next past the end returns an empty
// view.
class Lines {
  public:
    explicit Lines(std::string_view text) : rest_(text) {}

    bool Done() const { return !rest_; }

    std::string_view Next() {
        if (!rest_) {
            return {};
        }
        const std::size_t end = rest_->find('\n');
        const std::string_view line = rest_->substr(0, end);
        if (end == std::string_view::npos) {
            rest_.reset();
        } else {
            rest_ = rest_->substr(end + 1);
        }
        return line;
    }

  private:
    std::optional<std::string_view> rest_;
};

template <class T>
T Number(std::string_view text) {
    T value{};
    // The from_chars result is ignored. Text with no leading number, a leading '+' or a number out
    // of range leaves 0, and "12ab" gives 12.
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

std::string Unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A backslash as the last character is kept as it is.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        if (c == 'n') {
            out += '\n';
        } else if (c == 'x' && i + 2 < text.size()) {
            unsigned byte = 0;
            std::from_chars(text.data() + i + 1, text.data() + i + 3, byte, 16);
            out += static_cast<char>(byte);
            i += 2;
        } else {
            // Any other escaped character stands for itself, which covers \\.
            out += c;
        }
    }
    return out;
}

std::shared_ptr<const bus::UnixFd> NullDevice() {
    // A function-local static, so the file is opened once and shared by every h value.
    static const auto fd =
        std::make_shared<const bus::UnixFd>(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    return fd;
}

std::optional<bus::Value> ReadValue(Lines& lines, int depth);

std::vector<bus::Value> ReadValues(Lines& lines, std::size_t count, int depth) {
    std::vector<bus::Value> values;
    // count counts values produced, not lines: skipped lines and the lines taken by nested values
    // do not count.
    while (values.size() < count && !lines.Done()) {
        if (std::optional<bus::Value> v = ReadValue(lines, depth)) {
            values.push_back(std::move(*v));
        }
    }
    return values;
}

std::optional<bus::Value> ReadValue(Lines& lines, int depth) {
    const std::string_view line = lines.Next();
    // A line must be a lone type code, or a code, a space and its argument. Both "i" and "i " have
    // an empty argument, read as 0.
    if (line.empty() || (line.size() > 1 && line[1] != ' ')) {
        return std::nullopt;
    }
    const std::string_view arg = line.size() > 2 ? line.substr(2) : std::string_view();
    using bus::Value;
    switch (line[0]) {
        case 'y':
            // The casts wrap: "y 300" gives 44.
            return Value::Byte(static_cast<std::uint8_t>(Number<std::uint64_t>(arg)));
        case 'n':
            return Value::Int16(static_cast<std::int16_t>(Number<std::int64_t>(arg)));
        case 'q':
            return Value::Uint16(static_cast<std::uint16_t>(Number<std::uint64_t>(arg)));
        case 'i':
            return Value::Int32(static_cast<std::int32_t>(Number<std::int64_t>(arg)));
        case 'u':
            return Value::Uint32(static_cast<std::uint32_t>(Number<std::uint64_t>(arg)));
        case 'x':
            return Value::Int64(Number<std::int64_t>(arg));
        case 't':
            return Value::Uint64(Number<std::uint64_t>(arg));
        case 'b':
            return Value::Boolean(Number<std::int64_t>(arg) != 0);
        case 'd':
            return Value::Double(Number<double>(arg));
        case 's':
            return Value::String(Unescape(arg));
        case 'o':
            return Value::ObjectPath(Unescape(arg));
        case 'g':
            return Value::Signature(Unescape(arg));
        case 'h':
            return Value::Fd(NullDevice());
        default:
            break;
    }
    // Only containers reach here, so scalars are read at any depth.
    if (depth >= kMaxDepth) {
        return std::nullopt;
    }
    switch (line[0]) {
        case 'v': {
            std::vector<Value> inner = ReadValues(lines, 1, depth + 1);
            if (inner.empty()) {
                return std::nullopt;
            }
            return Value::Variant(std::move(inner.front()));
        }
        case 'a': {
            std::vector<Value> elements = ReadValues(lines, Number<std::size_t>(arg), depth + 1);
            // A missing or zero N, or a text that ends first, gives an empty array. Otherwise "a
            // 3" over i, s, i keeps the two int32 values.
            if (elements.empty()) {
                return Value::Array("s", {});
            }
            const std::string element = elements.front().signature();
            std::erase_if(elements, [&](const Value& e) { return e.signature() != element; });
            return Value::Array(element, std::move(elements));
        }
        case 'r': {
            std::vector<Value> fields = ReadValues(lines, Number<std::size_t>(arg), depth + 1);
            if (fields.empty()) {
                // A struct with no fields is not built; ReadValues skips it like an unparsable
                // line.
                return std::nullopt;
            }
            return Value::Struct(std::move(fields));
        }
        default:
            return std::nullopt;
    }
}

}  // namespace

bus::Signal ReadSignal(std::string_view text) {
    Lines lines(text);
    bus::Signal signal;
    signal.name = lines.Next();
    signal.path = lines.Next();
    signal.sender = lines.Next();
    // SIZE_MAX reads values until the text runs out.
    signal.body = ReadValues(lines, SIZE_MAX, 0);
    return signal;
}

std::vector<bus::Value> ReadBody(std::string_view text) {
    Lines lines(text);
    return ReadValues(lines, SIZE_MAX, 0);
}

}  // namespace fuzz
