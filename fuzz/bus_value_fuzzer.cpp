// The bus layer's conversion of message bodies: the input is a small program
// that builds a signal with sd-bus, value by value. The body read back must
// hold exactly what was appended, in well-formed Values whose accessors,
// TypeName and Decode agree with their type, and must survive being appended
// and read again.
//
// The program, read front to back (every byte past the end reads as 0):
//   a type: a basic code (y b n q i u x t d s o g h), 'v', 'a' then the
//     element type ('a{' then a key byte and the value type for a dict),
//     '(' then field types up to ')', 'K' then a byte choosing a shape the
//     daemon reads; any other byte is a basic code (modulo 13)
//   then its value: numbers as little-endian bytes of their width; texts as
//     a length byte and that many bytes, or a byte of 0xf0 and up for a huge
//     text of one repeated byte; a descriptor as a byte choosing one of two
//     files; an array as a count byte (modulo 8) and the elements; a variant
//     as its content's type and value
// Top-level values follow one another until the input ends.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bus/decode.h"
#include "bus/message_codec.h"
#include "bus/value.h"
#include "check.h"

namespace {

using bus::Value;
using fuzz::Check;

constexpr std::string_view kBasic = "ybnqiuxtdsogh";
// Deeper than sd-bus takes, so that its refusal is tried too.
constexpr int kMaxTypeDepth = 40;
// Caps on the work of one input, so that nested counts can't multiply it.
constexpr int kMaxAppends = 4096;
constexpr std::size_t kMaxTextBytes = 4 << 20;
constexpr int kMaxFds = 16;
// Shapes that random bytes rarely make.
constexpr const char* kShapes[] = {"a{oa{sa{sv}}}", "a{sv}",     "sa{sv}as", "oa{sa{sv}}",
                                   "a(sv)",         "a{sa{sv}}", "(iu)",     "a{ua{sv}}"};

class Program {
  public:
    explicit Program(std::string_view bytes) : bytes_(bytes) {}

    bool Done() const { return pos_ >= bytes_.size(); }
    std::uint8_t Peek() const { return Done() ? 0 : static_cast<std::uint8_t>(bytes_[pos_]); }
    std::uint8_t Byte() {
        const std::uint8_t b = Peek();
        ++pos_;
        return b;
    }
    template <class T>
    T Number() {
        unsigned char raw[sizeof(T)] = {};
        for (unsigned char& b : raw) {
            b = Byte();
        }
        T value;
        std::memcpy(&value, raw, sizeof value);
        return value;
    }
    std::string Text() {
        const std::uint8_t length = Byte();
        if (length >= 0xf0) {
            const std::size_t huge = static_cast<std::size_t>(length - 0xef) << 12;
            return std::string(huge, static_cast<char>(Byte()));
        }
        std::string text;
        for (std::uint8_t i = 0; i < length && !Done(); ++i) {
            text += static_cast<char>(Byte());
        }
        return text;
    }

  private:
    std::string_view bytes_;
    std::size_t pos_ = 0;
};

struct Type {
    char code;  // as in Value::type(): 'r' a struct, 'e' a dict entry
    std::vector<Type> children;

    std::string Signature() const {
        std::string inner;
        for (const Type& c : children) {
            inner += c.Signature();
        }
        switch (code) {
            case 'a':
                return "a" + inner;
            case 'r':
                return "(" + inner + ")";
            case 'e':
                return "{" + inner + "}";
            default:
                return std::string(1, code);
        }
    }
};

char BasicCode(std::uint8_t b) {
    return kBasic.find(static_cast<char>(b)) != std::string_view::npos ? static_cast<char>(b)
                                                                       : kBasic[b % kBasic.size()];
}

Type ReadType(Program& p, int depth) {
    const std::uint8_t b = p.Byte();
    if (depth >= kMaxTypeDepth) {
        return {BasicCode(b), {}};
    }
    switch (b) {
        case 'v':
            return {'v', {}};
        case 'a':
            if (p.Peek() == '{') {
                p.Byte();
                Type key{BasicCode(p.Byte()), {}};
                Type value = ReadType(p, depth + 1);
                if (p.Peek() == '}') {
                    p.Byte();
                }
                return {'a', {Type{'e', {std::move(key), std::move(value)}}}};
            }
            return {'a', {ReadType(p, depth + 1)}};
        case '(': {
            Type s{'r', {}};
            while (!p.Done() && s.children.size() < 8) {
                if (p.Peek() == ')') {
                    p.Byte();
                    break;
                }
                s.children.push_back(ReadType(p, depth + 1));
            }
            return s;
        }
        case 'K': {
            Program shape(kShapes[p.Byte() % std::size(kShapes)]);
            return ReadType(shape, depth);
        }
        default:
            return {BasicCode(b), {}};
    }
}

// A basic value as appended, to be found again in what is read.
struct Leaf {
    char code;
    std::uint64_t bits;  // numbers, booleans and doubles
    std::string text;    // s, o, g
    dev_t dev;           // h: the file, as fstat names it
    ino_t ino;

