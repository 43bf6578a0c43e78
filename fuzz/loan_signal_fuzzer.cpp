// The service-loss monitor's reading of received signals, on signals written
// as in signal_text.h: which end the loan, and that the availability watcher
// never drops a signal that ends one, so that a lost loan is always followed
// by a fresh look at whether the LEDs may be taken again.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "availability/signal_action.h"
#include "check.h"
#include "led/constants.h"
#include "led/controller_impl.h"
#include "signal_text.h"

namespace {

using fuzz::Check;

bool IsNonEmptyText(const bus::Value& v) {
    return v.string() != nullptr && !v.string()->empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const bus::Signal s =
        fuzz::ReadSignal(std::string_view(reinterpret_cast<const char*>(data), size));
    const bool ends = led::endsLoan(s);

    bus::Signal elsewhere = s;
    elsewhere.sender = s.sender + ":1.99";
    elsewhere.path = s.path == "/" ? "/elsewhere" : "/";
    Check(led::endsLoan(elsewhere) == ends, "the sender or path decides");

    if (s.name == led::kNameOwnerChangedSignal) {
        const bool lender_left = s.body.size() == 3 && s.body[0].string() != nullptr &&
                                 *s.body[0].string() == led::kSymbiosisName &&
                                 IsNonEmptyText(s.body[1]);
        Check(ends == lender_left,
              "the loan ends when, and only when, the lender's name "
              "leaves an owner");
    } else if (s.name == led::kInterfacesRemovedSignal) {
        const bool toh_removed = !s.body.empty() && s.body[0].object_path() != nullptr &&
                                 *s.body[0].object_path() == led::kTohPath;
        Check(ends == toh_removed,
              "the loan ends when, and only when, the TOH object loses "
              "interfaces");
    } else {
        Check(!ends, "a foreign signal ends the loan");
    }

    if (ends) {
        Check(availability::OnSystemSignal(s) != availability::Action::kDrop,
              "the watcher drops a signal that ends the loan");
    }
    return 0;
}
