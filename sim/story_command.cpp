/*
 * Parses toh-sim story text into StoryCommand values and describes them in words. ParseStory
 * splits the text at newlines, numbers the lines from 1 and passes each to ParseStoryLine. That
 * function trims blanks, skips blank and '#' lines, and matches the first word against the bare
 * and call-path tables before the three wait forms. Both a skipped line and an error return
 * nullopt; the two are told apart by whether the error string was set. Describe supplies the
 * console and timeline text, and DefaultStory the built-in script.
 */
#include "sim/story_command.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace sim {
namespace {

using Op = StoryCommand::Op;

// The tables are searched in order, and a word must match a name exactly, case included.
struct Word {
    std::string_view name;
    Op op;
};

// Commands that take no argument.
constexpr Word kBare[] = {
    {"stock-stop", Op::StockStop},
    {"stock-start", Op::StockStart},
    {"drop-lender", Op::DropLender},
    {"restore-lender", Op::RestoreLender},
    {"remove-toh", Op::RemoveToh},
    {"add-toh", Op::AddToh},
    {"fail-next-borrow", Op::FailNextBorrow},
    {"sigterm", Op::Sigterm},
};

// Commands that take a call path.
constexpr Word kCall[] = {
    {"ring", Op::Ring},
    {"answer", Op::Answer},
    {"hangup", Op::Hangup},
};

// Upper bound, in seconds, for a wait; the error text quotes the same bound.
constexpr double kLongestWait = 600;

// Carriage return counts as a blank, so CRLF lines trim cleanly. Newline is absent because
// ParseStory has already split on it.
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && IsBlank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// Splits off the first word; `rest` keeps the remainder, trimmed.
std::string_view FirstWord(std::string_view line, std::string_view* rest) {
    // "ring  /a  " gives "ring" with rest "/a"; an empty line gives two empty parts.
    size_t end = 0;
    while (end < line.size() && !IsBlank(line[end])) {
        ++end;
    }
    *rest = Trim(line.substr(end));
    return line.substr(0, end);
}

// Sets the message and yields nullopt in one expression for each error return.
std::optional<StoryCommand> Fail(std::string* error, std::string text) {
    *error = std::move(text);
    return std::nullopt;
}

}  // namespace

std::optional<StoryCommand> ParseStoryLine(std::string_view line, int number, std::string* error) {
    line = Trim(line);
    // '#' starts a comment only at the start of the trimmed line, so "wait-log a # b" waits for
    // the text "a # b".
    if (line.empty() || line.front() == '#') {
        return std::nullopt;
    }
    std::string_view rest;
    const std::string_view word = FirstWord(line, &rest);
    StoryCommand command;
    command.line = number;
    const std::string name(word);

    for (const Word& w : kBare) {
        if (word == w.name) {
            // Trailing words make the line an error rather than being ignored.
            if (!rest.empty()) {
                return Fail(error, name + " takes no argument");
            }
            command.op = w.op;
            return command;
        }
    }
    for (const Word& w : kCall) {
        if (word == w.name) {
            std::string_view extra;
            // The path must be the only word and begin with '/': "ring call1" fails, and so does
            // "ring /a /b".
            const std::string_view path = FirstWord(rest, &extra);
            if (path.empty()) {
                return Fail(error, name + " needs a call path");
            }
            if (!extra.empty() || path.front() != '/') {
                return Fail(error, name + " needs one call path starting with '/'");
            }
            command.op = w.op;
            command.text = std::string(path);
            return command;
        }
    }
    if (word == "wait") {
        // The copy gives strtod a terminated string. The whole text must be consumed and the value
        // must lie in 0..600. The negated test also rejects NaN, so "nan" fails. "1.5" gives 1500
        // ms, and "0.0004" rounds to 0 ms.
        const std::string seconds(rest);
        char* end = nullptr;
        errno = 0;
        const double value = seconds.empty() ? NAN : std::strtod(seconds.c_str(), &end);
        if (seconds.empty() || errno != 0 || end != seconds.c_str() + seconds.size() ||
            !(value >= 0 && value <= kLongestWait)) {
            return Fail(error, "wait needs seconds between 0 and 600");
        }
        command.op = Op::Wait;
        command.duration = std::chrono::milliseconds(std::lround(value * 1000));
        return command;
    }
    if (word == "wait-log") {
        if (rest.empty()) {
            return Fail(error, "wait-log needs the text of a log line");
        }
        command.op = Op::WaitLog;
        // Keeps inner spaces; the text is matched as a substring of a log message.
        command.text = std::string(rest);
        return command;
    }
    if (word == "wait-leds") {
        // Only exactly "on" or "off" is accepted, with no other case and no extra words.
        if (rest != "on" && rest != "off") {
            return Fail(error, "wait-leds needs on or off");
        }
        command.op = Op::WaitLeds;
        command.on = rest == "on";
        return command;
    }
    return Fail(error, "unknown command \"" + name + "\"");
}

