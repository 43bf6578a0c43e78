#include "bus/errors.h"

namespace bus {

// Never destroyed: a connection's I/O thread may still end it while the
// process exits.
const base::Error& ClosedByUser() {
    static const base::Error* err = new base::Error(kClosedByUser);
    return *err;
}

const base::Error& ConnectionLost() {
    static const base::Error* err = new base::Error(kConnectionLost);
    return *err;
}

std::optional<std::string> ErrorName(const base::Error& err) {
    return err.Name();
}

}  // namespace bus
