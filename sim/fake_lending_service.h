#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/chip_emulator.h"
#include "sim/test_peer.h"

namespace sim {

// The names of the lending service as the daemon sees them.
inline constexpr char kLendingServiceName[] = "org.sailfishos.tohd1";
inline constexpr char kLendingManagerPath[] = "/org/sailfishos/tohd1";
inline constexpr char kTohPath[] = "/org/sailfishos/tohd1/toh";
inline constexpr char kTohInterface[] = "org.sailfishos.tohd1.Toh";
inline constexpr char kBorrowMember[] = "BorrowI2cDevAccessWithPower";
inline constexpr char kGiveBackMember[] = "ReturnI2cDevAccess";
inline constexpr char kObjectManagerInterface[] = "org.freedesktop.DBus.ObjectManager";
// What the service lists in the states that are not TohState::Present.
inline constexpr char kOtherTohInterface[] = "org.sailfishos.tohd1.Accessory";
inline constexpr char kOtherObjectPath[] = "/org/sailfishos/tohd1/other";

// How the object manager lists the TOH object.
enum class TohState {
    Present,              // kTohPath with kTohInterface
    Absent,               // no object at all
    OtherInterfacesOnly,  // kTohPath with kOtherTohInterface only
    OtherPath,            // kTohInterface, but on kOtherObjectPath
};

// How the next borrow is answered when it does not fail.
enum class BorrowReply {
    Fd,         // exactly one h: a fresh loan
    NoValue,    // an empty reply
    TwoValues,  // h and b: the h is a socket whose chip is kept in Chips() but is no loan
    String,     // one s instead of the h
};

// One give-back call as it arrived.
struct GiveBack {
    std::chrono::steady_clock::time_point at;
    // The loan it followed (index into Chips()), if there was one.
    std::optional<size_t> chip;
    // Every copy of that loan's descriptor was already closed when the call arrived.
    bool closed_before = false;
    // It was answered with an error (FailNextGiveBack).
    bool failed = false;
};

// The lending service of the accessory on a test bus, served from a TestPeer of its own:
// owns kLendingServiceName, serves GetManagedObjects on kLendingManagerPath and the borrow
// and give-back methods on kTohPath. A successful borrow answers one end of a fresh
// AF_UNIX/SOCK_SEQPACKET socket pair, with a ChipEmulator behind the other end.
//
// Controls take effect for calls that arrive after they return. Every member may be called
// from any thread but the peer's own (not from inside peer().Run).
class FakeLendingService {
  public:
    // Connects to the bus at `bus_address`, serves the objects (TohState::Present) and
    // owns the name. nullptr and the reason in *error on failure.
    static std::unique_ptr<FakeLendingService> Start(const std::string& bus_address,
                                                     std::string* error);

    // Drops delayed answers unsent, disconnects, then stops every chip.
    ~FakeLendingService();

    // Ends the service as a killed process ends: delayed answers are dropped unsent and
    // the connection goes, and with it the name and the objects. The records and the chips
    // stay readable; nothing else may be called afterwards.
    void Kill();

    FakeLendingService(const FakeLendingService&) = delete;
    FakeLendingService& operator=(const FakeLendingService&) = delete;

    // The TOH object. A change emits, from kLendingManagerPath, InterfacesRemoved for
    // every object that loses interfaces, then InterfacesAdded for every one that gains.
    void SetToh(TohState state);
    TohState toh() const;

    // Gives up or takes the bus name again; false and the reason in *error on failure.
    bool ReleaseName(std::string* error = nullptr);
    bool AcquireName(std::string* error = nullptr);

    // The next borrow / give-back is answered with this D-Bus error. A failed borrow
    // makes no loan; a failed give-back still counts and is recorded.
    void FailNextBorrow(const std::string& name, const std::string& message);
    void FailNextGiveBack(const std::string& name, const std::string& message);
    // The next borrow that does not fail is answered in this shape.
    void ReplyNextBorrowWith(BorrowReply shape);
    // Every later borrow / give-back is answered this long after it arrived (zero: at
    // once). The loan or the failure is decided when the call arrives.
    void SetBorrowDelay(std::chrono::nanoseconds delay);
    void SetGiveBackDelay(std::chrono::nanoseconds delay);
    // Sends every answer that is being delayed now, whatever its due time: with a long
    // delay, a test holds a borrow until it has staged what happens meanwhile.
    void AnswerDelayedNow();

    // Borrow calls received, including failed and malformed ones.
    size_t Borrows() const;
    // The boolean argument of every borrow call, in order (false when it had none).
    std::vector<bool> BorrowArguments() const;
    // Borrows answered with a fresh loan (BorrowReply::Fd), also if the answer is still
    // being delayed.
    size_t Loans() const;
    size_t GiveBacks() const;
    std::vector<GiveBack> GiveBackRecords() const;
    bool WaitForBorrows(size_t n, std::chrono::nanoseconds timeout) const;
    bool WaitForLoans(size_t n, std::chrono::nanoseconds timeout) const;
    bool WaitForGiveBacks(size_t n, std::chrono::nanoseconds timeout) const;

    // Empty when every loan was followed by exactly one give-back that arrived after every
    // copy of the loan's descriptor had been closed, and no give-back came without a loan;
    // otherwise one line per fault. (A loan whose answer reached a caller that had stopped
    // waiting counts too: the service lent it all the same.) Only the loans on the chips
    // from index `from_chip` on, and the give-backs that followed them, are judged: a
    // service that gave up its name can't have been given back what it lent before.
    std::string LoanProblems(size_t from_chip = 0) const;

    // The chip of the latest loan; nullptr before the first.
    std::shared_ptr<ChipEmulator> chip() const;
    // The chips of every socket handed out, oldest first (loans and TwoValues replies).
    std::vector<std::shared_ptr<ChipEmulator>> Chips() const;

    // The service's own connection, for raw sd-bus work in a test.
    TestPeer& peer() { return *peer_; }
    const std::string& unique_name() const { return peer_->unique_name(); }

  private:
    struct Pending;

    FakeLendingService();
    static int OnManager(sd_bus_message* call, void* userdata, sd_bus_error* error);
    static int OnToh(sd_bus_message* call, void* userdata, sd_bus_error* error);
    int ServeManagedObjects(sd_bus_message* call);
    int ServeBorrow(sd_bus_message* call);
    int ServeGiveBack(sd_bus_message* call);
    // Sends `reply` now, or hands it to the delayer; takes over the reference.
    void Answer(sd_bus_message* reply, std::chrono::nanoseconds delay);
    void DelayerMain();

    // Guards everything below, and is never held while the peer's thread is waited for.
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    TohState toh_ = TohState::Present;
    std::optional<std::pair<std::string, std::string>> fail_borrow_;
    std::optional<std::pair<std::string, std::string>> fail_give_back_;
    BorrowReply next_shape_ = BorrowReply::Fd;
    std::chrono::nanoseconds borrow_delay_{0};
    std::chrono::nanoseconds give_back_delay_{0};
    std::vector<bool> borrow_arguments_;
    std::vector<size_t> loans_;  // index into chips_ of each loan
    std::vector<GiveBack> give_backs_;
    std::vector<std::shared_ptr<ChipEmulator>> chips_;
    std::vector<Pending*> pending_;  // delayed answers, owned
    bool stopping_ = false;

    // Declared last: the delayer and the peer go first, while the state above still lives.
    std::thread delayer_;
    std::unique_ptr<TestPeer> peer_;
};

}  // namespace sim