    static Leaf Number(char code, std::uint64_t bits) { return {code, bits, {}, 0, 0}; }
    static Leaf Text(char code, std::string text) { return {code, 0, std::move(text), 0, 0}; }
    static Leaf File(int fd) {
        struct stat st {};
        Check(::fstat(fd, &st) == 0, "a descriptor is open");
        return {'h', 0, {}, st.st_dev, st.st_ino};
    }

    bool operator==(const Leaf&) const = default;
};

// The message's bus: sd-bus makes messages only on a started bus, which a
// socket pair with nobody behind gives without any daemon.
sd_bus* Bus() {
    static sd_bus* const bus = [] {
        int pair[2];
        sd_bus* b = nullptr;
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0 || sd_bus_new(&b) < 0 ||
            sd_bus_set_fd(b, pair[0], pair[0]) < 0 || sd_bus_start(b) < 0) {
            std::fprintf(stderr, "cannot set up an sd-bus to make messages on\n");
            std::abort();
        }
        return b;
    }();
    return bus;
}

// Two files to send, told apart by what fstat says.
int File(std::uint8_t choice) {
    static const int null_device = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    static const int pipe_end = [] {
        int ends[2];
        return ::pipe2(ends, O_CLOEXEC) == 0 ? ends[0] : -1;
    }();
    return choice % 2 ? pipe_end : null_device;
}

// D-Bus caps one signature's nesting at 32 arrays and 32 structs (dict
// entries among them) and has no empty struct. sd-bus appends and seals such
// a signature unchecked, but won't read it back.
bool WithinLimits(const Type& t, int arrays = 0, int structs = 0) {
    switch (t.code) {
        case 'a':
            ++arrays;
            break;
        case 'r':
            if (t.children.empty()) {
                return false;
            }
            ++structs;
            break;
        case 'e':
            ++structs;
            break;
        default:
            break;
    }
    return arrays <= 32 && structs <= 32 &&
           std::all_of(t.children.begin(), t.children.end(),
                       [&](const Type& c) { return WithinLimits(c, arrays, structs); });
}

class Builder {
  public:
    Builder(sd_bus_message* m, Program& p) : m_(m), p_(p) {}

    const std::vector<Leaf>& leaves() const { return leaves_; }
    // False once a signature beyond the limits was appended.
    bool within_limits() const { return within_limits_; }

    // Appends a top-level value of type t, its content read from the program.
    // Returns 0, or a negative errno from sd-bus or for a cap reached.
    int Append(const Type& t) {
        within_limits_ = within_limits_ && WithinLimits(t);
        return Fill(t);
    }

  private:
    int Fill(const Type& t) {
        if (++appends_ > kMaxAppends) {
            return -E2BIG;
        }
        switch (t.code) {
            case 'y':
                return Basic('y', p_.Number<std::uint8_t>());
            case 'b': {
                const int raw = p_.Number<std::int32_t>();
                const int r = sd_bus_message_append_basic(m_, 'b', &raw);
                leaves_.push_back(Leaf::Number('b', raw != 0 ? 1u : 0u));
                return r;
            }
            case 'n':
                return Basic('n', p_.Number<std::int16_t>());
            case 'q':
                return Basic('q', p_.Number<std::uint16_t>());
            case 'i':
                return Basic('i', p_.Number<std::int32_t>());
            case 'u':
                return Basic('u', p_.Number<std::uint32_t>());
            case 'x':
                return Basic('x', p_.Number<std::int64_t>());
            case 't':
                return Basic('t', p_.Number<std::uint64_t>());
            case 'd': {
                const double v = p_.Number<double>();
                const int r = sd_bus_message_append_basic(m_, 'd', &v);
                leaves_.push_back(Leaf::Number('d', std::bit_cast<std::uint64_t>(v)));
                return r;
            }
            case 's':
            case 'o':
            case 'g': {
                const std::string text = p_.Text();
                text_bytes_ += text.size();
                if (text_bytes_ > kMaxTextBytes) {
                    return -E2BIG;
                }
                const int r = sd_bus_message_append_basic(m_, t.code, text.c_str());
                leaves_.push_back(Leaf::Text(t.code, text.c_str()));  // a C string ends at its NUL
                return r;
            }
            case 'h': {
                if (++fds_ > kMaxFds) {
                    return -E2BIG;
                }
                const int fd = File(p_.Byte());
                const int r = sd_bus_message_append_basic(m_, 'h', &fd);
                leaves_.push_back(Leaf::File(fd));
                return r;
            }
            case 'v': {
                const Type inner = ReadType(p_, 0);
                within_limits_ = within_limits_ && WithinLimits(inner);
                return Container('v', inner.Signature(), {inner});
            }
            case 'a': {
                const std::vector<Type> elements(p_.Byte() % 8, t.children.front());
                return Container('a', t.children.front().Signature(), elements);
            }
            case 'r':
            case 'e': {
                const std::string sig = t.Signature();
                return Container(t.code, sig.substr(1, sig.size() - 2), t.children);
            }
            default:
                return -EINVAL;
        }
    }

