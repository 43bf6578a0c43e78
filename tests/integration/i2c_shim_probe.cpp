// Run with the I2C shim preloaded: selects address 0x45 on one end of a socket pair,
// makes three two-byte writes on it and one on an unselected socket, and prints what each
// call returned ("select=0 write=2 write=-1:5 write=2 plain=2") for the test to compare.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

void Report(const char* what, long result) {
    if (result < 0) {
        std::printf("%s=-1:%d ", what, errno);
    } else {
        std::printf("%s=%ld ", what, result);
    }
}

}  // namespace

int main() {
    int device[2];
    int plain[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, device) < 0 ||
        socketpair(AF_UNIX, SOCK_SEQPACKET, 0, plain) < 0) {
        std::perror("socketpair");
        return 2;
    }
    const unsigned char packet[2] = {0x30, 0x07};
    Report("select", ioctl(device[0], 0x0703, 0x45));
    for (int i = 0; i < 3; ++i) {
        Report("write", write(device[0], packet, sizeof packet));
    }
    Report("plain", write(plain[0], packet, sizeof packet));
    std::printf("\n");
    return 0;
}
