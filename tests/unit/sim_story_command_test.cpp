/*
 * Checks the story parser. ParseStoryLine turns one text line into a StoryCommand or fills in an
 * error string. ParseStory splits a text into lines, skips blank and comment lines, and stops at
 * the first bad line, naming its number. Good lines are compared whole against commands built by
 * Cmd, and bad ones by their exact error text. The built-in story is checked only for its shape:
 * it parses, has two rings and ends with sigterm.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "sim/story_command.h"

namespace sim {
namespace {

using Op = StoryCommand::Op;
using namespace std::chrono_literals;

// Builds the expected command field by field. The line field is left at its default, because the
// parsed line number comes from the caller and the test sets it.
StoryCommand Cmd(Op op, std::string text, std::chrono::milliseconds duration, bool on) {
    StoryCommand c;
    c.op = op;
    c.text = std::move(text);
    c.duration = duration;
    c.on = on;
    return c;
}

// A line that must parse, the test's name, and the command it must give, apart from the line
// number.
struct GoodLine {
    std::string name;
    std::string line;
    StoryCommand want;
};

void PrintTo(const GoodLine& c, std::ostream* os) {
    *os << c.name << ": \"" << c.line << "\"";
}

class StoryLineTest : public testing::TestWithParam<GoodLine> {};

// 7 is an arbitrary line number that must come through into the command's line field; success must
// also leave the error string empty.
TEST_P(StoryLineTest, Parses) {
    std::string error;
    const std::optional<StoryCommand> got = ParseStoryLine(GetParam().line, 7, &error);
    ASSERT_TRUE(got) << error;
    EXPECT_EQ(error, "");
    StoryCommand want = GetParam().want;
    want.line = 7;
    EXPECT_EQ(*got, want);
}

// Leading and trailing spaces, tabs and a carriage return are accepted, as are several spaces
// between a command and its path. Commands without an argument leave text empty, duration zero and
// on false. wait takes decimal seconds, so 1.5 becomes 1500 ms, and wait-log keeps the rest of the
// line, spaces included, as its text.
INSTANTIATE_TEST_SUITE_P(
    Commands, StoryLineTest,
    testing::Values(
        GoodLine{"StockStop", "stock-stop", Cmd(Op::StockStop, "", 0ms, false)},
        GoodLine{"StockStart", "  stock-start\t", Cmd(Op::StockStart, "", 0ms, false)},
        GoodLine{"Ring", "ring /call/1", Cmd(Op::Ring, "/call/1", 0ms, false)},
        GoodLine{"Answer", "answer   /call/1 ", Cmd(Op::Answer, "/call/1", 0ms, false)},
        GoodLine{"Hangup", "hangup /call/2\r", Cmd(Op::Hangup, "/call/2", 0ms, false)},
        GoodLine{"DropLender", "drop-lender", Cmd(Op::DropLender, "", 0ms, false)},
        GoodLine{"RestoreLender", "restore-lender", Cmd(Op::RestoreLender, "", 0ms, false)},
        GoodLine{"RemoveToh", "remove-toh", Cmd(Op::RemoveToh, "", 0ms, false)},
        GoodLine{"AddToh", "add-toh", Cmd(Op::AddToh, "", 0ms, false)},
        GoodLine{"FailNextBorrow", "fail-next-borrow", Cmd(Op::FailNextBorrow, "", 0ms, false)},
        GoodLine{"WaitFraction", "wait 1.5", Cmd(Op::Wait, "", 1500ms, false)},
        GoodLine{"WaitZero", "wait 0", Cmd(Op::Wait, "", 0ms, false)},
        GoodLine{"WaitLog", "wait-log LED controller acquired",
                 Cmd(Op::WaitLog, "LED controller acquired", 0ms, false)},
        GoodLine{"WaitLedsOn", "wait-leds on", Cmd(Op::WaitLeds, "", 0ms, true)},
        GoodLine{"WaitLedsOff", "wait-leds off", Cmd(Op::WaitLeds, "", 0ms, false)},
        GoodLine{"Sigterm", "sigterm", Cmd(Op::Sigterm, "", 0ms, false)}),
    [](const testing::TestParamInfo<GoodLine>& info) { return info.param.name; });

// A line that must be refused, and the exact error text it must produce.
struct BadLine {
    std::string name;
    std::string line;
    std::string error;
};

void PrintTo(const BadLine& c, std::ostream* os) {
    *os << c.name << ": \"" << c.line << "\"";
}

class StoryBadLineTest : public testing::TestWithParam<BadLine> {};

// No line prefix is expected here: ParseStoryLine gives the bare reason, and ParseStory adds the
// "line N: " prefix, as a later test shows.
TEST_P(StoryBadLineTest, IsRefusedWithItsReason) {
    std::string error;
    EXPECT_FALSE(ParseStoryLine(GetParam().line, 1, &error));
    EXPECT_EQ(error, GetParam().error);
}

// wait accepts only a plain number from 0 to 600; a word, a unit suffix, a negative number, 601
// and nan each get the same message. A call path must be a single token that starts with '/'.
// wait-log followed only by spaces counts as having no text.
INSTANTIATE_TEST_SUITE_P(
    Commands, StoryBadLineTest,
    testing::Values(
        BadLine{"Unknown", "ring-twice /c", "unknown command \"ring-twice\""},
        BadLine{"BareWithArgument", "sigterm now", "sigterm takes no argument"},
        BadLine{"RingWithoutPath", "ring", "ring needs a call path"},
        BadLine{"RelativePath", "answer call/1", "answer needs one call path starting with '/'"},
        BadLine{"TwoPaths", "hangup /a /b", "hangup needs one call path starting with '/'"},
        BadLine{"WaitWithoutSeconds", "wait", "wait needs seconds between 0 and 600"},
        BadLine{"WaitWord", "wait long", "wait needs seconds between 0 and 600"},
        BadLine{"WaitTrailing", "wait 2s", "wait needs seconds between 0 and 600"},
        BadLine{"WaitNegative", "wait -1", "wait needs seconds between 0 and 600"},
        BadLine{"WaitTooLong", "wait 601", "wait needs seconds between 0 and 600"},
        BadLine{"WaitNaN", "wait nan", "wait needs seconds between 0 and 600"},
        BadLine{"WaitLogEmpty", "wait-log   ", "wait-log needs the text of a log line"},
        BadLine{"WaitLedsOther", "wait-leds dim", "wait-leds needs on or off"}),
    [](const testing::TestParamInfo<BadLine>& info) { return info.param.name; });

TEST(StoryTest, SkipsBlankAndCommentLinesAndKeepsLineNumbers) {
    std::string error;
    const auto story = ParseStory("# a story\n\nstock-stop\n   # indented comment\nwait 1", &error);
    ASSERT_TRUE(story) << error;
    ASSERT_EQ(story->size(), 2u);
    EXPECT_EQ((*story)[0].op, Op::StockStop);
    EXPECT_EQ((*story)[0].line, 3);
    EXPECT_EQ((*story)[1].op, Op::Wait);
    EXPECT_EQ((*story)[1].line, 5);
}

TEST(StoryTest, NamesTheLineOfTheFirstMistake) {
    std::string error;
    EXPECT_FALSE(ParseStory("stock-stop\nring\nbogus\n", &error));
    EXPECT_EQ(error, "line 2: ring needs a call path");
}

TEST(StoryTest, BuiltInStoryParsesAndEndsWithTheStop) {
    std::string error;
    const auto story = ParseStory(DefaultStory(), &error);
    ASSERT_TRUE(story) << error;
    ASSERT_FALSE(story->empty());
    EXPECT_EQ(story->back().op, Op::Sigterm);
    // Counts the Ring commands; changing the number of calls in the built-in story means changing
    // the 2 below.
    int rings = 0;
    for (const StoryCommand& c : *story) {
        rings += c.op == Op::Ring ? 1 : 0;
    }
    EXPECT_EQ(rings, 2);
}

}  // namespace
}  // namespace sim
