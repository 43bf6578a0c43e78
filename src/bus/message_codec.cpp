/*
 * Converts between sd-bus message bodies and Value trees. ReadBody peeks each next type and hands
 * it to ReadValue, which reads basic types directly and passes containers to ReadContainer; that
 * enters the container and calls ReadBody again, so one loop reads any nesting until sd-bus
 * reports the container's end. AppendValues checks each top-level value with WellFormed, then
 * AppendValue and AppendContainer recurse through the children the same way. Every function
 * returns 0 or a negative errno and stops at the first failure.
 */
#include "bus/message_codec.h"

#include <cerrno>
#include <string>

namespace bus {
namespace {

// Reads one basic value as Raw, sd-bus's representation of it, and makes the Value.
template <class Raw, class Make>
int ReadBasic(sd_bus_message* m, char type, Make make, Value& out) {
    // Zero-initialised, and out is assigned only on a successful read, so a failed read leaves out
    // as it was.
    Raw raw{};
    const int r = sd_bus_message_read_basic(m, type, &raw);
    if (r >= 0) {
        out = make(raw);
    }
    return r;
}

// contents is the inner signature sd-bus reported at the peek, such as "s" for an array of
// strings, so an "as" array comes back as Array("s", ...) with signature "as" again.
int ReadContainer(sd_bus_message* m, char type, const char* contents, Value& out) {
    int r = sd_bus_message_enter_container(m, type, contents);
    if (r < 0) {
        return r;
    }
    std::vector<Value> children;
    // Reads children until the peek returns 0 at the container's end; a nested container recurses
    // through here.
    r = ReadBody(m, children);
    if (r < 0) {
        return r;
    }
    r = sd_bus_message_exit_container(m);
    if (r < 0) {
        return r;
    }
    switch (type) {
        case 'a':
            out = Value::Array(contents, std::move(children));
            return 0;
        case 'r':
            out = Value::Struct(std::move(children));
            return 0;
        case 'v':
            // A variant must hold exactly one value and a dict entry exactly two; any other count,
            // or an unknown container type, is reported as a malformed message.
            if (children.size() != 1) {
                return -EBADMSG;
            }
            out = Value::Variant(std::move(children[0]));
            return 0;
        case 'e':
            if (children.size() != 2) {
                return -EBADMSG;
            }
            out = Value::DictEntry(std::move(children[0]), std::move(children[1]));
            return 0;
        default:
            return -EBADMSG;
    }
}

int ReadValue(sd_bus_message* m, char type, const char* contents, Value& out) {
    int r = 0;
    switch (type) {
        case 'y':
            r = ReadBasic<std::uint8_t>(m, type, Value::Byte, out);
            break;
        case 'b':  // sd-bus reads BOOLEAN as int
            r = ReadBasic<int>(
                m, type, [](int v) { return Value::Boolean(v != 0); }, out);
            break;
        case 'n':
            r = ReadBasic<std::int16_t>(m, type, Value::Int16, out);
            break;
        case 'q':
            r = ReadBasic<std::uint16_t>(m, type, Value::Uint16, out);
            break;
        case 'i':
            r = ReadBasic<std::int32_t>(m, type, Value::Int32, out);
            break;
        case 'u':
            r = ReadBasic<std::uint32_t>(m, type, Value::Uint32, out);
            break;
        case 'x':
            r = ReadBasic<std::int64_t>(m, type, Value::Int64, out);
            break;
        case 't':
            r = ReadBasic<std::uint64_t>(m, type, Value::Uint64, out);
            break;
        case 'd':
            r = ReadBasic<double>(m, type, Value::Double, out);
            break;
        case 's':
            r = ReadBasic<const char*>(
                m, type, [](const char* v) { return Value::String(v); }, out);
            break;
        case 'o':
            r = ReadBasic<const char*>(
                m, type, [](const char* v) { return Value::ObjectPath(v); }, out);
            break;
        case 'g':
            r = ReadBasic<const char*>(
                m, type, [](const char* v) { return Value::Signature(v); }, out);
            break;
        case 'h': {
            // Read separately because the duplicate can fail, and then fcntl's errno is returned
            // negated like the sd-bus errors.
            int fd = -1;
            r = sd_bus_message_read_basic(m, type, &fd);
            if (r >= 0) {
                // The message's descriptor closes with the message.
                UnixFd own = UnixFd::Duplicate(fd);
                if (!own.Valid()) {
                    return -errno;
                }
                out = Value::Fd(std::make_shared<const UnixFd>(std::move(own)));
            }
            break;
        }
        case 'a':
        case 'r':
        case 'v':
        case 'e':
            return ReadContainer(m, type, contents, out);
        default:
            return -EBADMSG;
    }
    // Positive sd-bus results are folded into 0, so every caller sees only 0 or a negative errno.
    return r < 0 ? r : 0;
}

// Declared ahead because AppendValue and AppendContainer call each other for nested values.
int AppendValue(sd_bus_message* m, const Value& v);

// The children are appended in order between open and close; the first failure returns at once,
// without closing the container.
int AppendContainer(sd_bus_message* m, char type, const std::string& contents,
                    const std::vector<Value>& children) {
    int r = sd_bus_message_open_container(m, type, contents.c_str());
    if (r < 0) {
        return r;
    }
    for (const Value& child : children) {
        r = AppendValue(m, child);
        if (r < 0) {
            return r;
        }
    }
    return sd_bus_message_close_container(m);
}

int AppendValue(sd_bus_message* m, const Value& v) {
    const std::string& sig = v.signature();
    // The type comes from the signature's first character, so struct and dict entry signatures
    // arrive here as 'r' and 'e'.
    switch (v.type()) {
        case 'y':
            return sd_bus_message_append_basic(m, 'y', v.byte());
        case 'b': {
            // sd-bus takes BOOLEAN as an int, so the value is turned into 0 or 1 first.
            const int b = *v.boolean() ? 1 : 0;
            return sd_bus_message_append_basic(m, 'b', &b);
        }
        case 'n':
            return sd_bus_message_append_basic(m, 'n', v.int16());
        case 'q':
            return sd_bus_message_append_basic(m, 'q', v.uint16());
        case 'i':
            return sd_bus_message_append_basic(m, 'i', v.int32());
        case 'u':
            return sd_bus_message_append_basic(m, 'u', v.uint32());
        case 'x':
            return sd_bus_message_append_basic(m, 'x', v.int64());
        case 't':
            return sd_bus_message_append_basic(m, 't', v.uint64());
        case 'd':
            return sd_bus_message_append_basic(m, 'd', v.double_value());
        case 's':
            // For the string-like types sd-bus takes the character pointer itself rather than a
            // pointer to it.
            return sd_bus_message_append_basic(m, 's', v.string()->c_str());
        case 'o':
            return sd_bus_message_append_basic(m, 'o', v.object_path()->c_str());
        case 'g':
            return sd_bus_message_append_basic(m, 'g', v.signature_text()->c_str());
        case 'h': {
            // On the path through AppendValues, WellFormed has already required a descriptor for
            // every 'h' value.
            const int fd = v.fd() ? v.fd()->Get() : -1;
            return sd_bus_message_append_basic(m, 'h', &fd);  // sd-bus sends a duplicate
        }
        case 'v':
            // The contents signature is the inner value's own, such as "s" for a variant holding a
            // string, and the single child is that inner value.
            return AppendContainer(m, 'v', v.variant()->signature(), {*v.variant()});
        case 'a':
            // Drops the leading 'a': "a{sv}" gives the contents "{sv}".
            return AppendContainer(m, 'a', sig.substr(1), *v.children());
        case 'r':
        case 'e':
            // Drops the enclosing brackets: "(is)" gives "is" and "{sv}" gives "sv".
            return AppendContainer(m, v.type(), sig.substr(1, sig.size() - 2), *v.children());
        default:
            return -EINVAL;
    }
}

}  // namespace

// Values read before a failure stay in out; 0 means the peek found no further value.
int ReadBody(sd_bus_message* m, std::vector<Value>& out) {
    for (;;) {
        char type = 0;
        const char* contents = nullptr;
        int r = sd_bus_message_peek_type(m, &type, &contents);
        if (r <= 0) {
            return r;  // 0: the end of the body or of the container
        }
        Value v;
        r = ReadValue(m, type, contents, v);
        if (r < 0) {
            return r;
        }
        out.push_back(std::move(v));
    }
}

// Values appended before a failing one stay in the message; StartCall discards the whole message
// on any negative result.
int AppendValues(sd_bus_message* m, const std::vector<Value>& values) {
    for (const Value& v : values) {
        // sd-bus lets some malformed values through (an empty struct), and the
        // bus daemon answers those by dropping the whole connection.
        if (!v.WellFormed()) {
            return -EINVAL;
        }
        const int r = AppendValue(m, v);
        if (r < 0) {
            return r;
        }
    }
    return 0;
}

}  // namespace bus