    template <class T>
    int Basic(char code, T v) {
        const int r = sd_bus_message_append_basic(m_, code, &v);
        leaves_.push_back(Leaf::Number(code, static_cast<std::uint64_t>(v)));
        return r;
    }

    int Container(char code, const std::string& contents, const std::vector<Type>& children) {
        int r = sd_bus_message_open_container(m_, code, contents.c_str());
        for (auto c = children.begin(); r >= 0 && c != children.end(); ++c) {
            r = Fill(*c);
        }
        return r < 0 ? r : sd_bus_message_close_container(m_);
    }

    sd_bus_message* m_;
    Program& p_;
    std::vector<Leaf> leaves_;
    int appends_ = 0;
    std::size_t text_bytes_ = 0;
    int fds_ = 0;
    bool within_limits_ = true;
};

struct Message {
    sd_bus_message* m = nullptr;
    Message() {
        Check(sd_bus_message_new_signal(Bus(), &m, "/fuzz", "fuzz.Body", "Changed") >= 0,
              "a signal can be made");
    }
    ~Message() { sd_bus_message_unref(m); }
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
};

void CollectLeaves(const Value& v, std::vector<Leaf>& out) {
    switch (v.type()) {
        case 'y':
            out.push_back(Leaf::Number('y', *v.byte()));
            return;
        case 'b':
            out.push_back(Leaf::Number('b', *v.boolean() ? 1u : 0u));
            return;
        case 'n':
            out.push_back(Leaf::Number('n', static_cast<std::uint64_t>(*v.int16())));
            return;
        case 'q':
            out.push_back(Leaf::Number('q', *v.uint16()));
            return;
        case 'i':
            out.push_back(Leaf::Number('i', static_cast<std::uint64_t>(*v.int32())));
            return;
        case 'u':
            out.push_back(Leaf::Number('u', *v.uint32()));
            return;
        case 'x':
            out.push_back(Leaf::Number('x', static_cast<std::uint64_t>(*v.int64())));
            return;
        case 't':
            out.push_back(Leaf::Number('t', *v.uint64()));
            return;
        case 'd':
            out.push_back(Leaf::Number('d', std::bit_cast<std::uint64_t>(*v.double_value())));
            return;
        case 's':
            out.push_back(Leaf::Text('s', *v.string()));
            return;
        case 'o':
            out.push_back(Leaf::Text('o', *v.object_path()));
            return;
        case 'g':
            out.push_back(Leaf::Text('g', *v.signature_text()));
            return;
        case 'h':
            out.push_back(Leaf::File(v.fd()->Get()));
            return;
        case 'v':
            CollectLeaves(*v.variant(), out);
            return;
        default:
            for (const Value& c : *v.children()) {
                CollectLeaves(c, out);
            }
    }
}

std::string ExpectedTypeName(const Value& v) {
    switch (v.type()) {
        case 'a':
            return "array (" + v.signature() + ")";
        case 'r':
            return "struct (" + v.signature() + ")";
        case 'e':
            return "dict entry (" + v.signature() + ")";
        default:
            break;
    }
    static const char* const kNames[] = {"byte",      "boolean", "int16",  "uint16", "int32",
                                         "uint32",    "int64",   "uint64", "double", "object path",
                                         "signature", "unix fd", "string", "variant"};
    static constexpr std::string_view kCodes = "ybnqiuxtdoghsv";
    const std::size_t i = kCodes.find(v.type());
    return i == std::string_view::npos ? "" : kNames[i];
}

template <class T>
bool Decodes(const Value& v) {
    T out{};
    return !bus::DecodeValue(v, out).has_value();
}

