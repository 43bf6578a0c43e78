/*
 * Exercises the I2C shim linked into this binary. The shim answers the I2C_SLAVE ioctl on sockets
 * and remembers the address chosen for each socket. It can fail the select, or fail or shorten a
 * chosen later write on a selected socket, and it passes other requests and files to the system.
 * Each ShimTest resets the shim's counters and armed faults before and after it runs and puts a
 * ChipEmulator behind the socket, so the chip's records show which writes really went out. The
 * last test runs a probe program in a child process with the shim preloaded through LD_PRELOAD and
 * steered by environment variables, and compares the probe's output line.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "sim/chip_emulator.h"
#include "sim/i2c_shim.h"
#include "sim/i2c_shim_preload.h"

namespace {

using namespace std::chrono_literals;
using sim::ChipEmulator;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Hang guard only: everything here happens within milliseconds.
constexpr auto kHangGuard = 10s;
// The request number of the Linux I2C_SLAVE ioctl, which selects the device address on an I2C
// adapter.
constexpr unsigned long kI2cSlave = 0x0703;
constexpr int kChipAddress = 0x45;

// The shim linked into this binary, reset around each test, and a chip behind a socket
// that stands in for the I2C device.
class ShimTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The shim's state is global to the process, so it is reset on both sides of each test;
        // otherwise a count or an armed fault would carry over into the next test.
        toh_i2c_shim_reset();
        std::string error;
        chip_ = ChipEmulator::StartPair(&fd_, &error);
        ASSERT_NE(chip_, nullptr) << error;
    }
    void TearDown() override {
        close(fd_);
        toh_i2c_shim_reset();
    }

    ssize_t WriteRegister(uint8_t reg, uint8_t value) {
        const uint8_t packet[2] = {reg, value};
        return write(fd_, packet, sizeof packet);
    }

    std::vector<int> WrittenRegisters() {
        std::vector<int> regs;
        for (const sim::RegisterWrite& w : chip_->Writes()) {
            regs.push_back(w.reg);
        }
        return regs;
    }

    std::unique_ptr<ChipEmulator> chip_;
    int fd_ = -1;
};

TEST_F(ShimTest, SelectingTheAddressOnASocketSucceedsAndIsRemembered) {
    EXPECT_EQ(toh_i2c_shim_selected_address(fd_), -1);
    EXPECT_EQ(toh_i2c_shim_last_address(), -1);
    // On a plain socket the kernel would refuse this request; success here shows the shim answered
    // it itself.
    ASSERT_EQ(ioctl(fd_, kI2cSlave, kChipAddress), 0) << std::strerror(errno);
    EXPECT_EQ(toh_i2c_shim_selected_address(fd_), kChipAddress);
    EXPECT_EQ(toh_i2c_shim_last_address(), kChipAddress);
    EXPECT_EQ(toh_i2c_shim_select_count(), 1U);
    // The selection belongs to the socket: a copy of the number is not selected.
    int copy = dup(fd_);
    EXPECT_EQ(toh_i2c_shim_selected_address(copy), -1);
    close(copy);
}

TEST_F(ShimTest, SelectingFailsWithTheChosenErrno) {
    // The select is still counted when it fails, but no address is remembered; passing 0 below
    // disarms the fault.
    toh_i2c_shim_fail_select(ENXIO);
    errno = 0;
    EXPECT_EQ(ioctl(fd_, kI2cSlave, kChipAddress), -1);
    EXPECT_EQ(errno, ENXIO);
    EXPECT_EQ(toh_i2c_shim_selected_address(fd_), -1);
    EXPECT_EQ(toh_i2c_shim_last_address(), -1);
    EXPECT_EQ(toh_i2c_shim_select_count(), 1U);
    toh_i2c_shim_fail_select(0);
    EXPECT_EQ(ioctl(fd_, kI2cSlave, kChipAddress), 0);
    EXPECT_EQ(toh_i2c_shim_select_count(), 2U);
    // An address out of the 10-bit range is refused, as the kernel does.
    errno = 0;
    // 0x400 is 1024, one past the largest 10-bit address 0x3FF; the refusal leaves the earlier
    // selection in place.
    EXPECT_EQ(ioctl(fd_, kI2cSlave, 0x400), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(toh_i2c_shim_selected_address(fd_), kChipAddress);
}

TEST_F(ShimTest, OtherRequestsAndOtherFilesGoToTheSystem) {
    // I2C_SLAVE on a pipe is the kernel's business: not a tty, not an I2C adapter.
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    errno = 0;
    // Because the shim handles I2C_SLAVE only on sockets, this call reaches the kernel and fails
    // there.
    EXPECT_EQ(ioctl(pipe_fds[0], kI2cSlave, kChipAddress), -1);
    EXPECT_EQ(errno, ENOTTY);
    // A request with a pointer argument reaches the kernel intact.
    ASSERT_EQ(write(pipe_fds[1], "abc", 3), 3);
    int pending = 0;
    // FIONREAD writes the count through its pointer argument, so a result of 3 shows that the shim
    // passed the pointer on unchanged.
    EXPECT_EQ(ioctl(pipe_fds[0], FIONREAD, &pending), 0);
    EXPECT_EQ(pending, 3);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

// Which write of four fails, and how.
struct WriteFaultCase {
    std::string name;
    bool short_write;
    // Ignored for short writes.
    int error;  // for !short_write
};

void PrintTo(const WriteFaultCase& c, std::ostream* os) {
    *os << c.name;
}

class WriteFaultTest : public ShimTest, public ::testing::WithParamInterface<WriteFaultCase> {};

TEST_P(WriteFaultTest, TheChosenWriteOnTheSelectedSocketFails) {
    const WriteFaultCase& c = GetParam();
    ASSERT_EQ(ioctl(fd_, kI2cSlave, kChipAddress), 0);
    ASSERT_EQ(WriteRegister(0x30, 0x00), 2);  // counting starts after arming
    if (c.short_write) {
        // The index 2 counts from arming: the write to 0x30 above has already gone out, so 0x01 is
        // number 1 and 0x37 is number 2, the one that fails.
        toh_i2c_shim_short_write(2);
    } else {
        toh_i2c_shim_fail_write(2, c.error);
    }
    EXPECT_EQ(WriteRegister(0x01, 0x01), 2);
    errno = 0;
    ssize_t n = WriteRegister(0x37, 0x03);
    if (c.short_write) {
        EXPECT_EQ(n, 1);
    } else {
        EXPECT_EQ(n, -1);
        EXPECT_EQ(errno, c.error);
    }
    EXPECT_EQ(WriteRegister(0x38, 0x03), 2) << "only one write fails";
    // write_count counts every counted write since the reset, including the one made before arming
    // and the failed one: 0x30, 0x01, 0x37 and 0x38.
    EXPECT_EQ(toh_i2c_shim_write_count(), 4U);

    ASSERT_TRUE(chip_->WaitForWrites(3, kHangGuard));
    // The failed write never reached the chip, so only three writes arrive and 0x37 is missing.
    EXPECT_THAT(WrittenRegisters(), ElementsAre(0x30, 0x01, 0x38));
    auto malformed = chip_->Malformed();
    if (c.short_write) {
        ASSERT_EQ(malformed.size(), 1U);
        // A short write delivers one byte, which the chip keeps apart as a 1-byte packet.
        EXPECT_THAT(malformed[0].bytes, ElementsAre(0x37));
    } else {
        EXPECT_TRUE(malformed.empty()) << "a failed write sends nothing";
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, WriteFaultTest,
                         ::testing::Values(WriteFaultCase{"Eio", false, EIO},
                                           WriteFaultCase{"Eremoteio", false, EREMOTEIO},
                                           WriteFaultCase{"Short", true, 0}),
                         [](const ::testing::TestParamInfo<WriteFaultCase>& info) {
                             return info.param.name;
                         });

TEST_F(ShimTest, WritesElsewhereAreNeitherCountedNorFailed) {
    // Armed for the first counted write, which the two writes below are not.
    toh_i2c_shim_fail_write(1, EIO);
    // Not selected yet.
    EXPECT_EQ(WriteRegister(0x30, 0x00), 2);
    ASSERT_EQ(ioctl(fd_, kI2cSlave, kChipAddress), 0);
    // Not two bytes.
    const uint8_t three[3] = {1, 2, 3};
    EXPECT_EQ(write(fd_, three, sizeof three), 3);
    EXPECT_EQ(toh_i2c_shim_write_count(), 0U);
    // This one is the first that counts.
    EXPECT_EQ(WriteRegister(0x01, 0x01), -1);
    ASSERT_TRUE(chip_->WaitForWrites(1, kHangGuard));
    // Only the unselected write reached the chip as a register write.
    EXPECT_THAT(WrittenRegisters(), ElementsAre(0x30));
}

TEST_F(ShimTest, AReusedDescriptorNumberIsNotTakenForTheSelectedSocket) {
    ASSERT_EQ(ioctl(fd_, kI2cSlave, kChipAddress), 0);
    const int number = fd_;
    close(fd_);
    fd_ = -1;
    // The lowest free number comes back for the next socket.
    int other_end = -1;
    std::string error;
    auto other = ChipEmulator::StartPair(&other_end, &error);
    ASSERT_NE(other, nullptr) << error;
    // The test depends on the new socket getting the same descriptor number as the closed one;
    // without that it would prove nothing.
    ASSERT_EQ(other_end, number);
    EXPECT_EQ(toh_i2c_shim_selected_address(other_end), -1);
    toh_i2c_shim_fail_write(1, EIO);
    const uint8_t packet[2] = {0x30, 0x07};
    // The new socket is not selected, so the armed fault does not apply and the write goes out
    // whole.
    EXPECT_EQ(write(other_end, packet, sizeof packet), 2);
    close(other_end);
}

// The preloaded form, in a child process, steered by the environment.
TEST(I2cShimPreload, ThePreloadedShimFollowsItsEnvironment) {
    std::string preload = sim::I2cShimPreload();
    EXPECT_THAT(preload, HasSubstr(sim::I2cShimLibrary()));
#if defined(__SANITIZE_ADDRESS__)
    // Under a sanitizer the preload list carries the sanitizer's runtime as well as the shim, and
    // in the ASan build the list starts with an absolute path.
    EXPECT_THAT(preload, StartsWith("/")) << preload;
    EXPECT_THAT(preload, HasSubstr("libasan.so"));
#elif defined(__SANITIZE_THREAD__)
    EXPECT_THAT(preload, HasSubstr("libtsan.so"));
#else
    EXPECT_EQ(preload, sim::I2cShimLibrary());
#endif

    int out[2];
    // O_CLOEXEC keeps the child's copies of the pipe out of the probe; dup2 clears that flag on
    // the new stdout, so the probe still writes into the pipe.
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        setenv("LD_PRELOAD", preload.c_str(), 1);
        setenv("TOH_I2C_SHIM_FAIL_WRITE", "2", 1);
        setenv("TOH_I2C_SHIM_WRITE_ERRNO", "EREMOTEIO", 1);
        execl(TOH_I2C_SHIM_PROBE, TOH_I2C_SHIM_PROBE, static_cast<char*>(nullptr));
        // Reached only if execl fails; _exit leaves the parent's gtest state and stdio buffers
        // alone in the forked child.
        _exit(127);
    }
    // The parent closes its write end so that read sees end of file once the probe exits;
    // otherwise the loop would never end.
    close(out[1]);
    std::string output;
    char buffer[256];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) {
        output.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The environment fails the second counted write with EREMOTEIO, so the expected line has that
    // errno's number after -1 and the writes on either side of it succeed.
    EXPECT_EQ(output,
              "select=0 write=2 write=-1:" + std::to_string(EREMOTEIO) + " write=2 plain=2 \n");
}

}  // namespace
