#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// One step of a toh-sim story. A command file holds one per line:
//
//   stock-stop | stock-start        the stock LED unit stops / starts again
//   ring PATH | answer PATH | hangup PATH
//                                   the call at object path PATH rings / is answered / ends
//   drop-lender | restore-lender    the lending service gives up / takes back its bus name
//   remove-toh | add-toh            the lending service stops / starts listing the TOH object
//   fail-next-borrow                the next borrow of the accessory is refused
//   wait SECONDS                    let time pass (a decimal number, at most 600)
//   wait-log TEXT                   wait until the daemon logs a line containing TEXT
//   wait-leds on | wait-leds off    wait until the emulated chip's channels are on / off
//   sigterm                         ask the daemon to stop, and wait until it has exited
//
// Blank lines and lines starting with '#' are skipped; words are separated by blanks.
struct StoryCommand {
    enum class Op {
        StockStop,
        StockStart,
        Ring,
        Answer,
        Hangup,
        DropLender,
        RestoreLender,
        RemoveToh,
        AddToh,
        FailNextBorrow,
        Wait,
        WaitLog,
        WaitLeds,
        Sigterm,
    };

    Op op = Op::Wait;
    // The call path (Ring, Answer, Hangup) or the text awaited (WaitLog).
    std::string text;
    // How long to wait (Wait).
    std::chrono::milliseconds duration{0};
    // The wanted channel state (WaitLeds).
    bool on = false;
    // 1-based line in its file, for messages.
    int line = 0;

    bool operator==(const StoryCommand&) const = default;
};

// One line of a command file; nullopt for a blank or comment line. A malformed line
// sets *error ("unknown command \"x\"", ...) and returns nullopt.
std::optional<StoryCommand> ParseStoryLine(std::string_view line, int number, std::string* error);

// A whole command file. A malformed line stops the parse: nullopt, and *error names it
// ("line 3: ring needs a call path").
std::optional<std::vector<StoryCommand>> ParseStory(std::string_view text, std::string* error);

// What the step does, in words, for the story's output and the timeline's marks.
std::string Describe(const StoryCommand& command);

// The story that toh-sim plays when given no command file.
std::string_view DefaultStory();

}  // namespace sim
