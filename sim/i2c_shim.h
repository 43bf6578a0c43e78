#pragma once

// The I2C shim makes a socket stand in for a Linux I2C adapter device. It interposes the
// libc functions ioctl and write, in two forms built from the same source:
//
//   - libtoh_i2c_shim.so, to preload into a process (the daemon binary, the demo);
//   - the object library toh_i2c_shim_static, linked into a test binary, where the same
//     definitions take the place of libc's for the whole process.
//
// What it does:
//   - ioctl(fd, I2C_SLAVE = 0x0703, address) on a socket succeeds and marks that socket
//     as a selected I2C device with that address, or fails with the chosen errno. Every
//     other ioctl, and I2C_SLAVE on anything but a socket, goes to libc.
//   - write(fd, buffer, 2) on a selected socket is counted (1, 2, 3, ... across the
//     process, since load or the last reset). The chosen one fails with the chosen errno
//     (nothing is sent) or sends only its first byte and returns 1. Every other write goes
//     to libc unchanged.
//   - A selected socket is remembered by descriptor number and socket identity, so a
//     number that is closed and reused for another file is not mistaken for it.
//
// Environment, read once when the library is loaded (both forms):
//   TOH_I2C_SHIM_SELECT_ERRNO=<errno>   I2C_SLAVE fails with this errno
//   TOH_I2C_SHIM_FAIL_WRITE=<n>         the n-th two-byte write fails ...
//   TOH_I2C_SHIM_WRITE_ERRNO=<errno>    ... with this errno (EIO when not set)
//   TOH_I2C_SHIM_SHORT_WRITE=<n>        the n-th two-byte write sends one byte only
// An errno is a number or one of the names EIO, ENXIO, EREMOTEIO, EBUSY, ETIMEDOUT,
// EAGAIN, EBADF, EINVAL, ENODEV, EPERM, EACCES, ENOTTY, EPIPE.
//
// The functions below steer the linked-in form from a test; all are thread-safe.

#ifdef __cplusplus
extern "C" {
#endif

// Back to pass-through: selections succeed, no write fails, the write count restarts.
// Sockets selected earlier stay selected.
void toh_i2c_shim_reset(void);
// I2C_SLAVE on a socket fails with `error`; 0 makes it succeed again.
void toh_i2c_shim_fail_select(int error);
// The n-th (1-based) two-byte write on a selected socket from now on fails with `error`.
void toh_i2c_shim_fail_write(unsigned n, int error);
// The n-th (1-based) two-byte write on a selected socket from now on sends one byte only.
void toh_i2c_shim_short_write(unsigned n);
// The address selected on `fd`, or -1 if `fd` is not a selected socket.
int toh_i2c_shim_selected_address(int fd);
// How many two-byte writes on selected sockets the shim has seen since load or reset.
unsigned toh_i2c_shim_write_count(void);
// How many I2C_SLAVE requests on sockets, failed ones included, since load or reset.
unsigned toh_i2c_shim_select_count(void);
// The address of the latest successful selection since load or reset, or -1.
int toh_i2c_shim_last_address(void);

#ifdef __cplusplus
}
#endif
