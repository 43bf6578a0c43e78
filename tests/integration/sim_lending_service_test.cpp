/*
 * Runs a FakeLendingService on the bus that BusFixture provides and calls it through a TestPeer,
 * whose Run executes each lambda on the peer's own thread with its sd_bus connection. Borrow hands
 * the test a descriptor to a fresh ChipEmulator. GiveBack is recorded together with whether that
 * descriptor was already closed, and LoanProblems turns the records into text. Other tests steer
 * the service's object tree and its ObjectManager signals, inject an error or an odd reply shape
 * into the next call, delay answers, and drop and retake the well-known name. Reply copies
 * everything the test needs out of the sd-bus messages before they are freed.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sim/fake_lending_service.h"
#include "sim/test_peer.h"
#include "support/bus_fixture.h"

namespace {

using namespace std::chrono_literals;
using sim::BorrowReply;
using sim::FakeLendingService;
using sim::TohState;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Hang guards only: everything here happens within milliseconds.
constexpr auto kHangGuard = 10s;
// The same ten-second guard in microseconds, the unit sd_bus_call takes for its timeout.
constexpr uint64_t kHangGuardUsec = 10'000'000;

using Objects = std::map<std::string, std::set<std::string>>;

// The answer to one call, copied out of sd-bus.
struct Reply {
    std::string error_name;  // empty on success
    std::string error_message;
    std::string signature;
    // A descriptor read from a message belongs to that message and is closed when it is freed, so
    // Call keeps a duplicate that survives the unref.
    int fd = -1;  // a duplicate of the first 'h', owned by the test
};

// One ObjectManager signal as a client saw it.
struct ManagerSignal {
    std::string member;
    std::string path;
    std::set<std::string> interfaces;

    bool operator==(const ManagerSignal&) const = default;
};

void PrintTo(const ManagerSignal& s, std::ostream* os) {
    *os << s.member << "(" << s.path << ", " << ::testing::PrintToString(s.interfaces) << ")";
}

// Both ObjectManager signals start with the object path. InterfacesRemoved then carries an array
// of interface names, while InterfacesAdded carries a dictionary from interface to properties,
// whose properties are skipped. Only the interface names are kept, so either signal can be
// compared as member, path and set.
int RecordManagerSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* seen = static_cast<std::vector<ManagerSignal>*>(userdata);
    ManagerSignal s{sd_bus_message_get_member(m), "", {}};
    const char* path = nullptr;
    sd_bus_message_read(m, "o", &path);
    s.path = path;
    if (s.member == "InterfacesRemoved") {
        const char* interface = nullptr;
        sd_bus_message_enter_container(m, 'a', "s");
        // Reading stops when the array runs out, because sd_bus_message_read then returns 0.
        while (sd_bus_message_read(m, "s", &interface) > 0) {
            s.interfaces.insert(interface);
        }
    } else {
        sd_bus_message_enter_container(m, 'a', "{sa{sv}}");
        while (sd_bus_message_enter_container(m, 'e', "sa{sv}") > 0) {
            const char* interface = nullptr;
            sd_bus_message_read(m, "s", &interface);
            s.interfaces.insert(interface);
            sd_bus_message_skip(m, "a{sv}");
            sd_bus_message_exit_container(m);
        }
    }
    seen->push_back(s);
    return 0;
}

// Returning 1 marks the reply as handled; the delayed borrow that uses it is never expected to be
// answered within the test.
int IgnoreReply(sd_bus_message*, void*, sd_bus_error*) {
    return 1;
}

class LendingServiceTest : public BusFixture {
  protected:
    void SetUp() override {
        BusFixture::SetUp();
        // If the bus could not be started, the fixture stops here instead of starting a service
        // against an unusable address.
        if (HasFatalFailure()) {
            return;
        }
        std::string error;
        service_ = FakeLendingService::Start(system().address(), &error);
        ASSERT_NE(service_, nullptr) << error;
        client_ = sim::TestPeer::Start(system().address(), &error);
        ASSERT_NE(client_, nullptr) << error;
    }

    void TearDown() override {
        // Only descriptors still tracked in fds_ are closed here; CloseFd removes a descriptor
        // before closing it, so none is closed twice.
        for (int fd : fds_) {
            close(fd);
        }
    }

    // Calls a method of the service by its well-known name and waits for the answer.
    Reply Call(const char* path, const char* interface, const char* member, bool with_true) {
        // The whole exchange runs on the client's thread and returns only the copied Reply, so no
        // sd-bus object leaves that thread.
        return client_->Run([&](sd_bus* bus) {
            Reply out;
            sd_bus_message* call = nullptr;
            sd_bus_message* reply = nullptr;
            sd_bus_error error = SD_BUS_ERROR_NULL;
            sd_bus_message_new_method_call(bus, &call, sim::kLendingServiceName, path, interface,
                                           member);
            if (with_true) {
                // with_true adds one boolean true argument, the form Borrow takes; the service's
                // BorrowArguments records it.
                sd_bus_message_append(call, "b", 1);
            }
            if (sd_bus_call(bus, call, kHangGuardUsec, &error, &reply) < 0) {
                // A failed call normally has an error name, and "?" marks one that came back
                // without it, so error_name is empty only on success.
                out.error_name = error.name ? error.name : "?";
                out.error_message = error.message ? error.message : "";
            } else {
                out.signature = sd_bus_message_get_signature(reply, 1);
                int fd = -1;
                // A descriptor is taken only from replies whose first value is a descriptor, which
                // includes a two-value "hb" reply; F_DUPFD_CLOEXEC with a minimum of 3 keeps the
                // copy off the standard streams.
                if (out.signature.starts_with("h") && sd_bus_message_read(reply, "h", &fd) > 0) {
                    out.fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
                }
            }
            sd_bus_error_free(&error);
            sd_bus_message_unref(reply);
            sd_bus_message_unref(call);
            return out;
        });
    }

    Reply Borrow() {
        Reply r = Call(sim::kTohPath, sim::kTohInterface, sim::kBorrowMember, true);
        // Only successful borrows give a descriptor, and each one is tracked so that TearDown
        // closes it if the test has not.
        if (r.fd >= 0) {
            fds_.push_back(r.fd);
        }
        return r;
    }
    Reply GiveBack() {
        return Call(sim::kTohPath, sim::kTohInterface, sim::kGiveBackMember, false);
    }

    void CloseFd(int fd) {
        // Removed from the tracked list first so that TearDown does not close it again.
        std::erase(fds_, fd);
        close(fd);
    }

    Objects ManagedObjects() {
        return client_->Run([](sd_bus* bus) {
            Objects objects;
            sd_bus_message* reply = nullptr;
            sd_bus_error error = SD_BUS_ERROR_NULL;
            int r = sd_bus_call_method(bus, sim::kLendingServiceName, sim::kLendingManagerPath,
                                       sim::kObjectManagerInterface, "GetManagedObjects", &error,
                                       &reply, "");
            // A wrong signature or a failed call adds a failure and returns an empty map, which
            // then also differs from any expected non-empty result.
            if (r >= 0 && sd_bus_message_has_signature(reply, "a{oa{sa{sv}}}") > 0) {
                sd_bus_message_enter_container(reply, 'a', "{oa{sa{sv}}}");
                while (sd_bus_message_enter_container(reply, 'e', "oa{sa{sv}}") > 0) {
                    const char* path = nullptr;
                    sd_bus_message_read(reply, "o", &path);
                    auto& interfaces = objects[path];
                    sd_bus_message_enter_container(reply, 'a', "{sa{sv}}");
                    while (sd_bus_message_enter_container(reply, 'e', "sa{sv}") > 0) {
                        const char* interface = nullptr;
                        sd_bus_message_read(reply, "s", &interface);
                        interfaces.insert(interface);
                        // The TOH object carries no properties.
                        EXPECT_EQ(sd_bus_message_enter_container(reply, 'a', "{sv}"), 1);
                        // The property array entered just above must be at its end straight away,
                        // so it is empty. The two exits that follow leave the property array and
                        // then the interface's dictionary entry.
                        EXPECT_EQ(sd_bus_message_at_end(reply, 0), 1);
                        sd_bus_message_exit_container(reply);
                        sd_bus_message_exit_container(reply);
                    }
                    // These two exits leave the interface array and then the object's dictionary
                    // entry, ready for the next object.
                    sd_bus_message_exit_container(reply);
                    sd_bus_message_exit_container(reply);
                }
            } else {
                ADD_FAILURE() << "GetManagedObjects: " << (error.message ? error.message : "")
                              << " " << (reply ? sd_bus_message_get_signature(reply, 1) : "");
            }
            sd_bus_error_free(&error);
            sd_bus_message_unref(reply);
            return objects;
        });
    }

    std::unique_ptr<FakeLendingService> service_;
    std::unique_ptr<sim::TestPeer> client_;
    std::vector<int> fds_;
};

TEST_F(LendingServiceTest, BorrowHandsOutASocketWhoseWritesReachTheChip) {
    // No chip exists until the first loan.
    EXPECT_EQ(service_->chip(), nullptr);
    Reply r = Borrow();
    ASSERT_EQ(r.error_name, "") << r.error_message;
    EXPECT_EQ(r.signature, "h");
    ASSERT_GE(r.fd, 0);
    EXPECT_EQ(service_->Loans(), 1U);
    EXPECT_EQ(service_->Borrows(), 1U);
    EXPECT_THAT(service_->BorrowArguments(), ElementsAre(true));

    auto chip = service_->chip();
    ASSERT_NE(chip, nullptr);
    const uint8_t packet[2] = {0x30, 0x07};
    ASSERT_EQ(write(r.fd, packet, sizeof packet), 2);
    ASSERT_TRUE(chip->WaitForWrites(1, kHangGuard));
    EXPECT_EQ(chip->Register(0x30), 0x07);
    // The chip's other end stays open while the service holds a copy of the descriptor it handed
    // out, even though nothing has closed the test's copy.
    EXPECT_FALSE(chip->PeerClosed()) << "the service kept a copy of the daemon's end";

    // Each loan gets a chip of its own.
    Reply second = Borrow();
    ASSERT_GE(second.fd, 0);
    EXPECT_EQ(service_->Loans(), 2U);
    EXPECT_NE(service_->chip(), chip);
    // Chips lists every chip in loan order, and chip() returns the newest one.
    EXPECT_THAT(service_->Chips(), ElementsAre(chip, service_->chip()));
}

TEST_F(LendingServiceTest, GiveBackRecordsWhetherTheLoanWasClosedBeforeIt) {
    Reply first = Borrow();
    ASSERT_GE(first.fd, 0);
    CloseFd(first.fd);
    ASSERT_EQ(GiveBack().error_name, "");

    Reply second = Borrow();
    ASSERT_GE(second.fd, 0);
    Reply answer = GiveBack();  // the descriptor is still open
    EXPECT_EQ(answer.error_name, "");
    EXPECT_EQ(answer.signature, "");

    // The check waits until the service has recorded both give-backs before reading the records.
    ASSERT_TRUE(service_->WaitForGiveBacks(2, kHangGuard));
    EXPECT_EQ(service_->GiveBacks(), 2U);
    auto records = service_->GiveBackRecords();
    ASSERT_EQ(records.size(), 2U);
    // Chips are numbered from 0 in loan order; the first loan's descriptor was closed before its
    // give-back and the second's was not.
    EXPECT_EQ(records[0].chip, 0U);
    EXPECT_TRUE(records[0].closed_before);
    EXPECT_EQ(records[1].chip, 1U);
    EXPECT_FALSE(records[1].closed_before);
    EXPECT_FALSE(records[0].failed || records[1].failed);
}

TEST_F(LendingServiceTest, GiveBackWithoutALoanIsRecordedAsSuch) {
    ASSERT_EQ(GiveBack().error_name, "");
    auto records = service_->GiveBackRecords();
    ASSERT_EQ(records.size(), 1U);
    // A give-back with no loan to return has no chip number.
    EXPECT_EQ(records[0].chip, std::nullopt);
    EXPECT_FALSE(records[0].closed_before);
}

enum class Step { Borrow, Close, GiveBack };

struct LoanCase {
    std::string name;
    std::vector<Step> steps;
    std::string problems;
};

void PrintTo(const LoanCase& c, std::ostream* os) {
    *os << c.name;
}

class LoanProblemsTest : public LendingServiceTest,
                         public ::testing::WithParamInterface<LoanCase> {};

// Close always closes the most recently borrowed descriptor that is still open, treating open as a
// stack. In the expected texts give-backs are numbered from 1 and chips from 0. "OpenAtGiveBack"
// returns chip 0 while its descriptor is open, and "GivenBackTwice" has give-back 2 return a loan
// that give-back 1 already returned.
TEST_P(LoanProblemsTest, NameEveryLoanNotGivenBackOnceAfterItsClose) {
    std::vector<int> open;
    for (Step step : GetParam().steps) {
        switch (step) {
            case Step::Borrow:
                open.push_back(Borrow().fd);
                ASSERT_GE(open.back(), 0);
                break;
            case Step::Close:
                CloseFd(open.back());
                open.pop_back();
                break;
            case Step::GiveBack:
                ASSERT_EQ(GiveBack().error_name, "");
                break;
        }
    }
    EXPECT_EQ(service_->LoanProblems(), GetParam().problems);
}

using enum Step;
INSTANTIATE_TEST_SUITE_P(
    Sequences, LoanProblemsTest,
    ::testing::Values(
        LoanCase{"Clean", {Borrow, Close, GiveBack}, ""},
        LoanCase{"TwoClean", {Borrow, Close, GiveBack, Borrow, Close, GiveBack}, ""},
        LoanCase{"OpenAtGiveBack",
                 {Borrow, GiveBack, Close},
                 "give-back 1 came while the descriptor of chip 0 was still open\n"},
        LoanCase{"NeverGivenBack", {Borrow, Close}, "the loan of chip 0 was never given back\n"},
        LoanCase{"GivenBackTwice",
                 {Borrow, Close, GiveBack, GiveBack},
                 "give-back 2 returned the loan of chip 0 again\n"},
        LoanCase{"WithoutLoan", {GiveBack}, "give-back 1 came without a loan\n"}),
    [](const ::testing::TestParamInfo<LoanCase>& info) { return info.param.name; });

struct TohCase {
    std::string name;
    TohState state;
    Objects objects;
};

void PrintTo(const TohCase& c, std::ostream* os) {
    *os << c.name;
}

class ManagedObjectsTest : public LendingServiceTest,
                           public ::testing::WithParamInterface<TohCase> {};

TEST_P(ManagedObjectsTest, ListTheTohObjectAsSet) {
    service_->SetToh(GetParam().state);
    // The first check reads the state back, and the second compares the whole object tree, which
    // is empty when the object is absent.
    EXPECT_EQ(service_->toh(), GetParam().state);
    EXPECT_EQ(ManagedObjects(), GetParam().objects);
}

INSTANTIATE_TEST_SUITE_P(
    States, ManagedObjectsTest,
    ::testing::Values(
        TohCase{"Present", TohState::Present, {{sim::kTohPath, {sim::kTohInterface}}}},
        TohCase{"Absent", TohState::Absent, {}},
        TohCase{"OtherInterfacesOnly",
                TohState::OtherInterfacesOnly,
                {{sim::kTohPath, {sim::kOtherTohInterface}}}},
        TohCase{"OtherPath", TohState::OtherPath, {{sim::kOtherObjectPath, {sim::kTohInterface}}}}),
    [](const ::testing::TestParamInfo<TohCase>& info) { return info.param.name; });

TEST_F(LendingServiceTest, ChangesOfTheTohObjectAreSignalled) {
    // The match rule passes only ObjectManager signals on the TOH object's path, so the callback
    // sees nothing else from the bus.
    std::vector<ManagerSignal> seen;  // touched on the client's thread only
    int r = client_->Run([&](sd_bus* bus) {
        return sd_bus_add_match(bus, nullptr,
                                "type='signal',path='/org/sailfishos/tohd1',"
                                "interface='org.freedesktop.DBus.ObjectManager'",
                                &RecordManagerSignal, &seen);
    });
    ASSERT_GE(r, 0);

    const std::string toh = sim::kTohPath;
    const std::string other = sim::kOtherObjectPath;
    const std::string iface = sim::kTohInterface;
    const std::string other_iface = sim::kOtherTohInterface;
    // The service starts out Present, so only the four later changes send signals. Moving between
    // two present forms sends a removal and then an addition, which gives six signals in all.
    service_->SetToh(TohState::Present);  // no change, no signal
    service_->SetToh(TohState::Absent);
    service_->SetToh(TohState::Present);
    service_->SetToh(TohState::OtherInterfacesOnly);
    service_->SetToh(TohState::OtherPath);
    std::vector<ManagerSignal> expected = {
        {"InterfacesRemoved", toh, {iface}},       {"InterfacesAdded", toh, {iface}},
        {"InterfacesRemoved", toh, {iface}},       {"InterfacesAdded", toh, {other_iface}},
        {"InterfacesRemoved", toh, {other_iface}}, {"InterfacesAdded", other, {iface}},
    };

    // The answer to the client's own call comes after every signal sent before it; the
    // signals then wait, read but not yet handled, in the client's queue.
    ManagedObjects();
    auto got = client_->Run([&](sd_bus* bus) {
        // Dispatching continues until sd_bus_process reports that nothing was left to handle, so
        // every queued signal has reached the callback before seen is copied out.
        while (sd_bus_process(bus, nullptr) > 0) {
        }
        return seen;
    });
    EXPECT_EQ(got, expected);
}

TEST_F(LendingServiceTest, FailuresApplyToTheNextCallOnly) {
    service_->FailNextBorrow("org.sailfishos.tohd1.Error.Busy", "accessory busy");
    Reply failed = Borrow();
    EXPECT_EQ(failed.error_name, "org.sailfishos.tohd1.Error.Busy");
    EXPECT_EQ(failed.error_message, "accessory busy");
    EXPECT_EQ(service_->Loans(), 0U);
    // Borrows counts every attempt, including the failed one, while Loans counts only loans handed
    // out, and no chip was made.
    EXPECT_EQ(service_->Borrows(), 1U);
    EXPECT_EQ(service_->chip(), nullptr);

    Reply ok = Borrow();
    EXPECT_EQ(ok.error_name, "");
    EXPECT_GE(ok.fd, 0);
    EXPECT_EQ(service_->Loans(), 1U);

    service_->FailNextGiveBack("org.freedesktop.DBus.Error.AccessDenied", "not yours");
    Reply refused = GiveBack();
    EXPECT_EQ(refused.error_name, "org.freedesktop.DBus.Error.AccessDenied");
    EXPECT_EQ(refused.error_message, "not yours");
    // The injected error was used up by the previous call; the refused give-back is still
    // recorded, and marked as failed.
    EXPECT_EQ(GiveBack().error_name, "");
    auto records = service_->GiveBackRecords();
    ASSERT_EQ(records.size(), 2U);
    EXPECT_TRUE(records[0].failed);
    EXPECT_FALSE(records[1].failed);
}

struct ShapeCase {
    std::string name;
    BorrowReply shape;
    std::string signature;
    bool loan;
    size_t chips;
};

void PrintTo(const ShapeCase& c, std::ostream* os) {
    *os << c.name;
}

class BorrowShapeTest : public LendingServiceTest,
                        public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(BorrowShapeTest, AnswersTheNextBorrowInTheChosenShape) {
    const ShapeCase& c = GetParam();
    service_->ReplyNextBorrowWith(c.shape);
    Reply r = Borrow();
    EXPECT_EQ(r.error_name, "");
    // A reply in another shape is not a loan. "TwoValues" still creates a chip, and its descriptor
    // is kept and later closed by the fixture because the signature starts with "h", while
    // "NoValue" and "String" create no chip.
    EXPECT_EQ(r.signature, c.signature);
    EXPECT_EQ(service_->Loans(), c.loan ? 1U : 0U);
    EXPECT_EQ(service_->chip() != nullptr, c.loan);
    EXPECT_EQ(service_->Chips().size(), c.chips);
    EXPECT_EQ(Borrow().signature, "h") << "the shape is for one borrow only";
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, BorrowShapeTest,
    ::testing::Values(ShapeCase{"Fd", BorrowReply::Fd, "h", true, 1},
                      ShapeCase{"NoValue", BorrowReply::NoValue, "", false, 0},
                      ShapeCase{"TwoValues", BorrowReply::TwoValues, "hb", false, 1},
                      ShapeCase{"String", BorrowReply::String, "s", false, 0}),
    [](const ::testing::TestParamInfo<ShapeCase>& info) { return info.param.name; });

TEST_F(LendingServiceTest, DelayedAnswersLeaveTheServiceResponsive) {
    service_->SetBorrowDelay(1h);
    // The borrow is sent, and stays unanswered, on a connection of its own.
    std::string error;
    // A second peer sends the borrow, so client_ stays free for the calls below while this one is
    // left waiting.
    auto waiting = sim::TestPeer::Start(system().address(), &error);
    ASSERT_NE(waiting, nullptr) << error;
    // The asynchronous call returns at once, so the peer's thread is not held for the hour-long
    // delay.
    waiting->Run([](sd_bus* bus) {
        sd_bus_call_method_async(bus, nullptr, sim::kLendingServiceName, sim::kTohPath,
                                 sim::kTohInterface, sim::kBorrowMember, &IgnoreReply, nullptr, "b",
                                 1);
    });
    // The loan is counted as soon as the service takes the call, before it answers.
    ASSERT_TRUE(service_->WaitForLoans(1, kHangGuard));
    EXPECT_EQ(ManagedObjects().size(), 1U) << "the service still answers";
    // Releasing and retaking the name also has to work while that answer is pending.
    EXPECT_TRUE(service_->ReleaseName(&error)) << error;
    EXPECT_TRUE(service_->AcquireName(&error)) << error;

    // Short delays are answered; the loan's socket still works.
    service_->SetBorrowDelay(20ms);
    service_->SetGiveBackDelay(20ms);
    // 20 ms is well inside Call's ten-second timeout, so both delayed calls are answered.
    Reply r = Borrow();
    ASSERT_GE(r.fd, 0);
    EXPECT_EQ(GiveBack().error_name, "");
    // Going away with the first borrow still unanswered is clean (checked by the sanitizers).
}

TEST_F(LendingServiceTest, DroppedNameCanBeTakenAgain) {
    auto has_owner = [&] {
        return client_->Run([](sd_bus* bus) {
            int has = 0;
            sd_bus_message* reply = nullptr;
            // With no error object and a failed call, reply stays null and has stays 0, so any
            // failure reads as no owner.
            sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "NameHasOwner", nullptr, &reply, "s",
                               sim::kLendingServiceName);
            if (reply != nullptr) {
                sd_bus_message_read(reply, "b", &has);
            }
            sd_bus_message_unref(reply);
            return has != 0;
        });
    };
    EXPECT_TRUE(has_owner());
    std::string error;
    ASSERT_TRUE(service_->ReleaseName(&error)) << error;
    EXPECT_FALSE(has_owner());
    // Without an owner the bus itself answers with ServiceUnknown; the service never sees the
    // call.
    EXPECT_EQ(Borrow().error_name, "org.freedesktop.DBus.Error.ServiceUnknown");
    ASSERT_TRUE(service_->AcquireName(&error)) << error;
    EXPECT_TRUE(has_owner());
    EXPECT_GE(Borrow().fd, 0);
}

TEST_F(LendingServiceTest, OtherMethodsAreUnknown) {
    Reply r = Call(sim::kTohPath, sim::kTohInterface, "Explode", false);
    EXPECT_EQ(r.error_name, "org.freedesktop.DBus.Error.UnknownMethod");
    // An unknown method is refused before anything is recorded as a borrow.
    EXPECT_THAT(service_->BorrowArguments(), IsEmpty());
}

}  // namespace
