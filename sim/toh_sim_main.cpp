// toh-sim: plays a story on a simulated phone with the daemon running against it, shows
// the LEDs while they animate, and ends with a timeline picture, a summary and a verdict.
//
//   toh-sim [--daemon PATH] [--svg PATH] [--script FILE]
//
// Without --script it plays the built-in story. --script FILE plays a command file instead
// (see sim/story_command.h); FILE "-" reads the commands from standard input, one by one
// as they come, so that a developer can type them. The exit status is 0 only if every check
// held.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sim/console.h"
#include "sim/live_view.h"
#include "sim/sim_phone.h"
#include "sim/story_command.h"
#include "sim/story_summary.h"
#include "sim/timeline_svg.h"

namespace {

constexpr int kUsageError = 2;

struct Options {
    std::string daemon = TOH_CALL_LEDS_BINARY;
    std::string svg = "toh-sim-timeline.svg";
    std::optional<std::string> script;
};

std::optional<Options> ParseArguments(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) {
            return std::nullopt;
        }
        const std::string value = argv[++i];
        if (flag == "--daemon") {
            options.daemon = value;
        } else if (flag == "--svg") {
            options.svg = value;
        } else if (flag == "--script") {
            options.script = value;
        } else {
            return std::nullopt;
        }
    }
    return options;
}

bool ReadFile(const std::string& path, std::string* text) {
    std::ifstream in(path);
    if (!in) {
        return false;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    *text = buffer.str();
    return true;
}

// Plays commands typed on standard input as they come. False once a command failed.
bool PlayInteractive(sim::SimPhone& phone, sim::Console& console) {
    const bool prompt = isatty(STDIN_FILENO) != 0;
    std::string line;
    int number = 0;
    bool ok = true;
    if (prompt) {
        console.Line(
            "type commands, one a line (stock-stop, ring PATH, answer PATH, hangup PATH, "
            "wait SECONDS, ...); Ctrl-D ends");
    }
    while (std::getline(std::cin, line)) {
        ++number;
        std::string error;
        const std::optional<sim::StoryCommand> command = sim::ParseStoryLine(line, number, &error);
        if (!error.empty()) {
            console.Line("line " + std::to_string(number) + ": " + error);
            ok = ok && prompt;  // a typo at the prompt is forgiven, one in a pipe is not
            continue;
        }
        if (command && !phone.Play(*command, &error)) {
            console.Line("line " + std::to_string(number) + ": " + error);
            ok = false;
            if (!prompt) {
                break;
            }
        }
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<Options> options = ParseArguments(argc, argv);
    if (!options) {
        std::fprintf(stderr, "usage: %s [--daemon PATH] [--svg PATH] [--script FILE|-]\n", argv[0]);
        return kUsageError;
    }

    std::vector<sim::StoryCommand> story;
    const bool from_stdin = options->script == "-";
    if (!from_stdin) {
        std::string text(sim::DefaultStory());
        if (options->script && !ReadFile(*options->script, &text)) {
            std::fprintf(stderr, "toh-sim: can't read %s: %s\n", options->script->c_str(),
                         std::strerror(errno));
            return kUsageError;
        }
        std::string error;
        std::optional<std::vector<sim::StoryCommand>> parsed = sim::ParseStory(text, &error);
        if (!parsed) {
            std::fprintf(stderr, "toh-sim: %s: %s\n",
                         options->script.value_or("built-in story").c_str(), error.c_str());
            return kUsageError;
        }
        story = std::move(*parsed);
    }

    sim::Console console(stdout, isatty(STDOUT_FILENO) != 0);
    std::string error;
    std::unique_ptr<sim::SimPhone> phone = sim::SimPhone::Start(options->daemon, console, &error);
    if (!phone) {
        std::fprintf(stderr, "toh-sim: %s\n", error.c_str());
        return 1;
    }

    bool played = true;
    sim::StoryRecord record;
    {
        sim::LiveView live(console, [&phone] { return phone->LedsNow(); });
        if (from_stdin) {
            played = PlayInteractive(*phone, console);
        } else {
            for (const sim::StoryCommand& command : story) {
                if (!phone->Play(command, &error)) {
                    console.Line("story stopped at line " + std::to_string(command.line) + ": " +
                                 error);
                    played = false;
                    break;
                }
            }
        }
        record = phone->Finish();
    }

    bool all_held = played;
    // A story that rings a call must show it; an interactive run is judged by its own rings.
    bool expect_call = !record.rings.empty();
    for (const sim::StoryCommand& command : story) {
        expect_call = expect_call || command.op == sim::StoryCommand::Op::Ring;
    }
    const std::vector<sim::StoryCheck> checks = sim::StoryChecks(record, expect_call);
    for (const sim::StoryCheck& check : checks) {
        all_held = all_held && check.held;
    }

    std::ofstream svg(options->svg);
    svg << sim::TimelineSvg(phone->TimelineOf(record));
    svg.close();
    if (svg) {
        console.Line("timeline: " + options->svg);
    } else {
        console.Line("toh-sim: can't write " + options->svg);
        all_held = false;
    }
    std::string summary = sim::StorySummary(record, checks);
    summary.pop_back();  // Line adds the last line feed
    console.Line(summary);
    console.Line(all_held ? "all checks held" : "SOME CHECKS FAILED");
    return all_held ? 0 : 1;
}
