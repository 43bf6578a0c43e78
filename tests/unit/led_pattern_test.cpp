/*
 * Checks the pattern defaults, validatePattern's ranges and error texts, and encodeDuration's
 * mapping from a duration to a 4-bit timing code. Each duration field is bounded to 0..7.03125 s
 * and Repeat to 0..15, and Repeat is reported before any duration. The code cases fit a rule where
 * code n stands for n squared times 31.25 ms, and a duration gets the code nearest the square root
 * of its ratio to 31.25 ms. For example, 2 s is 64 times 31.25 ms, so its code is 8.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "led/pattern.h"
#include "led/pattern_rules.h"

namespace led {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Maps an error to its text and no error to a fixed marker, so a single string comparison covers
// both outcomes.
std::string ErrorText(const base::MaybeError& e) {
    return e ? e->Text() : "<no error>";
}

TEST(LedPatternTest, Defaults) {
    // Every notification time is 1.125 s, which is 36 times 31.25 ms and so code 6, with no delay,
    // repeat 0 and full brightness.
    EXPECT_EQ(DefaultNotificationPattern(), (Pattern{.Rise = 1'125'000'000ns,
                                                     .Hold = 1'125'000'000ns,
                                                     .Decay = 1'125'000'000ns,
                                                     .Off = 1'125'000'000ns,
                                                     .Delay = 0ns,
                                                     .Repeat = 0,
                                                     .Brightness = 255}));
    // The call pattern has no rise or decay: 280 ms on and 280 ms off, each encoding to code 3.
    EXPECT_EQ(DefaultCallPattern(), (Pattern{.Rise = 0ns,
                                             .Hold = 280'000'000ns,
                                             .Decay = 0ns,
                                             .Off = 280'000'000ns,
                                             .Delay = 0ns,
                                             .Repeat = 0,
                                             .Brightness = 255}));
    EXPECT_EQ(validatePattern(DefaultNotificationPattern()), std::nullopt);
    EXPECT_EQ(validatePattern(DefaultCallPattern()), std::nullopt);
}

// Each time alone at the maximum, one nanosecond over it and one under zero.
TEST(LedPatternTest, DurationBounds) {
    // Pointers to members let one loop set each duration field in turn on an otherwise default
    // Pattern.
    const struct {
        const char* name;
        nanoseconds Pattern::*field;
    } fields[] = {
        {"rise", &Pattern::Rise}, {"hold", &Pattern::Hold},   {"decay", &Pattern::Decay},
        {"off", &Pattern::Off},   {"delay", &Pattern::Delay},
    };
    for (const auto& f : fields) {
        SCOPED_TRACE(f.name);
        // The message carries the field's name, so a check that reports the wrong field fails
        // here.
        const std::string out_of_range = std::string(f.name) + " must be between 0 and 7.03125s";
        const struct {
            nanoseconds value;
            std::string want;
        } cases[] = {
            {0ns, "<no error>"},
            {7'031'250'000ns, "<no error>"},
            {7'031'250'001ns, out_of_range},
            {8s, out_of_range},
            {-1ns, out_of_range},
            {nanoseconds::min(), out_of_range},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.value.count() << "ns");
            // The 0ns case passes, which shows that a default Pattern is in range; only the field
            // under test can make it fail.
            Pattern p;
            p.*f.field = c.value;
            EXPECT_EQ(ErrorText(validatePattern(p)), c.want);
        }
    }
}

TEST(LedPatternTest, RepeatAndBrightness) {
    Pattern p;
    p.Repeat = 15;
    EXPECT_EQ(validatePattern(p), std::nullopt);
    p.Repeat = 16;
    // 16 is the first value past the 0..15 range.
    EXPECT_EQ(ErrorText(validatePattern(p)), "repeat must be between 0 and 15");
    p.Repeat = 255;
    EXPECT_EQ(ErrorText(validatePattern(p)), "repeat must be between 0 and 15");

    // The repeat count is reported first, whatever else is out of range.
    p.Repeat = 16;
    p.Off = 8s;
    p.Rise = -1ns;
    EXPECT_EQ(ErrorText(validatePattern(p)), "repeat must be between 0 and 15");

    // Brightness is not tested: every value goes to the chip as it is.
    for (int b : {0, 1, 128, 255}) {
        // Designated initialisers leave every other field at its default, so only the brightness
        // varies.
        EXPECT_EQ(validatePattern(Pattern{.Brightness = static_cast<std::uint8_t>(b)}),
                  std::nullopt)
            << b;
    }
}

// The cases sit on both sides of the points where rounding changes the code. 7.8 ms lies under
// 7.8125 ms, the half-way point between codes 0 and 1. 70.3 ms lies under 70.3125 ms, the half-way
// point between codes 1 and 2.
TEST(LedPatternTest, TimeCodes) {
    const struct {
        nanoseconds d;
        int code;
    } cases[] = {
        {0ns, 0},
        {7'800'000ns, 0},
        // sqrt(0.25) = 0.5: a half rounds away from zero.
        {7'812'500ns, 1},
        {31'250'000ns, 1},
        {70'300'000ns, 1},
        // sqrt(2.25) = 1.5.
        {70'312'500ns, 2},
        {125ms, 2},
        // sqrt(8.96) ≈ 2.993.
        {280ms, 3},
        {281'250'000ns, 3},
        {500ms, 4},
        {1'125'000'000ns, 6},
        {2s, 8},
        {7'031'250'000ns, 15},
        // Clamped: only validated times are encoded, but the code never leaves 4 bits.
        {8s, 15},
        {nanoseconds::max(), 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.d.count() << "ns");
        EXPECT_EQ(encodeDuration(c.d), c.code);
    }
}

}  // namespace
}  // namespace led
