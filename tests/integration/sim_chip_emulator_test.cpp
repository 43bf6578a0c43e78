/*
 * Drives a ChipEmulator from the driver's end of a socket pair and checks what it records. Each
 * two-byte packet becomes a timestamped register write and updates the register file, and a packet
 * of any other length is kept apart as malformed. The emulator also notices when the last copy of
 * the driver's end is closed. ChipTest sends raw packets, and WriteAll waits until the running
 * total of well-formed writes has arrived, so the checks that follow see them. The brightness
 * tests replay a driver's set-up from PatternWrites and ask ChannelBrightness for instants
 * measured from the enabling write, whose time TimeOf reads back from the write log.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "sim/chip_emulator.h"

namespace {

using namespace std::chrono_literals;
using sim::ChipEmulator;
using ::testing::ElementsAre;

// Hang guard only: everything here happens within milliseconds.
constexpr auto kHangGuard = 10s;

// A chip and the driver's end of its socket, which the test writes to.
class ChipTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        // StartPair fills fd_ with the driver's end and returns null with a message in error when
        // the pair cannot be set up; the assertion then stops the test before anything touches
        // chip_.
        chip_ = ChipEmulator::StartPair(&fd_, &error);
        ASSERT_NE(chip_, nullptr) << error;
    }
    void TearDown() override { CloseDriverEnd(); }

    void Send(std::vector<uint8_t> bytes) {
        // One send must carry the whole packet, since the emulator judges a packet by its length;
        // a partial send would turn into malformed packets.
        ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }
    void WriteAll(const std::vector<std::pair<uint8_t, uint8_t>>& writes) {
        for (auto [reg, value] : writes) {
            Send({reg, value});
        }
        // WaitForWrites takes a total, not an increment, so written_ keeps the running count
        // across calls: two WriteAll calls of 20 and then 1 writes wait for 20 and then for 21.
        // Packets sent through Send alone are not added here, because malformed packets are not
        // writes.
        size_t expected = writes.size() + written_;
        written_ = expected;
        ASSERT_TRUE(chip_->WaitForWrites(expected, kHangGuard));
    }
    void CloseDriverEnd() {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    // The time of the last write of `value` to `reg`.
    ChipEmulator::Clock::time_point TimeOf(uint8_t reg, uint8_t value) const {
        // Stays the clock's epoch when no write matches; the loop does not stop at the first
        // match, so the last matching write wins, which the restart test relies on.
        ChipEmulator::Clock::time_point at{};
        for (const sim::RegisterWrite& w : chip_->Writes()) {
            if (w.reg == reg && w.value == value) {
                at = w.at;
            }
        }
        return at;
    }

    std::unique_ptr<ChipEmulator> chip_;
    int fd_ = -1;
    size_t written_ = 0;
};

TEST_F(ChipTest, RecordsWritesInOrderAndKeepsTheRegisterFile) {
    WriteAll({{0x30, 0x00}, {0x01, 0x01}, {0x37, 0x03}, {0x37, 0x66}});
    using Pair = std::pair<uint8_t, uint8_t>;
    // WritePairs keeps every write in arrival order, including both writes to 0x37, while the
    // register file keeps only the last one.
    EXPECT_THAT(chip_->WritePairs(), ElementsAre(Pair(0x30, 0x00), Pair(0x01, 0x01),
                                                 Pair(0x37, 0x03), Pair(0x37, 0x66)));
    auto writes = chip_->Writes();
    for (size_t i = 1; i < writes.size(); ++i) {
        EXPECT_LE(writes[i - 1].at, writes[i].at);
    }
    EXPECT_EQ(chip_->Register(0x37), 0x66);
    EXPECT_EQ(chip_->Register(0x01), 0x01);
    // A register that was never written reads as zero.
    EXPECT_EQ(chip_->Register(0x38), 0x00);
    EXPECT_EQ(chip_->Registers()[0x37], 0x66);
    EXPECT_TRUE(chip_->Malformed().empty());
}

TEST_F(ChipTest, PacketsOfAnotherSizeAreKeptApartAndChangeNoRegister) {
    Send({0x34});
    Send({0x34, 0x10, 0x20});
    // The two odd packets go out before this well-formed one, so waiting for it is what lets the
    // checks below read Malformed.
    WriteAll({{0x35, 0x07}});
    auto malformed = chip_->Malformed();
    ASSERT_EQ(malformed.size(), 2U);
    EXPECT_EQ(malformed[0].size, 1U);
    EXPECT_THAT(malformed[0].bytes, ElementsAre(0x34));
    EXPECT_EQ(malformed[1].size, 3U);
    EXPECT_THAT(malformed[1].bytes, ElementsAre(0x34, 0x10, 0x20));
    EXPECT_EQ(chip_->Register(0x34), 0x00);
    // Only the well-formed packet counts as a write; the 1-byte and 3-byte packets leave register
    // 0x34 at zero.
    EXPECT_EQ(chip_->Writes().size(), 1U);
}

TEST_F(ChipTest, SeesTheOtherEndClosedAfterItsLastPackets) {
    EXPECT_FALSE(chip_->PeerClosed());
    EXPECT_FALSE(chip_->PeerHungUpNow());
    // A copy of the driver's end keeps the link up: only the last close counts.
    int copy = dup(fd_);
    ASSERT_GE(copy, 0);
    Send({0x30, 0x07});
    CloseDriverEnd();
    // PeerHungUpNow is asked on the spot, with no wait: the dup still holds the link open, so
    // closing fd_ alone must not count as a hang-up.
    EXPECT_FALSE(chip_->PeerHungUpNow());
    close(copy);
    EXPECT_TRUE(chip_->PeerHungUpNow());
    // The packet sent before the close must still be recorded, so the peer's close comes after its
    // last packet has been read.
    ASSERT_TRUE(chip_->WaitForPeerClosed(kHangGuard));
    EXPECT_TRUE(chip_->PeerClosed());
    ASSERT_EQ(chip_->Writes().size(), 1U);
    EXPECT_EQ(chip_->Register(0x30), 0x07);
}

// One instant of a channel's animation, in milliseconds after the enabling write.
struct Instant {
    double after_ms;
    uint8_t brightness;
};

struct AnimationCase {
    std::string name;
    std::vector<std::pair<uint8_t, uint8_t>> writes;  // the set-up, ending in 0x30 <- 7
    std::vector<Instant> instants;
};

void PrintTo(const AnimationCase& c, std::ostream* os) {
    *os << c.name;
}

// The set-up a driver writes for one pattern, with the same timing on all channels.
std::vector<std::pair<uint8_t, uint8_t>> PatternWrites(uint8_t t1, uint8_t t2, uint8_t t3,
                                                       uint8_t brightness) {
    // Starts with every channel disabled through 0x30 and ends with 0x30 <- 7, so the enabling
    // write is the last of the set-up and the animation clock starts from it.
    std::vector<std::pair<uint8_t, uint8_t>> w = {{0x30, 0x00}, {0x01, 0x01}};
    // Channel i gets its three time codes at 0x37 + 3i to 0x39 + 3i, its brightness at 0x34 + i
    // and a fixed value at 0x31 + i; for i = 2 these are 0x3D to 0x3F, 0x36 and 0x33. Two writes
    // before, fifteen here and three after give 20 writes in all.
    for (uint8_t i = 0; i < 3; ++i) {
        w.insert(w.end(), {{static_cast<uint8_t>(0x37 + 3 * i), t1},
                           {static_cast<uint8_t>(0x38 + 3 * i), t2},
                           {static_cast<uint8_t>(0x39 + 3 * i), t3},
                           {static_cast<uint8_t>(0x34 + i), brightness},
                           {static_cast<uint8_t>(0x31 + i), 0x9F}});
    }
    w.insert(w.end(), {{0x01, 0x00}, {0x01, 0x01}, {0x30, 0x07}});
    return w;
}

class ChannelBrightnessTest : public ChipTest,
                              public ::testing::WithParamInterface<AnimationCase> {};

TEST_P(ChannelBrightnessTest, FollowsTheTimeCodesFromTheEnablingWrite) {
    const AnimationCase& c = GetParam();
    WriteAll(c.writes);
    // Every instant is measured from this write's timestamp, not from the moment of the check, so
    // the result does not depend on how long the test took.
    auto start = TimeOf(0x30, 0x07);
    for (int channel = 0; channel < 3; ++channel) {
        for (const Instant& at : c.instants) {
            // The fractional milliseconds are kept by converting through nanoseconds: 562.5 ms
            // becomes exactly 562,500,000 ns.
            auto t = start + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::duration<double, std::milli>(at.after_ms));
            EXPECT_EQ(chip_->ChannelBrightness(channel, t), at.brightness)
                << "channel " << channel << " at " << at.after_ms << " ms";
        }
    }
}

// In "Call" one cycle is 2 × 281.25 = 562.5 ms: lit until 281.25 ms, dark until 562.5 ms, then lit
// again, and still repeating ten cycles later. In "Notification" one cycle is 4 × 1125 = 4500 ms,
// so halfway through the rise gives 127 and 4500 + 1125 + 1 ms falls in the second cycle's hold,
// at 255.
INSTANTIATE_TEST_SUITE_P(
    Patterns, ChannelBrightnessTest,
    ::testing::Values(
        // Hold and off of code 3 (281.25 ms each), nothing else.
        AnimationCase{"Call",
                      PatternWrites(0x03, 0x03, 0x00, 0xFF),
                      {{0, 255},
                       {10, 255},
                       {281, 255},
                       {282, 0},
                       {562, 0},
                       {563, 255},
                       {10 * 562.5 + 100, 255},
                       {10 * 562.5 + 300, 0}}},
        // Rise, hold, decay and off of code 6 (1125 ms each).
        AnimationCase{"Notification",
                      PatternWrites(0x66, 0x66, 0x00, 0xFF),
                      {{0, 0},
                       {562.5, 127},
                       {1125 + 500, 255},
                       {2250 + 562.5, 127},
                       {3375 + 100, 0},
                       {4500 + 1125 + 1, 255}}},
        // Brightness scales the whole animation.
        AnimationCase{"DimCall", PatternWrites(0x03, 0x03, 0x00, 0x40), {{10, 0x40}, {300, 0}}},
        // A delay of code 2 (125 ms) comes first; repeat 1 stops after one cycle.
        AnimationCase{"DelayThenOnce",
                      PatternWrites(0x01, 0x10, 0x21, 0xFF),
                      {{100, 0},
                       {126, 255},
                       {125 + 31.25 + 15.625, 127},
                       {125 + 62.5 + 1, 0},
                       {125 + 62.5 + 63, 0}}},
        // No time at all: the channel shines steadily.
        AnimationCase{
            "Steady", PatternWrites(0x00, 0x00, 0x00, 0x80), {{0, 0x80}, {100000, 0x80}}}),
    [](const ::testing::TestParamInfo<AnimationCase>& info) { return info.param.name; });

TEST_F(ChipTest, ChannelsAreDarkUnlessEnabledAndGloballyOn) {
    auto before = ChipEmulator::Clock::now();
    // With no writes at all the channel is dark.
    EXPECT_EQ(chip_->ChannelBrightness(0, before), 0) << "nothing written yet";

    WriteAll(PatternWrites(0x00, 0x00, 0x00, 0xFF));
    auto lit = ChipEmulator::Clock::now();
    // The brightness is worked out from the write history at the asked time, so an instant before
    // the set-up stays dark even after the writes.
    EXPECT_EQ(chip_->ChannelBrightness(0, before), 0) << "before the set-up";
    EXPECT_EQ(chip_->ChannelBrightness(2, lit), 255);
    // A channel number outside 0 to 2 gives 0 rather than an error.
    EXPECT_EQ(chip_->ChannelBrightness(3, lit), 0) << "no such channel";

    // 0x30 holds one enable bit per channel: 7 enables channels 0 to 2, and 0x05 leaves channel 1
    // off.
    WriteAll({{0x30, 0x05}});  // channel 1 off
    auto partly = ChipEmulator::Clock::now();
    EXPECT_EQ(chip_->ChannelBrightness(0, partly), 255);
    EXPECT_EQ(chip_->ChannelBrightness(1, partly), 0);
    EXPECT_EQ(chip_->ChannelBrightness(1, lit), 255) << "history is kept";

    WriteAll({{0x01, 0x00}});  // global control off
    EXPECT_EQ(chip_->ChannelBrightness(0, ChipEmulator::Clock::now()), 0);

    // Global control is back on, but 0x30 <- 0 disables every channel, so both conditions are
    // needed for light.
    WriteAll({{0x01, 0x01}, {0x30, 0x00}});
    EXPECT_EQ(chip_->ChannelBrightness(0, ChipEmulator::Clock::now()), 0);
}

TEST_F(ChipTest, ReEnablingAChannelRestartsItsAnimation) {
    WriteAll(PatternWrites(0x03, 0x03, 0x00, 0xFF));
    WriteAll({{0x30, 0x00}, {0x30, 0x07}});
    // TimeOf returns the later of the two 0x30 <- 7 writes, so the checks measure from the
    // restart, not from the first enable.
    auto restart = TimeOf(0x30, 0x07);
    EXPECT_EQ(chip_->ChannelBrightness(0, restart + 10ms), 255);
    // 290 ms falls in the off half of the 562.5 ms cycle, which runs from 281.25 ms, and 562.5 +
    // 10 ms falls in the second cycle's hold.
    EXPECT_EQ(chip_->ChannelBrightness(0, restart + 290ms), 0);
    EXPECT_EQ(chip_->ChannelBrightness(0, restart + 562500us + 10ms), 255);
}

}  // namespace