// Every accessor, TypeName and Decode agree with the value's type, all the way down.
void CheckValue(const Value& v) {
    const char t = v.type();
    Check(!v.signature().empty() && v.TypeName() == ExpectedTypeName(v), "TypeName names the type");
    Check((v.byte() != nullptr) == (t == 'y') && (v.boolean() != nullptr) == (t == 'b') &&
              (v.int16() != nullptr) == (t == 'n') && (v.uint16() != nullptr) == (t == 'q') &&
              (v.int32() != nullptr) == (t == 'i') && (v.uint32() != nullptr) == (t == 'u') &&
              (v.int64() != nullptr) == (t == 'x') && (v.uint64() != nullptr) == (t == 't') &&
              (v.double_value() != nullptr) == (t == 'd') &&
              (v.string() != nullptr) == (t == 's') && (v.object_path() != nullptr) == (t == 'o') &&
              (v.signature_text() != nullptr) == (t == 'g') && (v.fd() != nullptr) == (t == 'h') &&
              (v.variant() != nullptr) == (t == 'v') &&
              (v.children() != nullptr) == (t == 'a' || t == 'r' || t == 'e'),
          "exactly the accessor of the type answers");

    Check(Decodes<std::string>(v) == (t == 's'), "decode to string");
    Check(Decodes<bus::ObjectPath>(v) == (t == 'o'), "decode to object path");
    Check(Decodes<bus::Variant>(v) == (t == 'v'), "decode to variant");
    Check(Decodes<bool>(v) == (t == 'b'), "decode to boolean");
    Check(Decodes<std::int32_t>(v) == (t == 'i'), "decode to int32");
    Check(Decodes<std::uint32_t>(v) == (t == 'u'), "decode to uint32");
    Check(Decodes<bus::UnixFd>(v) == (t == 'h'), "decode to unix fd");
    Check(Decodes<bus::ManagedObjects>(v) == (v.signature() == "a{oa{sa{sv}}}"),
          "decode to managed objects");
    Check(Decodes<Value>(v), "decode to value");

    if (const Value* inner = v.variant()) {
        CheckValue(*inner);
    } else if (const std::vector<Value>* children = v.children()) {
        for (const Value& c : *children) {
            CheckValue(c);
        }
    }
}

// Equal values, descriptors counting as equal when they name one file.
bool Same(const std::vector<Value>& a, const std::vector<Value>& b) {
    std::vector<Leaf> la;
    std::vector<Leaf> lb;
    std::string sa;
    std::string sb;
    for (const Value& v : a) {
        CollectLeaves(v, la);
        sa += v.signature();
    }
    for (const Value& v : b) {
        CollectLeaves(v, lb);
        sb += v.signature();
    }
    return sa == sb && la == lb;
}

// The body of a sealed message; nullopt where reading it is refused.
std::optional<std::vector<Value>> ReadSealed(sd_bus_message* m) {
    std::vector<Value> body;
    Check(sd_bus_message_rewind(m, 1) >= 0, "a sealed message rewinds");
    if (bus::ReadBody(m, body) < 0) {
        return std::nullopt;
    }
    return body;
}

// The lowest free descriptor number: the same after a run unless the run
// left a descriptor open.
int LowestFreeFd() {
    const int fd = ::dup(STDIN_FILENO);
    ::close(fd);
    return fd;
}

// Builds, reads and checks; returns early where sd-bus refuses the program.
void Run(std::string_view input) {
    Program program(input);
    const Message built;
    Builder builder(built.m, program);
    while (!program.Done()) {
        if (builder.Append(ReadType(program, 0)) < 0) {
            return;  // refused by sd-bus or over a cap: nothing to read
        }
    }
    if (sd_bus_message_seal(built.m, 1, 0) < 0) {
        return;
    }

    const std::optional<std::vector<Value>> read = ReadSealed(built.m);
    if (!read) {
        Check(!builder.within_limits(), "a message within the limits reads");
        return;
    }
    const std::vector<Value>& body = *read;
    std::string signature;
    std::vector<Leaf> leaves;
    for (const Value& v : body) {
        Check(v.WellFormed(), "what the bus layer reads is well formed");
        CheckValue(v);
        signature += v.signature();
        CollectLeaves(v, leaves);
    }
    Check(signature == sd_bus_message_get_signature(built.m, 1), "the body keeps its signature");
    Check(leaves == builder.leaves(), "the body holds what was appended");

    Check(!bus::Decode(body).has_value() == body.empty(), "decode counts the values");
    Value only;
    Check(!bus::Decode(body, only).has_value() == (body.size() == 1), "decode counts the values");

    const Message again;
    Check(bus::AppendValues(again.m, body) >= 0, "what was read appends again");
    Check(sd_bus_message_seal(again.m, 2, 0) >= 0, "what was read seals again");
    const std::optional<std::vector<Value>> reread = ReadSealed(again.m);
    Check(reread && Same(*reread, body), "appending and reading again changes nothing");
}

}  // namespace

// The bus and the files to send stay open for the whole process.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Bus();
    File(0);
    File(1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int free_fd = LowestFreeFd();
    Run(std::string_view(reinterpret_cast<const char*>(data), size));
    Check(LowestFreeFd() == free_fd, "no descriptor is left open");
    return 0;
}
