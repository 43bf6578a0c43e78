/*
 * Models a D-Bus value as a signature string plus data holding a basic value, a shared descriptor
 * or a vector of children. The container factories derive the signature from their children, and
 * type() reads it back from its first character. The descriptor, variant and children accessors
 * return null when the type doesn't match. WellFormed rechecks a whole tree against the signature
 * rules before it is sent.
 */
#include "bus/value.h"

#include <algorithm>
#include <string_view>

namespace bus {

// The variant's signature is just "v"; the inner value keeps its own signature, which becomes the
// container contents when appended.
Value Value::Variant(Value inner) {
    return Value("v", std::vector<Value>{std::move(inner)});
}

// The elements are not checked against element_signature here; WellFormed does that. Array("s",
// {}) is an empty "as".
Value Value::Array(const std::string& element_signature, std::vector<Value> elements) {
    return Value("a" + element_signature, std::move(elements));
}

// A struct of an int32 and a string gets "(is)"; no fields give "()", which WellFormed rejects.
Value Value::Struct(std::vector<Value> fields) {
    std::string signature = "(";
    for (const Value& f : fields) {
        signature += f.signature();
    }
    signature += ')';
    return Value(std::move(signature), std::move(fields));
}

Value Value::DictEntry(Value key, Value value) {
    std::string signature = "{" + key.signature() + value.signature() + "}";
    return Value(std::move(signature), std::vector<Value>{std::move(key), std::move(value)});
}

// An empty signature yields 0, which WellFormed rejects and TypeName calls "nothing".
char Value::type() const {
    if (signature_.empty()) {
        return 0;
    }
    switch (signature_[0]) {
        case '(':
            return 'r';
        case '{':
            return 'e';
        default:
            return signature_[0];
    }
}

const UnixFd* Value::fd() const {
    const auto* fd = std::get_if<std::shared_ptr<const UnixFd>>(&data_);
    return fd ? fd->get() : nullptr;
}

// Variant always stores exactly one child, so front() has an element for values it made.
const Value* Value::variant() const {
    return type() == 'v' ? &std::get<std::vector<Value>>(data_).front() : nullptr;
}

const std::vector<Value>* Value::children() const {
    const char t = type();
    if (t != 'a' && t != 'r' && t != 'e') {
        return nullptr;
    }
    return &std::get<std::vector<Value>>(data_);
}

bool Value::WellFormed() const {
    // Null for basic values; all_well_formed is called only in the container cases, where children
    // exist.
    const auto* children = std::get_if<std::vector<Value>>(&data_);
    auto all_well_formed = [&] {
        return std::all_of(children->begin(), children->end(),
                           [](const Value& c) { return c.WellFormed(); });
    };
    switch (type()) {
        case 0:
            return false;
        case 'h':
            return fd() != nullptr;
        case 'v':
            return variant()->WellFormed();
        case 'a': {
            // An array is well formed when every child has the element signature, such as Int32
            // children under "ai"; an empty array passes.
            const std::string element = signature_.substr(1);
            return !element.empty() &&
                   std::all_of(children->begin(), children->end(),
                               [&](const Value& c) { return c.signature() == element; }) &&
                   all_well_formed();
        }
        case 'r': {
            std::string fields;
            for (const Value& c : *children) {
                fields += c.signature();
            }
            // The struct signature must equal its fields' signatures joined in brackets, and it
            // must have at least one field.
            return !children->empty() && signature_ == "(" + fields + ")" && all_well_formed();
        }
        case 'e': {
            constexpr std::string_view kBasic = "ybnqiuxtdsogh";
            // A dict entry needs exactly two children, and its key must be a single basic type.
            return children->size() == 2 && (*children)[0].signature().size() == 1 &&
                   kBasic.find((*children)[0].signature()[0]) != std::string_view::npos &&
                   all_well_formed();
        }
        default:
            return true;  // a basic value: its factory made it so
    }
}

std::string Value::TypeName() const {
    switch (type()) {
        case 0:
            return "nothing";
        case 'y':
            return "byte";
        case 'b':
            return "boolean";
        case 'n':
            return "int16";
        case 'q':
            return "uint16";
        case 'i':
            return "int32";
        case 'u':
            return "uint32";
        case 'x':
            return "int64";
        case 't':
            return "uint64";
        case 'd':
            return "double";
        case 's':
            return "string";
        case 'o':
            return "object path";
        case 'g':
            return "signature";
        case 'h':
            return "unix fd";
        case 'v':
            return "variant";
        case 'a':
            // Containers show their signature, such as "array (as)".
            return "array (" + signature_ + ")";
        case 'r':
            return "struct (" + signature_ + ")";
        case 'e':
            return "dict entry (" + signature_ + ")";
        default:
            return "unknown (" + signature_ + ")";
    }
}

bool operator==(const Value& a, const Value& b) {
    // Descriptor values compare equal only when they share the same UnixFd object, since the
    // shared pointers are compared.
    return a.signature_ == b.signature_ && a.data_ == b.data_;
}

}  // namespace bus
