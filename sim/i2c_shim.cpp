/*
 * Interposes ioctl and write so a socket can pose as an I2C adapter. ioctl records each I2C_SLAVE
 * selection in a fixed table of atomics indexed by descriptor, together with the socket's device
 * and inode. write looks the descriptor up through Selected to decide whether a two-byte write is
 * counted, failed or shortened. Every other call goes to libc, found through dlsym(RTLD_NEXT) on
 * first use. Settings come from the environment at load and from the toh_i2c_shim_* functions
 * afterwards.
 */
#include "sim/i2c_shim.h"

#include <dlfcn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// Nothing here may allocate or lock in the write path: write is called from everywhere,
// signal handlers included. State is a fixed table of atomics indexed by descriptor.
namespace {

constexpr unsigned long kI2cSlave = 0x0703;
constexpr unsigned long kMaxAddress = 0x3FF;
// Descriptors at or above this have no slot: selecting them fails with EINVAL, and their writes
// always pass through.
constexpr int kTableSize = 4096;

using IoctlFn = int (*)(int, unsigned long, ...);
using WriteFn = ssize_t (*)(int, const void*, size_t);

struct Selection {
    // Stored last when selecting, so a reader that finds a non-zero inode also finds the address
    // and device of a first selection.
    std::atomic<uint64_t> inode{0};  // 0: not selected
    std::atomic<uint64_t> device{0};
    std::atomic<int> address{-1};
};

Selection selections[kTableSize];
std::atomic<int> select_errno{0};
std::atomic<unsigned> write_count{0};
std::atomic<unsigned> select_count{0};
std::atomic<int> last_address{-1};
// Compared with the running write_count. The environment sets it absolutely;
// toh_i2c_shim_fail_write sets it relative to the count at the call, so a count of 4 and n = 2
// give 6, the second write from then.
std::atomic<unsigned> fail_at{0};  // absolute count; 0: none
std::atomic<int> fail_errno{EIO};
std::atomic<unsigned> short_at{0};

template <typename Fn>
Fn Next(const char* name) {
    // RTLD_NEXT yields the next definition in lookup order, so the wrappers reach libc's calls
    // instead of recursing into themselves.
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

IoctlFn RealIoctl() {
    static const IoctlFn fn = Next<IoctlFn>("ioctl");
    return fn;
}

WriteFn RealWrite() {
    static const WriteFn fn = Next<WriteFn>("write");
    return fn;
}

bool SocketIdentity(int fd, struct stat* st) {
    return fstat(fd, st) == 0 && S_ISSOCK(st->st_mode);
}

// The selection of `fd` if it is still the socket that was selected.
Selection* Selected(int fd) {
    if (fd < 0 || fd >= kTableSize) {
        return nullptr;
    }
    Selection& s = selections[fd];
    uint64_t inode = s.inode.load();
    if (inode == 0) {
        return nullptr;
    }
    struct stat st;
    // A descriptor number that was closed and reopened now names another file with a different
    // device or inode, so it no longer counts as selected.
    if (!SocketIdentity(fd, &st) || st.st_ino != inode || st.st_dev != s.device.load()) {
        return nullptr;
    }
    return &s;
}

int ParseErrno(const char* text) {
    static const struct {
        const char* name;
        int value;
    } kNames[] = {{"EIO", EIO},     {"ENXIO", ENXIO},         {"EREMOTEIO", EREMOTEIO},
                  {"EBUSY", EBUSY}, {"ETIMEDOUT", ETIMEDOUT}, {"EAGAIN", EAGAIN},
                  {"EBADF", EBADF}, {"EINVAL", EINVAL},       {"ENODEV", ENODEV},
                  {"EPERM", EPERM}, {"EACCES", EACCES},       {"ENOTTY", ENOTTY},
                  {"EPIPE", EPIPE}};
    for (const auto& entry : kNames) {
        if (std::strcmp(text, entry.name) == 0) {
            return entry.value;
        }
    }
    // Anything not in the table is read as a number. Text that is neither gives 0, so
    // SELECT_ERRNO=FOO leaves selection succeeding.
    return std::atoi(text);
}

// Runs when the library is loaded, before main, so settings from the environment apply from the
// very first call.
__attribute__((constructor)) void ReadEnvironment() {
    if (const char* v = std::getenv("TOH_I2C_SHIM_SELECT_ERRNO")) {
        select_errno = ParseErrno(v);
    }
    if (const char* v = std::getenv("TOH_I2C_SHIM_WRITE_ERRNO")) {
        fail_errno = ParseErrno(v);
    }
    if (const char* v = std::getenv("TOH_I2C_SHIM_FAIL_WRITE")) {
        fail_at = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
    }
    if (const char* v = std::getenv("TOH_I2C_SHIM_SHORT_WRITE")) {
        short_at = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
    }
}

}  // namespace

extern "C" {

int ioctl(int fd, unsigned long request, ...) {
    // Every ioctl argument is one machine word (an integer or a pointer), so one va_arg
    // of pointer size passes any of them on unchanged.
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);

    struct stat st;
    if (request != kI2cSlave || !SocketIdentity(fd, &st)) {
        return RealIoctl()(fd, request, arg);
    }
    ++select_count;
    if (int error = select_errno.load(); error != 0) {
        errno = error;
        return -1;
    }
    auto address = reinterpret_cast<uintptr_t>(arg);
    // Addresses above kMaxAddress fail with EINVAL and leave any earlier selection of fd in place.
    if (address > kMaxAddress || fd >= kTableSize) {
        errno = EINVAL;
        return -1;
    }
    Selection& s = selections[fd];
    s.address = static_cast<int>(address);
    s.device = st.st_dev;
    s.inode = st.st_ino;
    last_address = static_cast<int>(address);
    return 0;
}

ssize_t write(int fd, const void* buffer, size_t size) {
    if (size != 2 || Selected(fd) == nullptr) {
        return RealWrite()(fd, buffer, size);
    }
    // Only two-byte writes on selected sockets advance the count, so other writes in the process
    // never shift which write fails.
    unsigned n = ++write_count;
    if (n == fail_at.load()) {
        errno = fail_errno.load();
        return -1;
    }
    if (n == short_at.load()) {
        return RealWrite()(fd, buffer, 1);
    }
    return RealWrite()(fd, buffer, size);
}

void toh_i2c_shim_reset(void) {
    select_errno = 0;
    fail_at = 0;
    short_at = 0;
    fail_errno = EIO;
    write_count = 0;
    select_count = 0;
    last_address = -1;
}

void toh_i2c_shim_fail_select(int error) {
    select_errno = error;
}

void toh_i2c_shim_fail_write(unsigned n, int error) {
    fail_errno = error;
    fail_at = n == 0 ? 0 : write_count.load() + n;
}

void toh_i2c_shim_short_write(unsigned n) {
    short_at = n == 0 ? 0 : write_count.load() + n;
}

int toh_i2c_shim_selected_address(int fd) {
    Selection* s = Selected(fd);
    return s == nullptr ? -1 : s->address.load();
}

unsigned toh_i2c_shim_write_count(void) {
    return write_count.load();
}

unsigned toh_i2c_shim_select_count(void) {
    return select_count.load();
}

int toh_i2c_shim_last_address(void) {
    return last_address.load();
}

}  // extern "C"
