#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/duration.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(BaseFormatDurationTest, Table) {
    const struct {
        nanoseconds d;
        std::string text;
    } cases[] = {
        {0ns, "0s"},
        // Under a second: the largest unit that keeps an integer part.
        {1ns, "1ns"},
        {999ns, "999ns"},
        {1us, "1µs"},
        {1500ns, "1.5µs"},
        {999'999ns, "999.999µs"},
        {1ms, "1ms"},
        {1500us, "1.5ms"},
        {200ms, "200ms"},
        {999ms, "999ms"},
        // Seconds, with only the significant decimals.
        {1s, "1s"},
        {2s, "2s"},
        {3s, "3s"},
        {5s, "5s"},
        {1500ms, "1.5s"},
        {7'031'250'000ns, "7.03125s"},
        {1'000'000'001ns, "1.000000001s"},
        {59'999'999'999ns, "59.999999999s"},
        // From a minute on: hours and minutes, zero parts included below the largest.
        {60s, "1m0s"},
        {90s, "1m30s"},
        {3600s, "1h0m0s"},
        {3661s, "1h1m1s"},
        {3661s + 500ms, "1h1m1.5s"},
        // Negative durations carry a sign in front.
        {-1ns, "-1ns"},
        {-1500ms, "-1.5s"},
        {-90s, "-1m30s"},
        // The extremes of the count.
        {nanoseconds::max(), "2562047h47m16.854775807s"},
        {nanoseconds::min(), "-2562047h47m16.854775808s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.d.count() << "ns");
        EXPECT_EQ(FormatDuration(c.d), c.text);
    }
}

}  // namespace
}  // namespace base
