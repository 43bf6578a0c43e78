/*
 * Tests Error values. An error's identity is shared by its copies but not by another error with
 * the same text. Wrap prefixes "context: " to the text and keeps the cause. Join combines errors
 * with line feeds, skips nulls, and returns null when nothing is left. Is and Name search downward
 * through wraps and joins. Canceled() and DeadlineExceeded() are the sentinels that IsContextError
 * recognises.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace base {
namespace {

TEST(BaseErrorTest, TextIsWhatItWasMadeWith) {
    EXPECT_EQ(Error("disk full").Text(), "disk full");
}

TEST(BaseErrorTest, IdentityIsSharedByCopiesNotByEqualTexts) {
    const Error a("same text");
    const Error b("same text");
    // Copying shares the identity, while b is a separate error that only has equal text.
    const Error copy = a;

    EXPECT_EQ(copy, a);
    EXPECT_TRUE(copy.Is(a));
    EXPECT_TRUE(a.Is(copy));

    EXPECT_NE(a, b);
    EXPECT_FALSE(a.Is(b));
    EXPECT_FALSE(b.Is(a));
}

TEST(BaseErrorTest, TextsOfWrapsAndJoins) {
    const Error a("a failed");
    const Error b("b failed");
    // Each case builds its own Error, and the text expected shows how wraps and joins nest, for
    // example "run: a failed\nb failed" for a wrap around a two-member join.
    const struct {
        const char* name;
        Error err;
        std::string text;
    } cases[] = {
        {"wrap", Wrap("save", a), "save: a failed"},
        {"wrap of a wrap", Wrap("run", Wrap("save", a)), "run: save: a failed"},
        {"join of one", *Join({a}), "a failed"},
        {"join of two", *Join({a, b}), "a failed\nb failed"},
        {"join skips nulls", *Join({std::nullopt, a, std::nullopt, b, std::nullopt}),
         "a failed\nb failed"},
        {"join of a wrap", *Join({Wrap("save", a), b}), "save: a failed\nb failed"},
        {"wrap of a join", Wrap("run", *Join({a, b})), "run: a failed\nb failed"},
    };
    // Text is built from the whole structure each time, so a wrap of a join puts its prefix only
    // before the first line.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.err.Text(), c.text);
    }
}

TEST(BaseErrorTest, JoinOfNothingIsNull) {
    // Join returns an optional, which is null both for an empty list and for a list that holds
    // only nulls.
    EXPECT_EQ(Join({}), std::nullopt);
    EXPECT_EQ(Join({std::nullopt}), std::nullopt);
    EXPECT_EQ(Join({std::nullopt, std::nullopt, std::nullopt}), std::nullopt);
}

TEST(BaseErrorTest, IsFollowsWrapsAndJoinsDownwardOnly) {
    const Error a("a failed");
    const Error b("b failed");
    const Error other("other");
    // Wrapping the same cause twice makes two errors with different identities, and the table
    // relies on that.
    const Error wrapped = Wrap("save", a);
    const struct {
        const char* name;
        Error err;
        Error target;
        bool is;
    } cases[] = {
        {"itself", a, a, true},
        {"wrap is its cause", wrapped, a, true},
        {"cause is not its wrap", a, wrapped, false},
        {"three wraps deep", Wrap("x", Wrap("y", Wrap("z", a))), a, true},
        {"inner wrap of a chain", Wrap("x", Wrap("y", wrapped)), wrapped, true},
        {"two wraps of one cause are apart", Wrap("save", a), wrapped, false},
        {"join is its first member", *Join({a, b}), a, true},
        {"join is its last member", *Join({a, std::nullopt, b}), b, true},
        {"join is not a stranger", *Join({a, b}), other, false},
        {"join is a wrapped member's cause", *Join({other, wrapped}), a, true},
        {"wrap of a join is each member", Wrap("run", *Join({a, b})), b, true},
        {"member is not its join", a, *Join({a, b}), false},
        {"equal text is not enough", Wrap("save", a), Error("a failed"), false},
    };
    // Is matches by identity on the error itself and then on what lies beneath it, never on what
    // wraps it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.err.Is(c.target), c.is);
    }
}

TEST(BaseErrorTest, IsHoldsThroughAnyNumberOfWraps) {
    const Error cause("root");
    Error err = cause;
    std::string text = "root";
    // A chain 1000 layers deep checks that neither Is nor Text gives out at that depth. After two
    // passes the text is "w: w: root".
    for (int i = 0; i < 1000; ++i) {
        err = Wrap("w", err);
        text = "w: " + text;
    }
    EXPECT_TRUE(err.Is(cause));
    EXPECT_EQ(err.Text(), text);
}

TEST(BaseErrorTest, ANameIsFoundThroughWrapsAndJoins) {
    // The second argument gives the error a name in addition to its text.
    const Error named("the lamp is broken", "org.example.Error.Failed");
    const Error other_named("sensor unplugged", "org.example.Error.Broken");
    const Error plain("plain");
    const struct {
        const char* name;
        Error err;
        std::optional<std::string> want;
    } cases[] = {
        {"unnamed", plain, std::nullopt},
        {"named", named, "org.example.Error.Failed"},
        {"wrapped twice", Wrap("b", Wrap("a", named)), "org.example.Error.Failed"},
        {"joined after an unnamed one", *Join({plain, named}), "org.example.Error.Failed"},
        {"the first of two named ones", *Join({other_named, named}), "org.example.Error.Broken"},
        {"a wrap of unnamed ones", Wrap("a", plain), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Name gives the first name found in depth-first member order, or nullopt when no part of
        // the error has one.
        EXPECT_EQ(c.err.Name(), c.want);
    }
    EXPECT_EQ(named.Text(), "the lamp is broken");
    // Even equal text and an equal name do not make two errors the same for Is.
    EXPECT_FALSE(named.Is(Error("the lamp is broken", "org.example.Error.Failed")));
}

TEST(BaseErrorTest, ContextReasonsAreProcessWideSentinels) {
    EXPECT_EQ(Canceled().Text(), "context canceled");
    EXPECT_EQ(DeadlineExceeded().Text(), "context deadline exceeded");
    // Each call returns the same error, so comparisons against these reasons work across the
    // process.
    EXPECT_EQ(Canceled(), Canceled());
    EXPECT_EQ(DeadlineExceeded(), DeadlineExceeded());
    EXPECT_NE(Canceled(), DeadlineExceeded());
    EXPECT_FALSE(Canceled().Is(DeadlineExceeded()));
}

TEST(BaseErrorTest, IsContextError) {
    const Error other("other");
    const struct {
        const char* name;
        Error err;
        bool want;
    } cases[] = {
        {"canceled", Canceled(), true},
        {"deadline exceeded", DeadlineExceeded(), true},
        {"wrapped canceled", Wrap("read", Canceled()), true},
        {"twice wrapped deadline", Wrap("run", Wrap("read", DeadlineExceeded())), true},
        {"joined with another", *Join({other, Canceled()}), true},
        {"wrapped join", Wrap("stop", *Join({other, DeadlineExceeded()})), true},
        {"other", other, false},
        {"wrapped other", Wrap("read", other), false},
        {"same text as canceled", Error("context canceled"), false},
        {"same text as deadline", Error("context deadline exceeded"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Matching is by identity through wraps and joins, so an error made with the same text
        // does not count.
        EXPECT_EQ(IsContextError(c.err), c.want);
    }
}

}  // namespace
}  // namespace base
