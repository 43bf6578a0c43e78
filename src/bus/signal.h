#pragma once

#include <string>
#include <vector>

#include "bus/value.h"

namespace bus {

// A signal as it arrived on a connection.
struct Signal {
    std::string sender;
    std::string path;
    std::string name;  // interface and member joined by a dot
    std::vector<Value> body;
};

}  // namespace bus
