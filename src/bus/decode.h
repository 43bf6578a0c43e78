#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "bus/unix_fd.h"
#include "bus/value.h"

namespace bus {

// Decoding targets for the shapes the daemon reads from replies.
struct ObjectPath {
    std::string value;
};
struct Variant {
    Value value;  // what the variant holds
};
// a{oa{sa{sv}}}: object path -> interface -> property -> value (unwrapped from its variant)
using ManagedObjects = std::map<std::string, std::map<std::string, std::map<std::string, Value>>>;

// One value into one target; an error names what was found and what was wanted.
base::MaybeError DecodeValue(const Value& v, std::string& out);    // s
base::MaybeError DecodeValue(const Value& v, ObjectPath& out);     // o
base::MaybeError DecodeValue(const Value& v, Variant& out);        // v
base::MaybeError DecodeValue(const Value& v, bool& out);           // b
base::MaybeError DecodeValue(const Value& v, std::int32_t& out);   // i
base::MaybeError DecodeValue(const Value& v, std::uint32_t& out);  // u
base::MaybeError DecodeValue(const Value& v, UnixFd& out);  // h, as a close-on-exec duplicate
base::MaybeError DecodeValue(const Value& v, ManagedObjects& out);  // a{oa{sa{sv}}}
base::MaybeError DecodeValue(const Value& v, Value& out);           // anything, as it is

base::Error DecodeCountError(std::size_t got, std::size_t want);

// Decodes a body into the targets: the number of values must match, and each
// value must convert to its target. On error the targets may be partly written.
template <class... Targets>
base::MaybeError Decode(const std::vector<Value>& body, Targets&... targets) {
    if (body.size() != sizeof...(Targets)) {
        return DecodeCountError(body.size(), sizeof...(Targets));
    }
    if constexpr (sizeof...(Targets) > 0) {
        base::MaybeError err;
        std::size_t i = 0;
        // Stops at the first failing value.
        const bool decoded = ((err = DecodeValue(body[i++], targets), !err) && ...);
        if (!decoded) {
            return base::Wrap("decode value " + std::to_string(i), *err);
        }
    }
    return std::nullopt;
}

}  // namespace bus
