/*
 * Builds a TestPeer around a client BusThread on the given address; if the thread can't start,
 * returns nullptr and leaves the reason in *error.
 */
#include "sim/test_peer.h"

namespace sim {

std::unique_ptr<TestPeer> TestPeer::Start(const std::string& address, std::string* error) {
    auto thread = BusThread::Start(address, BusThread::Role::Client, error);
    if (!thread) {
        return nullptr;
    }
    return std::unique_ptr<TestPeer>(new TestPeer(std::move(thread)));
}

}  // namespace sim
