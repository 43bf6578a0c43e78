// The availability watcher's reading of received signals, on signals written
// as in signal_text.h: which ask for a probe, which say the lending service
// has gone, and that neither the sender nor the path ever decides.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "availability/names.h"
#include "availability/signal_action.h"
#include "check.h"
#include "signal_text.h"

namespace {

using availability::Action;
using fuzz::Check;

bool IsText(const bus::Value& v, const char* text) {
    return v.string() != nullptr && *v.string() == text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const bus::Signal s =
        fuzz::ReadSignal(std::string_view(reinterpret_cast<const char*>(data), size));
    const Action session = availability::OnSessionSignal(s);
    const Action system = availability::OnSystemSignal(s);

    // Every signal of a shared connection reaches every sink: the sender and
    // the path are anyone's.
    bus::Signal elsewhere = s;
    elsewhere.sender = s.sender + ":1.99";
    elsewhere.path = s.path == "/" ? "/elsewhere" : "/";
    Check(availability::OnSessionSignal(elsewhere) == session, "the sender or path decides");
    Check(availability::OnSystemSignal(elsewhere) == system, "the sender or path decides");

    const bool unit_changed = s.name == availability::kPropertiesChangedSignal;
    Check(session == (unit_changed ? Action::kRefresh : Action::kDrop),
          "the session bus asks for a probe on the unit's property changes, and only then");

    const bool owner_changed = s.name == availability::kNameOwnerChangedSignal;
    const bool toh_changed = s.name == availability::kInterfacesAddedSignal ||
                             s.name == availability::kInterfacesRemovedSignal;
    if (!owner_changed && !toh_changed) {
        Check(system == Action::kDrop, "a foreign signal moves the watcher");
        return 0;
    }
    if (owner_changed) {
        const bool lender = s.body.size() == 3 && IsText(s.body[0], availability::kLendingService);
        Check(lender == (system != Action::kDrop), "only the lending service's name counts");
        if (lender) {
            const std::string* new_owner = s.body[2].string();
            const bool gone = new_owner == nullptr || new_owner->empty();
            Check(gone == (system == Action::kPublishFalse),
                  "a name without a new owner publishes false, any other change probes");
        }
        return 0;
    }
    Check(system != Action::kPublishFalse, "a TOH object change publishes false unprobed");
    // An object path, not a string with the same characters, and only the first value.
    const bool toh = !s.body.empty() && s.body[0].object_path() != nullptr &&
                     *s.body[0].object_path() == availability::kTohPath;
    Check(toh == (system == Action::kRefresh), "only the TOH object's changes ask for a probe");
    return 0;
}
