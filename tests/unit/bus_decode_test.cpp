/*
 * Tests Decode, which copies a reply body, a vector of Value, into typed targets passed by
 * reference. It returns std::nullopt on success, or an error whose text gives either the count
 * found and wanted or the 1-based position with the found and wanted type names. The small
 * builders at the top assemble the nested dictionary a{oa{sa{sv}}} one layer at a time, so each
 * case can show or break a single layer. Success tests cover plain types, Variant and Value
 * targets, descriptor copies and the ManagedObjects map. Failure tests are tables run through Into
 * and compare exact error texts, so any change to a message must be copied here.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "bus/decode.h"
#include "bus/value.h"
#include "support/value_printer.h"

namespace bus {

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Builds a property dictionary a{sv}. The element signature is given rather than derived from the
// entries, so a shape test can pass entries that break it while the array still claims {sv}.
Value Props(std::vector<Value> entries) {
    return Value::Array("{sv}", std::move(entries));
}
// The value goes inside a variant, as the v in {sv} requires. The ManagedObjects test expects
// Decode to unwrap it, so its expectations use the bare value.
Value Prop(const std::string& name, Value v) {
    return Value::DictEntry(Value::String(name), Value::Variant(std::move(v)));
}
// Builds the interface map a{sa{sv}}. Each entry pairs an interface name with the property
// dictionary from Props.
Value Interfaces(std::vector<Value> entries) {
    return Value::Array("{sa{sv}}", std::move(entries));
}
Value Interface(const std::string& name, Value props) {
    return Value::DictEntry(Value::String(name), std::move(props));
}
// Builds the top level a{oa{sa{sv}}}. Its keys are object paths, not strings, and a string key is
// one of the shapes Decode must reject.
Value Objects(std::vector<Value> entries) {
    return Value::Array("{oa{sa{sv}}}", std::move(entries));
}
Value Object(const std::string& path, Value interfaces) {
    return Value::DictEntry(Value::ObjectPath(path), std::move(interfaces));
}

// Five targets of five types take five values in order. The int32 minimum and uint32 maximum show
// that no value is narrowed or changes sign on the way.
TEST(DecodeTest, BasicShapesLandInTheirTargets) {
    std::string text;
    ObjectPath path;
    bool flag = false;
    std::int32_t i = 0;
    std::uint32_t u = 0;
    const std::vector<Value> body = {
        Value::ObjectPath("/org/sailfishos/tohd1"),
        Value::String("active"),
        Value::Boolean(true),
        Value::Int32(std::numeric_limits<std::int32_t>::min()),
        Value::Uint32(std::numeric_limits<std::uint32_t>::max()),
    };
    // ASSERT stops the test here, so the field checks below never run after a failed decode.
    ASSERT_EQ(Decode(body, path, text, flag, i, u), std::nullopt);
    EXPECT_EQ(path.value, "/org/sailfishos/tohd1");
    EXPECT_EQ(text, "active");
    EXPECT_TRUE(flag);
    EXPECT_EQ(i, std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(u, std::numeric_limits<std::uint32_t>::max());
}

// A Variant target keeps the inner value together with its own type. A string and an object path
// with the same text stay apart, a nested variant is kept rather than unwrapped twice, and an
// empty array keeps its element type.
TEST(DecodeTest, AVariantGivesWhatItHoldsWithItsType) {
    for (const Value& inner : {Value::String("/x"), Value::ObjectPath("/x"),
                               Value::Variant(Value::Int32(3)), Value::Array("s", {})}) {
        // TypeName labels each iteration in the failure output, so a failing kind is easy to find.
        SCOPED_TRACE(inner.TypeName());
        Variant out;
        ASSERT_EQ(Decode({Value::Variant(inner)}, out), std::nullopt);
        EXPECT_EQ(out.value, inner);
    }
}

// A Value target takes any value unchanged, here a whole property dictionary, and applies no shape
// check.
TEST(DecodeTest, AValueTargetTakesAnythingAsItIs) {
    const Value dict = Props({Prop("k", Value::Int32(1))});
    Value out;
    ASSERT_EQ(Decode({dict}, out), std::nullopt);
    EXPECT_EQ(out, dict);
}

// Decoding into a UnixFd must yield a new descriptor number with FD_CLOEXEC set that refers to the
// same open pipe end. The Value must keep its own descriptor open afterwards.
TEST(DecodeTest, AUnixFdComesOutAsACloseOnExecDuplicate) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, 0), 0);  // not close-on-exec: the copy must set it itself
    // The shared UnixFd takes fds[0]; the test reads fds[0] again below while v is still alive.
    const Value v = Value::Fd(std::make_shared<const UnixFd>(fds[0]));
    {
        // The inner scope destroys out before the final check, which shows that closing the copy
        // leaves the Value's descriptor open.
        UnixFd out;
        ASSERT_EQ(Decode({v}, out), std::nullopt);
        ASSERT_TRUE(out.Valid());
        EXPECT_NE(out.Get(), fds[0]);
        EXPECT_NE(::fcntl(out.Get(), F_GETFD) & FD_CLOEXEC, 0);
        struct stat a {};
        struct stat b {};
        ASSERT_EQ(::fstat(out.Get(), &a), 0);
        ASSERT_EQ(::fstat(fds[0], &b), 0);
        // Matching inode numbers show the copy reaches the same pipe and is not some other open
        // file.
        EXPECT_EQ(a.st_ino, b.st_ino);
    }
    // The value still owns its descriptor after the copy went.
    EXPECT_GE(::fcntl(v.fd()->Get(), F_GETFD), 0);
    ::close(fds[1]);
}

// Every property variant must come out as its plain inner Value. An object with no interfaces, and
// an interface with no properties, must stay in the result as empty maps instead of being dropped.
TEST(DecodeTest, ManagedObjectsUnwrapEveryPropertyAndKeepEmptyLevels) {
    const Value objects = Objects({
        Object("/org/sailfishos/tohd1/leds",
               Interfaces({Interface(
                   "org.sailfishos.tohd1.Leds",
                   Props({Prop("Count", Value::Uint32(2)), Prop("Owner", Value::ObjectPath("/o")),
                          Prop("Name", Value::String("back"))}))})),
        Object("/no/interfaces", Interfaces({})),
        Object("/no/properties", Interfaces({Interface("org.example.Empty", Props({}))})),
    });
    ManagedObjects out;
    ASSERT_EQ(Decode({objects}, out), std::nullopt);
    // UnorderedElementsAre at the object and property levels means the test does not depend on map
    // order. The interface level has one entry, so ElementsAre is enough there.
    EXPECT_THAT(
        out, UnorderedElementsAre(
                 Pair("/org/sailfishos/tohd1/leds",
                      ElementsAre(Pair("org.sailfishos.tohd1.Leds",
                                       UnorderedElementsAre(Pair("Count", Value::Uint32(2)),
                                                            Pair("Owner", Value::ObjectPath("/o")),
                                                            Pair("Name", Value::String("back")))))),
                 Pair("/no/interfaces", IsEmpty()),
                 Pair("/no/properties", ElementsAre(Pair("org.example.Empty", IsEmpty())))));

    // An empty top-level array is valid and gives an empty map, not an error.
    ManagedObjects none;
    ASSERT_EQ(Decode({Objects({})}, none), std::nullopt);
    EXPECT_THAT(none, IsEmpty());
}

// One failure row: the body, a decoder that runs Decode on freshly built targets, and the exact
// error text expected.
struct FailCase {
    const char* name;
    std::vector<Value> body;
    std::function<base::MaybeError(const std::vector<Value>&)> decode;
    std::string error;
};

// Returns a callable that default-constructs one target of each listed type in a tuple and spreads
// them into Decode with std::apply. For example, Into<std::string, std::uint32_t>() calls
// Decode(body, s, u). This lets a table row choose its target list without writing a lambda.
template <class... Targets>
std::function<base::MaybeError(const std::vector<Value>&)> Into() {
    return [](const std::vector<Value>& body) {
        std::tuple<Targets...> targets;
        return std::apply([&](auto&... t) { return Decode(body, t...); }, targets);
    };
}

// Replies come from other programs: a wrong count, type or shape must come back
// as an error that says what was found, never as a crash or a silent default.
TEST(DecodeTest, WrongCountsAndTypesAreErrors) {
    // Positions count from 1. With body {"ok", int32} and targets string then uint32, the second
    // value fails and the text reads "decode value 2: got int32, want uint32". Arrays print their
    // full signature, as in "array (a{sv})". A variant is never unwrapped to fit a plain target,
    // even at the top level for ManagedObjects.
    const std::vector<FailCase> cases = {
        {"too few", {}, Into<std::string>(), "decode: got 0 values, want 1"},
        {"too many",
         {Value::String("a"), Value::String("b")},
         Into<std::string>(),
         "decode: got 2 values, want 1"},
        {"string for a path",
         {Value::String("/a")},
         Into<ObjectPath>(),
         "decode value 1: got string, want object path"},
        {"path for a string",
         {Value::ObjectPath("/a")},
         Into<std::string>(),
         "decode value 1: got object path, want string"},
        {"signature for a string",
         {Value::Signature("s")},
         Into<std::string>(),
         "decode value 1: got signature, want string"},
        {"variant is not unwrapped for a string",
         {Value::Variant(Value::String("x"))},
         Into<std::string>(),
         "decode value 1: got variant, want string"},
        {"bare value for a variant",
         {Value::String("x")},
         Into<Variant>(),
         "decode value 1: got string, want variant"},
        {"int32 for a boolean",
         {Value::Int32(1)},
         Into<bool>(),
         "decode value 1: got int32, want boolean"},
        {"uint32 for an int32",
         {Value::Uint32(1)},
         Into<std::int32_t>(),
         "decode value 1: got uint32, want int32"},
        {"int64 for a uint32",
         {Value::Int64(1)},
         Into<std::uint32_t>(),
         "decode value 1: got int64, want uint32"},
        {"array for a unix fd",
         {Value::Array("s", {})},
         Into<UnixFd>(),
         "decode value 1: got array (as), want unix fd"},
        {"empty value for a string",
         {Value()},
         Into<std::string>(),
         "decode value 1: got nothing, want string"},
        {"the second value is wrong",
         {Value::String("ok"), Value::Int32(1)},
         Into<std::string, std::uint32_t>(),
         "decode value 2: got int32, want uint32"},
        {"the third value is wrong",
         {Value::ObjectPath("/a"), Value::String("b"), Value::String("c")},
         Into<ObjectPath, std::string, Variant>(),
         "decode value 3: got string, want variant"},
        {"properties for managed objects",
         {Props({})},
         Into<ManagedObjects>(),
         "decode value 1: got array (a{sv}), want array (a{oa{sa{sv}}})"},
        {"a variant around managed objects",
         {Value::Variant(Objects({}))},
         Into<ManagedObjects>(),
         "decode value 1: got variant, want array (a{oa{sa{sv}}})"},
    };
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The targets live inside the lambda, so only the returned error can be checked here.
        const base::MaybeError err = c.decode(c.body);
        // ASSERT ends the test before err is dereferenced when no error came back.
        ASSERT_NE(err, std::nullopt);
        EXPECT_EQ(err->Text(), c.error);
    }
}

// An empty reply (AddMatch's, a give-back's) is checked with no targets at all.
TEST(DecodeTest, NoTargetsWantAnEmptyBody) {
    // Decode with no targets accepts only an empty body; a single extra value gives a count error
    // that wants 0.
    EXPECT_EQ(Decode({}), std::nullopt);
    const base::MaybeError err = Decode({Value::String("x")});
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Text(), "decode: got 1 values, want 0");
}

// A descriptor Value holding a null pointer and one holding -1 must both fail at value 1. Only the
// prefix is compared, so the rest of the wording is free.
TEST(DecodeTest, AnUnusableDescriptorIsAnError) {
    struct FdCase {
        const char* name;
        Value value;
    };
    for (const FdCase& c :
         {FdCase{"no descriptor object", Value::Fd(nullptr)},
          FdCase{"an invalid descriptor", Value::Fd(std::make_shared<const UnixFd>(-1))}}) {
        SCOPED_TRACE(c.name);
        UnixFd out;
        const base::MaybeError err = Decode({c.value}, out);
        ASSERT_NE(err, std::nullopt);
        EXPECT_THAT(err->Text(), ::testing::StartsWith("decode value 1: "));
        // A failed decode must not leave a descriptor in the target.
        EXPECT_FALSE(out.Valid());
    }
}

// Values built by hand can claim a{oa{sa{sv}}} in their signature while their
// children have another shape; the decoder must notice at every level.
TEST(DecodeTest, ManagedObjectsWhoseChildrenBelieTheSignatureAreErrors) {
    struct ShapeCase {
        const char* name;
        Value value;
    };
    // The inner layers are well formed and reused, so each row breaks exactly one level of the
    // nesting.
    const Value good_props = Props({Prop("P", Value::Int32(1))});
    const Value good_interfaces = Interfaces({Interface("org.example.I", good_props)});
    // Every row still declares a{oa{sa{sv}}} through its builders, so a decoder that trusted
    // signature() alone would accept them all.
    const std::vector<ShapeCase> cases = {
        {"an object that is not a dict entry", Objects({Value::String("/a")})},
        {"an object entry that is a struct",
         Objects({Value::Struct({Value::ObjectPath("/a"), good_interfaces})})},
        {"a string for the object path",
         Objects({Value::DictEntry(Value::String("/a"), good_interfaces)})},
        {"a number for the interfaces", Objects({Object("/a", Value::Int32(1))})},
        {"a variant for the interfaces", Objects({Object("/a", Value::Variant(good_interfaces))})},
        {"an interface that is not a dict entry",
         Objects({Object("/a", Interfaces({Value::String("org.example.I")}))})},
        {"a path for the interface name",
         Objects(
             {Object("/a", Interfaces({Value::DictEntry(Value::ObjectPath("/i"), good_props)}))})},
        {"a string for the properties",
         Objects({Object("/a", Interfaces({Interface("org.example.I", Value::String("P"))}))})},
        {"a property value that is not a variant",
         Objects({Object("/a", Interfaces({Interface("org.example.I", Props({Value::DictEntry(
                                                                          Value::String("P"),
                                                                          Value::Int32(1))}))}))})},
        {"a path for the property name",
         Objects({Object("/a", Interfaces({Interface("org.example.I",
                                                     Props({Value::DictEntry(
                                                         Value::ObjectPath("/P"),
                                                         Value::Variant(Value::Int32(1)))}))}))})},
        {"a property that is not a dict entry",
         Objects({Object("/a", Interfaces({Interface(
                                   "org.example.I", Props({Value::Variant(Value::Int32(1))}))}))})},
        // The last two hold structs where arrays are promised: a struct has
        // children too, but it is not the dictionary the signature names.
        {"a struct of interface entries for the interfaces",
         Objects({Object("/a", Value::Struct({Interface("org.example.I", good_props)}))})},
        {"a struct of property entries for the properties",
         Objects(
             {Object("/a", Interfaces({Interface("org.example.I",
                                                 Value::Struct({Prop("P", Value::Int32(1))}))}))})},
    };
    for (const ShapeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // This guards the premise of the test: if a builder took the signature from its children,
        // the row would no longer test a mismatched shape.
        ASSERT_EQ(c.value.signature(), "a{oa{sa{sv}}}");
        ManagedObjects out;
        const base::MaybeError err = Decode({c.value}, out);
        // Checked before the error, so a decoder that fills out partly and then fails is still
        // caught.
        EXPECT_THAT(out, IsEmpty());
        // ADD_FAILURE with continue reports the row and moves on without dereferencing a null
        // error.
        if (!err) {
            ADD_FAILURE() << "decoded a malformed value";
            continue;
        }
        EXPECT_THAT(err->Text(), ::testing::StartsWith("decode value 1: "));
    }
}

}  // namespace
}  // namespace bus
