/*
 * Maps each received bus signal to one Action from its name and body alone. A session properties
 * change refreshes. A change of the lending service's owner refreshes or publishes false.
 * Interfaces added to or removed from the TOH path refresh.
 */
#include "availability/signal_action.h"

#include <string>

#include "availability/names.h"

namespace availability {

Action OnSessionSignal(const bus::Signal& s) {
    return s.name == kPropertiesChangedSignal ? Action::kRefresh : Action::kDrop;
}

Action OnSystemSignal(const bus::Signal& s) {
    if (s.name == kNameOwnerChangedSignal) {
        if (s.body.size() != 3 || s.body[0].string() == nullptr ||
            *s.body[0].string() != kLendingService) {
            return Action::kDrop;
        }
        // The service has gone: no probe can say otherwise.
        const std::string* new_owner = s.body[2].string();
        // A new owner that is missing, not a string or empty means the name has no owner, so false
        // is published without a probe: a body of {service, old, ""} gives kPublishFalse.
        return new_owner != nullptr && !new_owner->empty() ? Action::kRefresh
                                                           : Action::kPublishFalse;
    }
    if (s.name == kInterfacesAddedSignal || s.name == kInterfacesRemovedSignal) {
        // An object path, not a string with the same characters.
        const bool toh = !s.body.empty() && s.body[0].object_path() != nullptr &&
                         *s.body[0].object_path() == kTohPath;
        return toh ? Action::kRefresh : Action::kDrop;
    }
    return Action::kDrop;
}

}  // namespace availability
