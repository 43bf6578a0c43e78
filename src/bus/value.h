#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "bus/unix_fd.h"

namespace bus {

// One D-Bus value with its type. The signature tells the types apart where the
// C++ representation is shared: STRING (s), OBJECT_PATH (o) and SIGNATURE (g)
// all hold text; arrays, structs, dict entries and variants hold children
// (a variant exactly one, with its own signature).
class Value {
  public:
    // An empty value: no D-Bus type. Only a placeholder to decode into.
    Value() = default;

    static Value Byte(std::uint8_t v) { return Value("y", v); }
    static Value Boolean(bool v) { return Value("b", v); }
    static Value Int16(std::int16_t v) { return Value("n", v); }
    static Value Uint16(std::uint16_t v) { return Value("q", v); }
    static Value Int32(std::int32_t v) { return Value("i", v); }
    static Value Uint32(std::uint32_t v) { return Value("u", v); }
    static Value Int64(std::int64_t v) { return Value("x", v); }
    static Value Uint64(std::uint64_t v) { return Value("t", v); }
    static Value Double(double v) { return Value("d", v); }
    static Value String(std::string v) { return Value("s", std::move(v)); }
    static Value ObjectPath(std::string v) { return Value("o", std::move(v)); }
    static Value Signature(std::string v) { return Value("g", std::move(v)); }
    // Shares the descriptor; sending duplicates it, so the caller keeps its own.
    static Value Fd(std::shared_ptr<const UnixFd> fd) { return Value("h", std::move(fd)); }
    static Value Variant(Value inner);
    // element_signature names the element type, so that an empty array is typed too.
    static Value Array(const std::string& element_signature, std::vector<Value> elements);
    static Value Struct(std::vector<Value> fields);
    static Value DictEntry(Value key, Value value);

    const std::string& signature() const { return signature_; }
    // The D-Bus type code: 'y', 'b', ..., 'a', 'v', 'r' (struct), 'e' (dict entry); 0 if empty.
    char type() const;

    // Typed access: null (or empty) when the value is of another type.
    const std::string* string() const { return Text('s'); }
    const std::string* object_path() const { return Text('o'); }
    const std::string* signature_text() const { return Text('g'); }
    const bool* boolean() const { return std::get_if<bool>(&data_); }
    const std::uint8_t* byte() const { return std::get_if<std::uint8_t>(&data_); }
    const std::int16_t* int16() const { return std::get_if<std::int16_t>(&data_); }
    const std::uint16_t* uint16() const { return std::get_if<std::uint16_t>(&data_); }
    const std::int32_t* int32() const { return std::get_if<std::int32_t>(&data_); }
    const std::uint32_t* uint32() const { return std::get_if<std::uint32_t>(&data_); }
    const std::int64_t* int64() const { return std::get_if<std::int64_t>(&data_); }
    const std::uint64_t* uint64() const { return std::get_if<std::uint64_t>(&data_); }
    const double* double_value() const { return std::get_if<double>(&data_); }
    const UnixFd* fd() const;
    // The value inside a variant.
    const Value* variant() const;
    // The elements of an array, the fields of a struct, key and value of a dict entry.
    const std::vector<Value>* children() const;

    // True if the children keep what the signature promises, all the way
    // down: what the bus layer reads is always so, a value built by hand may
    // not be (an empty struct, an array element of another type, ...).
    bool WellFormed() const;

    // A readable name of the type, for error texts: "string", "object path",
    // "int32", "variant", "array (a{sv})", "struct ((si))".
    std::string TypeName() const;

    friend bool operator==(const Value& a, const Value& b);

  private:
    using Data = std::variant<std::monostate, bool, std::uint8_t, std::int16_t, std::uint16_t,
                              std::int32_t, std::uint32_t, std::int64_t, std::uint64_t, double,
                              std::string, std::shared_ptr<const UnixFd>, std::vector<Value>>;

    template <class T>
    Value(std::string signature, T data)
        : signature_(std::move(signature)), data_(std::move(data)) {}

    const std::string* Text(char code) const {
        return type() == code ? std::get_if<std::string>(&data_) : nullptr;
    }

    std::string signature_;
    Data data_;
};

}  // namespace bus
