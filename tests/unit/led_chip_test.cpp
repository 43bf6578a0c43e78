#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "led/constants.h"
#include "led/controller_impl.h"
#include "led/pattern.h"
#include "sim/i2c_shim.h"

namespace led {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;

struct Write {
    std::uint8_t reg;
    std::uint8_t value;
    friend bool operator==(const Write&, const Write&) = default;
};

void PrintTo(const Write& w, std::ostream* os) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%02x<-0x%02x", w.reg, w.value);
    *os << text;
}

std::string ErrorText(const base::MaybeError& e) {
    return e ? e->Text() : "<no error>";
}

// Kernel send times: the socket stamps each packet when it is written.
struct Packet {
    std::vector<std::uint8_t> bytes;
    std::chrono::nanoseconds sent;
};

// A controller record whose device is one end of a packet socket pair: each
// write(2) arrives at the other end as one packet, stamped with its send time.
// The I2C shim takes the socket for a selected I2C device, so that a test can
// make a chosen write fail.
class LedChipTest : public ::testing::Test {
  protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
        chip_ = fds[1];
        const int on = 1;
        ASSERT_EQ(::setsockopt(chip_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on), 0);
        toh_i2c_shim_reset();
        ASSERT_EQ(::ioctl(fds[0], I2C_SLAVE, 0x45), 0);
        led_.deviceFile.emplace(fds[0], kDeviceName);
    }
    void TearDown() override { ::close(chip_); }

    // Every packet written so far, without waiting.
    std::vector<Packet> Packets() {
        std::vector<Packet> out;
        for (;;) {
            std::uint8_t buf[16];
            iovec iov{buf, sizeof buf};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(chip_, &msg, MSG_DONTWAIT);
            if (n < 0) {
                return out;
            }
            Packet p{{buf, buf + n}, {}};
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec ts;
                    std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                    p.sent = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
                }
            }
            out.push_back(std::move(p));
        }
    }

    // The packets as register writes; a packet of another size fails the test.
    std::vector<Write> Writes(const std::vector<Packet>& packets) {
        std::vector<Write> out;
        for (const Packet& p : packets) {
            EXPECT_EQ(p.bytes.size(), 2u);
            if (p.bytes.size() == 2) {
                out.push_back({p.bytes[0], p.bytes[1]});
            }
        }
        return out;
    }
    std::vector<Write> Writes() { return Writes(Packets()); }

    controller led_{nullptr, DefaultNotificationPattern(), DefaultCallPattern()};
    int chip_ = -1;
};

// The set-up of a pattern whose three timing registers hold t1, t2 and t3.
std::vector<Write> SetUpWrites(std::uint8_t t1, std::uint8_t t2, std::uint8_t t3,
                               std::uint8_t brightness) {
    std::vector<Write> w = {{0x30, 0x00}, {0x01, 0x01}};
    for (std::uint8_t i = 0; i < 3; ++i) {
        const std::uint8_t timing = 0x37 + 3 * i;
        w.insert(w.end(), {{timing, t1},
                           {static_cast<std::uint8_t>(timing + 1), t2},
                           {static_cast<std::uint8_t>(timing + 2), t3},
                           {static_cast<std::uint8_t>(0x34 + i), brightness},
                           {static_cast<std::uint8_t>(0x31 + i), 0x9F}});
    }
    w.insert(w.end(), {{0x01, 0x00}, {0x01, 0x01}, {0x30, 0x07}});
    return w;
}

TEST_F(LedChipTest, CallDefaultIsTwentyWritesWithThePauseBeforeTheRestart) {
    ASSERT_EQ(led_.configureAnimation(DefaultCallPattern()), std::nullopt);
    const std::vector<Packet> packets = Packets();
    EXPECT_THAT(Writes(packets), ElementsAreArray(SetUpWrites(0x03, 0x03, 0x00, 0xFF)));
    ASSERT_EQ(packets.size(), 20u);
    // 0x01<-0 is the 18th write, 0x01<-1 the 19th.
    EXPECT_GE(packets[18].sent - packets[17].sent, 200ms);
}

