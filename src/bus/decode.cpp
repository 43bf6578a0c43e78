/*
 * Converts bus values into C++ targets, with one overload per target type. Each overload asks the
 * value for the alternative it wants through an accessor that returns null on a mismatch. A
 * mismatch becomes an error naming the type found and the type wanted. Managed-object dictionaries
 * are walked without further checks after a single up-front check of signature and form. File
 * descriptors are duplicated into the target.
 */
#include "bus/decode.h"

namespace bus {
namespace {

base::Error Mismatch(const Value& v, const char* want) {
    return base::Error("got " + v.TypeName() + ", want " + want);
}

template <class T>
base::MaybeError DecodeBasic(const T* got, const Value& v, T& out, const char* want) {
    if (!got) {
        return Mismatch(v, want);
    }
    out = *got;
    return std::nullopt;
}

}  // namespace

base::MaybeError DecodeValue(const Value& v, std::string& out) {
    return DecodeBasic(v.string(), v, out, "string");
}

base::MaybeError DecodeValue(const Value& v, ObjectPath& out) {
    return DecodeBasic(v.object_path(), v, out.value, "object path");
}

base::MaybeError DecodeValue(const Value& v, Variant& out) {
    const Value* inner = v.variant();
    if (!inner) {
        return Mismatch(v, "variant");
    }
    out.value = *inner;
    return std::nullopt;
}

base::MaybeError DecodeValue(const Value& v, bool& out) {
    return DecodeBasic(v.boolean(), v, out, "boolean");
}

base::MaybeError DecodeValue(const Value& v, std::int32_t& out) {
    return DecodeBasic(v.int32(), v, out, "int32");
}

base::MaybeError DecodeValue(const Value& v, std::uint32_t& out) {
    return DecodeBasic(v.uint32(), v, out, "uint32");
}

base::MaybeError DecodeValue(const Value& v, UnixFd& out) {
    const UnixFd* fd = v.fd();
    if (!fd) {
        return Mismatch(v, "unix fd");
    }
    // The target gets its own duplicate rather than the value's descriptor. If duplication fails,
    // the target is left invalid and an error is returned.
    out = UnixFd::Duplicate(fd->Get());
    if (!out.Valid()) {
        return base::Error("duplicate received unix fd");
    }
    return std::nullopt;
}

base::MaybeError DecodeValue(const Value& v, ManagedObjects& out) {
    if (v.signature() != "a{oa{sa{sv}}}") {
        return Mismatch(v, "array (a{oa{sa{sv}}})");
    }
    if (!v.WellFormed()) {
        return base::Error("malformed " + v.TypeName());
    }
    // Well formed, so every level is what the signature says: arrays of dict
    // entries of (path, interfaces), (name, properties), (name, variant).
    ManagedObjects objects;
    for (const Value& object : *v.children()) {
        const std::vector<Value>& path_and_interfaces = *object.children();
        // operator[] merges repeated object paths or interface names into one entry; a repeated
        // property name overwrites the earlier value.
        auto& interfaces = objects[*path_and_interfaces[0].object_path()];
        for (const Value& interface : *path_and_interfaces[1].children()) {
            const std::vector<Value>& name_and_props = *interface.children();
            auto& props = interfaces[*name_and_props[0].string()];
            for (const Value& prop : *name_and_props[1].children()) {
                const std::vector<Value>& name_and_value = *prop.children();
                props[*name_and_value[0].string()] = *name_and_value[1].variant();
            }
        }
    }
    out = std::move(objects);
    return std::nullopt;
}

// Copies the value whatever its type, so this overload never fails.
base::MaybeError DecodeValue(const Value& v, Value& out) {
    out = v;
    return std::nullopt;
}

base::Error DecodeCountError(std::size_t got, std::size_t want) {
    return base::Error("decode: got " + std::to_string(got) + " values, want " +
                       std::to_string(want));
}

}  // namespace bus