std::optional<std::vector<StoryCommand>> ParseStory(std::string_view text, std::string* error) {
    std::vector<StoryCommand> commands;
    int number = 0;
    while (!text.empty()) {
        ++number;
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // After the last newline the text becomes empty, so a trailing newline adds no line, while
        // "a\n\nb" counts three lines.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        std::string why;
        std::optional<StoryCommand> command = ParseStoryLine(line, number, &why);
        // A fresh `why` on each line means only this line's error can be non-empty here.
        if (!why.empty()) {
            *error = "line " + std::to_string(number) + ": " + why;
            return std::nullopt;
        }
        if (command) {
            commands.push_back(std::move(*command));
        }
    }
    return commands;
}

std::string Describe(const StoryCommand& c) {
    switch (c.op) {
        case Op::StockStop:
            return "the stock LED unit stops";
        case Op::StockStart:
            return "the stock LED unit starts again";
        case Op::Ring:
            return "call " + c.text + " rings";
        case Op::Answer:
            return "call " + c.text + " is answered";
        case Op::Hangup:
            return "call " + c.text + " ends";
        case Op::DropLender:
            return "the lending service leaves the bus";
        case Op::RestoreLender:
            return "the lending service is back on the bus";
        case Op::RemoveToh:
            return "the TOH object goes away";
        case Op::AddToh:
            return "the TOH object is back";
        case Op::FailNextBorrow:
            return "the next borrow will be refused";
        case Op::Wait:
            // "wait 1.5" is described as "wait 1500 ms".
            return "wait " + std::to_string(c.duration.count()) + " ms";
        case Op::WaitLog:
            return "wait for the daemon to log \"" + c.text + "\"";
        case Op::WaitLeds:
            return c.on ? "wait for the LEDs to light" : "wait for the LEDs to go off";
        case Op::Sigterm:
            return "SIGTERM to the daemon";
    }
    // Reached only for a value outside the enumeration.
    return "?";
}

// Stops and restarts the stock unit around two calls, one answered and one hung up. Each call must
// light the LEDs and then turn them off. The script ends with SIGTERM, and its wait-log lines key
// on the daemon's own log texts.
std::string_view DefaultStory() {
    return R"(# The stock LED unit runs: the daemon leaves the LEDs alone.
wait-log Original Velto behavior enabled
stock-stop
wait-log LED controller acquired
ring /org/nemomobile/voicecall/call/1
wait-leds on
wait 1.5
answer /org/nemomobile/voicecall/call/1
wait-leds off
wait 0.5
ring /org/nemomobile/voicecall/call/2
wait-leds on
wait 1.5
hangup /org/nemomobile/voicecall/call/2
wait-leds off
wait 0.5
stock-start
wait-log Original Velto behavior enabled
wait 0.5
stock-stop
wait-log LED controller acquired
wait 0.5
sigterm
)";
}

}  // namespace sim
