/*
 * Gives GoogleTest a readable form of bus::Value in failure messages. PrintTo sits in namespace
 * bus, so argument-dependent lookup finds it. Output starts with the type name and then adds the
 * payload: text kinds in quotes, scalars as numbers or words, a variant's inner value in angle
 * brackets, and children as a bracketed, comma-separated list printed through the same function.
 */
#pragma once

#include <cstddef>
#include <ostream>
#include <string>

#include "bus/value.h"

namespace bus {

// Readable failure messages: `string "x"`, `array (as) [string "a", string "b"]`.
// Defined the same way wherever Values are printed.
inline void PrintTo(const Value& v, std::ostream* os) {
    *os << v.TypeName();
    // Strings, object paths and signatures all print as quoted text. The first of the three
    // accessors that returns non-null supplies it.
    const std::string* text = v.string()        ? v.string()
                              : v.object_path() ? v.object_path()
                                                : v.signature_text();
    if (text) {
        *os << " \"" << *text << '"';
    } else if (v.boolean()) {
        *os << ' ' << (*v.boolean() ? "true" : "false");
    } else if (v.byte()) {
        *os << ' ' << static_cast<int>(*v.byte());
    } else if (v.int16()) {
        *os << ' ' << *v.int16();
    } else if (v.uint16()) {
        *os << ' ' << *v.uint16();
    } else if (v.int32()) {
        *os << ' ' << *v.int32();
    } else if (v.uint32()) {
        *os << ' ' << *v.uint32();
    } else if (v.int64()) {
        *os << ' ' << *v.int64();
    } else if (v.uint64()) {
        *os << ' ' << *v.uint64();
    } else if (v.double_value()) {
        *os << ' ' << *v.double_value();
    } else if (v.fd()) {
        *os << ' ' << v.fd()->Get();
    } else if (v.variant()) {
        *os << " <";
        // The contained value is printed recursively, so nested variants show as nested angle
        // brackets.
        PrintTo(*v.variant(), os);
        *os << '>';
    } else if (v.children()) {
        *os << " [";
        for (std::size_t i = 0; i < v.children()->size(); ++i) {
            *os << (i ? ", " : "");
            // Each child is printed with the same function, so containers of containers nest
            // brackets to any depth.
            PrintTo((*v.children())[i], os);
        }
        *os << ']';
    }
}

}  // namespace bus