TEST_F(LedChipTest, PatternsReachTheTimingRegisters) {
    const struct {
        const char* name;
        Pattern pattern;
        std::vector<Write> writes;
    } cases[] = {
        {"notification default", DefaultNotificationPattern(), SetUpWrites(0x66, 0x66, 0x00, 0xFF)},
        {"every time at the maximum, repeat 15",
         Pattern{7'031'250'000ns, 7'031'250'000ns, 7'031'250'000ns, 7'031'250'000ns,
                 7'031'250'000ns, 15, 0x80},
         SetUpWrites(0xFF, 0xFF, 0xFF, 0x80)},
        {"brightness 0, delay and repeat", Pattern{125ms, 500ms, 2s, 0ns, 281'250'000ns, 5, 0},
         SetUpWrites(0x24, 0x80, 0x35, 0x00)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(led_.configureAnimation(c.pattern), std::nullopt);
        EXPECT_THAT(Writes(), ElementsAreArray(c.writes));
    }
}

TEST_F(LedChipTest, InvalidPatternWritesNothing) {
    Pattern p = DefaultCallPattern();
    p.Decay = 7'031'250'001ns;
    const base::MaybeError err = led_.configureAnimation(p);
    ASSERT_NE(err, std::nullopt);
    EXPECT_EQ(err->Text(), "decay must be between 0 and 7.03125s");
    EXPECT_THAT(Writes(), ::testing::IsEmpty());
}

TEST_F(LedChipTest, DisableIsOneWrite) {
    ASSERT_EQ(led_.disableLEDs(), std::nullopt);
    EXPECT_THAT(Writes(), ElementsAreArray(std::vector<Write>{{0x30, 0x00}}));
}

TEST_F(LedChipTest, WriteErrorNamesRegisterAndDevice) {
    // A descriptor open for reading only refuses every write.
    led_.deviceFile.emplace(::open("/dev/null", O_RDONLY | O_CLOEXEC), kDeviceName);
    const std::string cause = std::string("write symbiosis-toh-i2c: ") + std::strerror(EBADF);
    EXPECT_EQ(ErrorText(led_.disableLEDs()), "write LED register 0x30: " + cause);
    // The first write fails, and nothing after it is tried.
    EXPECT_EQ(ErrorText(led_.configureAnimation(DefaultCallPattern())),
              "write LED register 0x30: " + cause);
    EXPECT_EQ(ErrorText(led_.writeRegister(0x3a, 1)), "write LED register 0x3a: " + cause);
}

// No clean-up and no retry: the writes before the failing one stay done.
TEST_F(LedChipTest, FailedWriteLeavesThePartialSetUp) {
    // The 11th write of a set-up is channel 1's brightness.
    toh_i2c_shim_fail_write(11, EIO);
    EXPECT_EQ(
        ErrorText(led_.configureAnimation(DefaultCallPattern())),
        std::string("write LED register 0x35: write symbiosis-toh-i2c: ") + std::strerror(EIO));
    const std::vector<Write> all = SetUpWrites(0x03, 0x03, 0x00, 0xFF);
    // All channels off, channel 0 programmed, channel 1 only its timing, channel 2 untouched.
    EXPECT_THAT(Writes(), ElementsAreArray(all.begin(), all.begin() + 10));
    EXPECT_EQ(toh_i2c_shim_write_count(), 11u);
}

TEST_F(LedChipTest, ShortWrite) {
    toh_i2c_shim_short_write(1);
    EXPECT_EQ(ErrorText(led_.configureAnimation(DefaultNotificationPattern())),
              "write LED register 0x30: short write");
    const std::vector<Packet> packets = Packets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].bytes, std::vector<std::uint8_t>{0x30});
}

}  // namespace
}  // namespace led
