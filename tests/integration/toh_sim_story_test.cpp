// toh-sim as a user runs it: the daemon binary on the simulated phone, the built-in story
// and command files, judged by toh-sim's exit status, its output and its picture.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

// Needed so that posix_spawn can hand toh-sim the test's own environment.
extern char** environ;

namespace {

struct SimRun {
    // The exit code, or 128 plus the signal number when a signal ended the run; it stays -1 when
    // toh-sim could not be started.
    int status = -1;
    std::string output;  // standard output and standard error, interleaved
};

// A file that cannot be opened gives an empty string, so a missing picture fails the checks on its
// content instead of throwing.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs toh-sim with `args`, its output into a file (so it is not a terminal).
SimRun RunTohSim(const TempDir& dir, std::vector<std::string> args) {
    // Lives in the test's temporary directory and is truncated on each run, so output from an
    // earlier run cannot leak into a later one.
    const std::string out = dir.path() + "/output.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Must come after the open: the dup2 copies the new stdout onto stderr, so both streams land
    // in one file in the order they were written.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // Stdin is /dev/null, so toh-sim reads end of file at once and never waits for the runner's
    // terminal.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // `args` is taken by value, so putting the binary path in as argv[0] leaves the caller's
    // vector untouched.
    args.insert(args.begin(), TOH_SIM_BINARY);
    // These pointers point into the strings in `args`, which must stay alive and unchanged until
    // posix_spawn has copied them.
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    SimRun run;
    // posix_spawn returns an error number rather than setting errno; zero means the child started.
    const int spawned = posix_spawn(&pid, TOH_SIM_BINARY, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ADD_FAILURE() << "can't start toh-sim: " << spawned;
        // `run` keeps status -1 and empty output, so the caller's checks fail as well.
        return run;
    }
    int status = 0;
    // Waits with no time limit, so a toh-sim that hangs also hangs the test.
    waitpid(pid, &status, 0);
    // For example, a child killed by SIGKILL (9) gives 137, the way a shell reports it.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Read only after the child has ended, so every byte it wrote is in the file.
    run.output = ReadAll(out);
    return run;
}

// Each of `texts` appears in `output`, in this order.
testing::AssertionResult InOrder(const std::string& output, const std::vector<std::string>& texts) {
    // Each search starts just past the end of the previous match. For output "ab ab" and texts
    // {"ab", "ab"}, the first is found at 0, `at` becomes 2, and the second is found at 3.
    size_t at = 0;
    for (const std::string& text : texts) {
        const size_t found = output.find(text, at);
        if (found == std::string::npos) {
            // Names the first text that is missing and the offset the search started from.
            return testing::AssertionFailure() << "\"" << text << "\" missing after offset " << at;
        }
        at = found + text.size();
    }
    return testing::AssertionSuccess();
}

void WriteFile(const std::string& path, const std::string& text) {
    // The temporary stream is flushed and closed at the end of the statement, before the caller
    // goes on to run toh-sim.
    std::ofstream(path) << text;
}

TEST(TohSimStoryTest, BuiltInStoryHoldsAndLeavesThePicture) {
    TempDir dir;
    const std::string svg = dir.path() + "/timeline.svg";
    // Without --script, toh-sim plays its built-in story.
    const SimRun run = RunTohSim(dir, {"--svg", svg});
    EXPECT_EQ(run.status, 0) << run.output;
    // Because each search starts after the previous match, the texts listed twice, such as
    // "Original Velto behavior enabled", must each appear twice in the output.
    EXPECT_TRUE(InOrder(run.output,
                        {
                            "daemon | ",
                            "LED daemon started",
                            "Original Velto behavior enabled",
                            ">> the stock LED unit stops",
                            "LED controller acquired",
                            ">> call /org/nemomobile/voicecall/call/1 rings",
                            "  LEDs  0 ",
                            ">> call /org/nemomobile/voicecall/call/1 is answered",
                            ">> call /org/nemomobile/voicecall/call/2 rings",
                            ">> call /org/nemomobile/voicecall/call/2 ends",
                            ">> the stock LED unit starts again",
                            "Original Velto behavior enabled",
                            ">> the stock LED unit stops",
                            "LED controller acquired",
                            // No "LED daemon stopping": the watcher ends on the same
                            // signal, and when its report is taken first that line is
                            // rightly skipped.
                            ">> SIGTERM to the daemon",
                            "timeline: " + svg,
                            "loans taken:      2",
                            "loans given back: 2",
                            "call /org/nemomobile/voicecall/call/1: chip programmed",
                            "call /org/nemomobile/voicecall/call/2: chip programmed",
                            "daemon exit status: 0",
                            "[ok]     the call pattern showed on the emulated chip",
                            "all checks held",
                        }))
        << run.output;
    // Checks the whole output, not only the parts after the matched texts.
    EXPECT_EQ(run.output.find("FAILED"), std::string::npos) << run.output;
    const std::string picture = ReadAll(svg);
    // Only the first 200 characters are printed on failure, so a large picture does not flood the
    // log.
    EXPECT_TRUE(picture.starts_with("<svg ")) << picture.substr(0, 200);
    EXPECT_TRUE(picture.ends_with("</svg>\n"));
    EXPECT_NE(picture.find("<path d="), std::string::npos);
    // The label of the first ring must appear as the full content of a text element.
    EXPECT_NE(picture.find(">call /org/nemomobile/voicecall/call/1 rings</text>"),
              std::string::npos);
}

TEST(TohSimStoryTest, CommandFileWithARefusedBorrowAndALostAccessory) {
    TempDir dir;
    const std::string script = dir.path() + "/story.txt";
    // Each wait-* line blocks until its log line or LED state appears, so the next command runs at
    // a known point of the story.
    WriteFile(script, R"(# the first borrow is refused; the retry takes the LEDs
wait-log Original Velto behavior enabled
fail-next-borrow
stock-stop
wait-log failed to create LED controller
wait-log LED controller acquired
ring /call/7
wait-leds on
wait 0.8
hangup /call/7
wait-leds off
# the accessory goes away and comes back
remove-toh
wait-log Original Velto behavior enabled
add-toh
wait-log LED controller acquired
sigterm
)");
    // Both a command file and a picture path are given in the same run.
    const SimRun run = RunTohSim(dir, {"--script", script, "--svg", dir.path() + "/t.svg"});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(InOrder(run.output,
                        {
                            ">> the next borrow will be refused",
                            "failed to create LED controller",
                            "LED controller acquired",
                            ">> call /call/7 rings",
                            ">> the TOH object goes away",
                            "Original Velto behavior enabled",
                            ">> the TOH object is back",
                            "LED controller acquired",
                            "loans taken:      2",
                            "loans given back: 2",
                            "all checks held",
                        }))
        << run.output;
}

TEST(TohSimStoryTest, MistakeInACommandFileIsNamedBeforeAnythingStarts) {
    TempDir dir;
    const std::string script = dir.path() + "/story.txt";
    WriteFile(script, "stock-stop\nring\n");
    const SimRun run = RunTohSim(dir, {"--script", script});
    // Exit status 2 marks the mistake in the command file.
    EXPECT_EQ(run.status, 2);
    // Compares the whole output, so no line from a started story may come before the message.
    EXPECT_EQ(run.output, "toh-sim: " + script + ": line 2: ring needs a call path\n");
}

}  // namespace
