/*
 * Tests logging. FormatLogLine stamps a message with the local time as "YYYY/MM/DD HH:MM:SS " and
 * ends it with exactly one line feed. Logger writes whole lines to a descriptor even from many
 * threads at once. While a LogCapture lives, Log sends messages to its sink; after that they go to
 * standard error. Fatal prints its line and exits with code 1 without running exit handlers.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.h"

namespace base {
namespace {

using namespace std::chrono;

// Runs each case in a given TZ and puts the process's own TZ back afterwards.
class BaseFormatLogLineTest : public ::testing::Test {
  protected:
    // The process's TZ is saved so TearDown can restore it or, if there was none, unset it.
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) {
            saved_tz_ = tz;
        }
    }
    void TearDown() override {
        if (saved_tz_) {
            setenv("TZ", saved_tz_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        // tzset makes the C library read TZ again, and local-time conversion does not see the
        // change without it.
        tzset();
    }
    static void UseZone(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }

  private:
    std::optional<std::string> saved_tz_;
};

system_clock::time_point Utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
    // The date is counted in days since the epoch, then the time of day is added, giving a UTC
    // instant.
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

TEST_F(BaseFormatLogLineTest, StampsTheLocalTime) {
    const auto march = Utc(2024, 3, 5, 7, 8, 9);
    const struct {
        const char* tz;
        system_clock::time_point when;
        const char* line;
    } cases[] = {
        {"UTC", march, "2024/03/05 07:08:09 hello\n"},
        {"UTC", march + 999ms, "2024/03/05 07:08:09 hello\n"},
        {"UTC", Utc(2024, 11, 22, 13, 14, 15), "2024/11/22 13:14:15 hello\n"},
        {"UTC", Utc(2001, 2, 3, 4, 5, 6), "2001/02/03 04:05:06 hello\n"},
        // POSIX zones: three hours east, eight hours west of UTC.
        {"XYZ-3", march, "2024/03/05 10:08:09 hello\n"},
        {"XYZ+8", march, "2024/03/04 23:08:09 hello\n"},
        {"XYZ-3", Utc(2023, 12, 31, 23, 59, 59), "2024/01/01 02:59:59 hello\n"},
        // A zone with summer time.
        {"Europe/Helsinki", Utc(2024, 1, 15, 12, 0, 0), "2024/01/15 14:00:00 hello\n"},
        {"Europe/Helsinki", Utc(2024, 7, 1, 12, 0, 0), "2024/07/01 15:00:00 hello\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tz);
        UseZone(c.tz);
        // Fractions of a second are dropped, so 999ms past the second still stamps 07:08:09. POSIX
        // "XYZ-3" lies three hours east (07:08 becomes 10:08), while "XYZ+8" moves back to 23:08
        // on the previous day.
        EXPECT_EQ(FormatLogLine(c.when, "hello"), c.line);
    }
}

TEST_F(BaseFormatLogLineTest, EndsWithExactlyOneLineFeedAndStampsOnlyTheFirstLine) {
    UseZone("UTC");
    const auto when = Utc(2024, 3, 5, 7, 8, 9);
    const struct {
        const char* message;
        const char* line;
    } cases[] = {
        {"ready", "2024/03/05 07:08:09 ready\n"},
        {"ready\n", "2024/03/05 07:08:09 ready\n"},
        {"first\nsecond", "2024/03/05 07:08:09 first\nsecond\n"},
        {"first\nsecond\n", "2024/03/05 07:08:09 first\nsecond\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(FormatLogLine(when, c.message), c.line);
    }
}

// "YYYY/MM/DD HH:MM:SS ": digits and separators in their places.
bool HasStamp(std::string_view line) {
    // The shape is 20 characters long, so the message starts at offset 20.
    constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
    if (line.size() < kShape.size()) {
        return false;
    }
    for (std::size_t i = 0; i < kShape.size(); ++i) {
        // isdigit needs a value that fits unsigned char, hence the cast.
        const bool ok = kShape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                                         : line[i] == kShape[i];
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Some lines are longer than PIPE_BUF, so that the kernel alone would not keep
// them whole.
std::string Message(int thread, int n) {
    // Every fourth line is 6000 bytes, longer than Linux's 4096-byte PIPE_BUF, and the others grow
    // from 40 bytes. For example, Message(2, 5) is "t2 n5 " followed by 45 'c's.
    const std::size_t length = n % 4 == 0 ? 6000 : 40 + n;
    return "t" + std::to_string(thread) + " n" + std::to_string(n) + " " +
           std::string(length, static_cast<char>('a' + thread));
}

TEST(BaseLoggerTest, LinesOfConcurrentThreadsStayWhole) {
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string output;
    // The reader drains the pipe while the writers run, so a full pipe cannot block them. read
    // returns 0 once the write end is closed.
    std::jthread reader([&] {
        char buf[1 << 16];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) {
            output.append(buf, static_cast<std::size_t>(n));
        }
    });
    {
        // The writers are declared after the logger, so they are joined before the logger is
        // destroyed at the end of the block.
        Logger logger(fds[1]);
        std::vector<std::jthread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([&logger, t] {
                for (int n = 0; n < kLines; ++n) {
                    logger.Print(Message(t, n));
                }
            });
        }
    }
    // Closing the write end gives the reader end-of-file, and only after that can the reader be
    // joined.
    close(fds[1]);
    reader.join();
    close(fds[0]);

    ASSERT_FALSE(output.empty());
    ASSERT_EQ(output.back(), '\n');
    std::vector<int> next(kThreads, 0);
    int lines = 0;
    std::string_view rest = output;
    while (!rest.empty()) {
        // The output is known to end with a line feed, so find always succeeds here.
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        ++lines;
        ASSERT_TRUE(HasStamp(line)) << "line " << lines << ": " << line.substr(0, 60);
        const std::string_view message = line.substr(20);
        int t = -1;
        int n = -1;
        // The first 20 characters of the message are enough for the longest prefix, "t3 n199 ".
        ASSERT_EQ(std::sscanf(std::string(message.substr(0, 20)).c_str(), "t%d n%d", &t, &n), 2)
            << "line " << lines << ": " << message.substr(0, 60);
        ASSERT_TRUE(t >= 0 && t < kThreads) << "line " << lines;
        // Each thread's lines must come out in the order it wrote them.
        ASSERT_EQ(n, next[t]) << "line " << lines << " of thread " << t;
        // Comparing the whole message catches bytes from another line spliced into it.
        ASSERT_EQ(message, Message(t, n)) << "line " << lines << " is broken";
        ++next[t];
    }
    EXPECT_EQ(lines, kThreads * kLines);
}

TEST(BaseLogCaptureTest, TakesTheMessagesOfLogWhileItLives) {
    std::vector<std::string> captured;
    {
        // The sink receives the bare message, without a stamp or a final line feed.
        LogCapture capture([&](std::string_view message) { captured.emplace_back(message); });
        Log("first");
        // The capture also takes messages from threads other than the one that made it.
        std::jthread([] { Log("from another thread\nsecond line"); }).join();
    }
    EXPECT_EQ(captured, (std::vector<std::string>{"first", "from another thread\nsecond line"}));

    // After the capture, messages go back to the logger and the sink is not called.
    std::vector<std::string> later;
    {
        LogCapture capture([&](std::string_view message) { later.emplace_back(message); });
    }
    ::testing::internal::CaptureStderr();
    Log("to standard error");
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(later.empty());
    // The stamp comes first, so only the end of the line is matched.
    EXPECT_TRUE(printed.ends_with(" to standard error\n")) << printed;
}

TEST(BaseLoggerDeathTest, FatalPrintsTheLineAndExitsAtOnce) {
    // The "threadsafe" style runs the death test in a freshly started copy of the test binary.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            struct AtExit {
                // If this destructor or the atexit handler ran, its text would appear after the
                // line, and the regex below accepts nothing there.
                ~AtExit() { std::fputs("static destructor ran\n", stderr); }
            };
            static AtExit at_exit;
            std::atexit([] { std::fputs("atexit handler ran\n", stderr); });
            Fatal("cannot go on");
        },
        ::testing::ExitedWithCode(1),
        // The whole of standard error: the line and nothing after it.
        "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} cannot go on\n$");
}

}  // namespace
}  // namespace base
