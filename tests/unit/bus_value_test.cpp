/*
 * Tests Value, a tagged value with typed accessors, and UnixFd, which owns a file descriptor. A
 * table pairs each Value constructor with its signature, type code, TypeName and the accessors
 * that return non-null, so each accessor must stay null for every other type. Further tests read
 * held values back, check container children and derived signatures, and check that equality
 * compares types as well as contents. A fixture opens a close-on-exec pipe for each UnixFd test
 * and closes it afterwards; those tests cover Duplicate, moves, move assignment and Release.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "bus/unix_fd.h"
#include "bus/value.h"
#include "support/value_printer.h"

namespace bus {

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The typed accessors that answer for v; a value must answer to its own type only.
std::vector<std::string> Answering(const Value& v) {
    std::vector<std::string> out;
    // Each accessor returns a pointer; any non-null result counts as answering, whatever it points
    // to, and names are collected in a fixed order.
    auto note = [&](const void* p, const char* name) {
        if (p != nullptr) {
            out.push_back(name);
        }
    };
    note(v.string(), "string");
    note(v.object_path(), "object_path");
    note(v.signature_text(), "signature_text");
    note(v.boolean(), "boolean");
    note(v.byte(), "byte");
    note(v.int16(), "int16");
    note(v.uint16(), "uint16");
    note(v.int32(), "int32");
    note(v.uint32(), "uint32");
    note(v.int64(), "int64");
    note(v.uint64(), "uint64");
    note(v.double_value(), "double_value");
    note(v.fd(), "fd");
    note(v.variant(), "variant");
    note(v.children(), "children");
    return out;
}

// type holds the single character from type(): containers use 'a', 'r' and 'e', and the empty
// value uses 0. signature holds the full text, for example "(si)" for a struct of a string and an
// int32.
struct TypeCase {
    const char* name;
    Value value;
    std::string signature;
    char type;
    std::string type_name;
    std::vector<std::string> answering;
};

TEST(ValueTest, EachValueKnowsItsTypeAndAnswersOnlyToIt) {
    // The empty Value has an empty signature, type 0, the TypeName "nothing", and answers to no
    // accessor. Every container answers only through children(), and its TypeName adds its
    // signature in parentheses, as in "array (a{sv})".
    const std::vector<TypeCase> cases = {
        {"empty", Value(), "", 0, "nothing", {}},
        {"byte", Value::Byte(7), "y", 'y', "byte", {"byte"}},
        {"boolean", Value::Boolean(true), "b", 'b', "boolean", {"boolean"}},
        {"int16", Value::Int16(-2), "n", 'n', "int16", {"int16"}},
        {"uint16", Value::Uint16(2), "q", 'q', "uint16", {"uint16"}},
        {"int32", Value::Int32(-3), "i", 'i', "int32", {"int32"}},
        {"uint32", Value::Uint32(3), "u", 'u', "uint32", {"uint32"}},
        {"int64", Value::Int64(-4), "x", 'x', "int64", {"int64"}},
        {"uint64", Value::Uint64(4), "t", 't', "uint64", {"uint64"}},
        {"double", Value::Double(0.5), "d", 'd', "double", {"double_value"}},
        {"string", Value::String("/a"), "s", 's', "string", {"string"}},
        {"object path", Value::ObjectPath("/a"), "o", 'o', "object path", {"object_path"}},
        {"signature", Value::Signature("a{sv}"), "g", 'g', "signature", {"signature_text"}},
        {"unix fd", Value::Fd(std::make_shared<const UnixFd>()), "h", 'h', "unix fd", {"fd"}},
        {"variant", Value::Variant(Value::Int32(1)), "v", 'v', "variant", {"variant"}},
        {"array", Value::Array("{sv}", {}), "a{sv}", 'a', "array (a{sv})", {"children"}},
        {"struct",
         Value::Struct({Value::String("x"), Value::Int32(1)}),
         "(si)",
         'r',
         "struct ((si))",
         {"children"}},
        {"dict entry",
         Value::DictEntry(Value::String("k"), Value::Variant(Value::Boolean(false))),
         "{sv}",
         'e',
         "dict entry ({sv})",
         {"children"}},
    };
    for (const TypeCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.value.signature(), c.signature);
        EXPECT_EQ(c.value.type(), c.type);
        EXPECT_EQ(c.value.TypeName(), c.type_name);
        EXPECT_EQ(Answering(c.value), c.answering);
    }
}

// Each accessor must return the stored value at the edge of its range. Byte(255) and Uint16(65535)
// check that unsigned maxima are not read back through a signed type.
TEST(ValueTest, AccessorsReturnTheHeldValues) {
    EXPECT_EQ(*Value::Byte(255).byte(), 255);
    EXPECT_TRUE(*Value::Boolean(true).boolean());
    EXPECT_FALSE(*Value::Boolean(false).boolean());
    EXPECT_EQ(*Value::Int16(std::numeric_limits<std::int16_t>::min()).int16(),
              std::numeric_limits<std::int16_t>::min());
    EXPECT_EQ(*Value::Uint16(65535).uint16(), 65535);
    EXPECT_EQ(*Value::Int32(std::numeric_limits<std::int32_t>::min()).int32(),
              std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(*Value::Uint32(std::numeric_limits<std::uint32_t>::max()).uint32(),
              std::numeric_limits<std::uint32_t>::max());
    EXPECT_EQ(*Value::Int64(std::numeric_limits<std::int64_t>::min()).int64(),
              std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(*Value::Uint64(std::numeric_limits<std::uint64_t>::max()).uint64(),
              std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(*Value::Double(-1.25).double_value(), -1.25);
    EXPECT_EQ(*Value::String("active").string(), "active");
    EXPECT_EQ(*Value::ObjectPath("/org/x").object_path(), "/org/x");
    EXPECT_EQ(*Value::Signature("as").signature_text(), "as");
}

TEST(ValueTest, ContainersKeepTheirChildrenAndTypes) {
    const Value inner = Value::ObjectPath("/p");
    const Value variant = Value::Variant(inner);
    ASSERT_NE(variant.variant(), nullptr);
    EXPECT_EQ(*variant.variant(), inner);
    EXPECT_EQ(variant.variant()->signature(), "o");

    // A variant of a variant keeps the inner variant, whose type() is 'v', rather than flattening
    // it.
    const Value nested = Value::Variant(variant);
    ASSERT_NE(nested.variant(), nullptr);
    EXPECT_EQ(nested.variant()->type(), 'v');

    const Value array = Value::Array("s", {Value::String("a"), Value::String("b")});
    ASSERT_NE(array.children(), nullptr);
    EXPECT_THAT(*array.children(), ElementsAre(Value::String("a"), Value::String("b")));

    // The element signature types an empty array, so empty arrays of different
    // element types stay apart.
    const Value empty = Value::Array("o", {});
    ASSERT_NE(empty.children(), nullptr);
    EXPECT_THAT(*empty.children(), IsEmpty());
    EXPECT_EQ(empty.signature(), "ao");

    const Value entry = Value::DictEntry(Value::String("k"), Value::Variant(Value::Uint32(1)));
    ASSERT_NE(entry.children(), nullptr);
    EXPECT_THAT(*entry.children(),
                ElementsAre(Value::String("k"), Value::Variant(Value::Uint32(1))));

    const Value dict = Value::Array("{sv}", {entry});
    EXPECT_EQ(dict.signature(), "a{sv}");

    // A struct's signature joins its children's signatures inside parentheses: s, ai and a{sv}
    // give (saia{sv}).
    const Value record = Value::Struct({Value::String("s"), Value::Array("i", {}), dict});
    EXPECT_EQ(record.signature(), "(saia{sv})");
    EXPECT_EQ(record.TypeName(), "struct ((saia{sv}))");
}

// The same contents under different types must compare unequal, for example Int32(1) and
// Uint32(1). Each pair is checked in both directions, so a one-sided operator would fail.
TEST(ValueTest, EqualityComparesTypesAsWellAsContents) {
    struct Pair {
        const char* name;
        Value a;
        Value b;
        bool equal;
    };
    const std::vector<Pair> cases = {
        {"same string", Value::String("x"), Value::String("x"), true},
        {"string vs object path", Value::String("/x"), Value::ObjectPath("/x"), false},
        {"string vs signature", Value::String("s"), Value::Signature("s"), false},
        {"int32 vs uint32", Value::Int32(1), Value::Uint32(1), false},
        {"int32 vs int64", Value::Int32(1), Value::Int64(1), false},
        {"boolean vs byte", Value::Boolean(true), Value::Byte(1), false},
        {"different numbers", Value::Int32(1), Value::Int32(2), false},
        {"empty arrays of different types", Value::Array("s", {}), Value::Array("o", {}), false},
        {"variants of string and path", Value::Variant(Value::String("/x")),
         Value::Variant(Value::ObjectPath("/x")), false},
        {"equal structs", Value::Struct({Value::String("a"), Value::Int32(1)}),
         Value::Struct({Value::String("a"), Value::Int32(1)}), true},
        {"empty values", Value(), Value(), true},
    };
    for (const Pair& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.a == c.b, c.equal);
        EXPECT_EQ(c.b == c.a, c.equal);
    }
}

// A failed fcntl, as on a closed descriptor, counts as not close-on-exec.
bool CloseOnExec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// Two descriptors refer to the same file when device and inode both match; if either fstat fails
// the result is false.
bool SameFile(int a, int b) {
    struct stat sa {};
    struct stat sb {};
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// F_GETFD returns a negative value when the number is not an open descriptor.
bool IsOpen(int fd) {
    return ::fcntl(fd, F_GETFD) >= 0;
}

// Each test gets a fresh pipe with both ends close-on-exec. TearDown closes only the entries that
// are not negative.
class UnixFdTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(::pipe2(pipe_, O_CLOEXEC), 0); }
    void TearDown() override {
        for (int fd : pipe_) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    int pipe_[2] = {-1, -1};
};

TEST_F(UnixFdTest, DuplicateIsACloseOnExecCopyAboveTheStandardStreams) {
    UnixFd dup = UnixFd::Duplicate(pipe_[0]);
    ASSERT_TRUE(dup.Valid());
    EXPECT_NE(dup.Get(), pipe_[0]);
    // At least 3 keeps the copy clear of standard input, output and error.
    EXPECT_GE(dup.Get(), 3);
    EXPECT_TRUE(CloseOnExec(dup.Get()));
    EXPECT_TRUE(SameFile(dup.Get(), pipe_[0]));

    // Duplicating -1 yields an invalid UnixFd.
    EXPECT_FALSE(UnixFd::Duplicate(-1).Valid());
}

// Move construction passes the number to the new object and leaves the source invalid. The
// descriptor closes when the object holding it is destroyed.
TEST_F(UnixFdTest, OwnershipFollowsMovesAndEndsWithTheObject) {
    int raw = -1;
    {
        UnixFd first = UnixFd::Duplicate(pipe_[0]);
        raw = first.Get();
        UnixFd second(std::move(first));
        EXPECT_FALSE(first.Valid());  // NOLINT(bugprone-use-after-move): moved-from state
        EXPECT_EQ(second.Get(), raw);
        EXPECT_TRUE(IsOpen(raw));
    }
    // Here second's destructor has closed raw; first held nothing after the move.
    EXPECT_FALSE(IsOpen(raw));

    UnixFd target = UnixFd::Duplicate(pipe_[0]);
    const int replaced = target.Get();
    UnixFd source = UnixFd::Duplicate(pipe_[1]);
    const int kept = source.Get();
    // Move assignment must close target's old descriptor and take source's number.
    target = std::move(source);
    EXPECT_FALSE(IsOpen(replaced)) << "move assignment must close the descriptor it replaces";
    EXPECT_EQ(target.Get(), kept);

    // Release hands the number out and leaves target invalid, so the destructor will not close it;
    // the test must close it itself.
    const int released = target.Release();
    EXPECT_FALSE(target.Valid());
    EXPECT_TRUE(IsOpen(released));
    ::close(released);
}

}  // namespace
}  // namespace bus
