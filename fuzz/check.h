#pragma once

#include <cstdio>
#include <cstdlib>
#include <source_location>

namespace fuzz {

// Stops the run on a broken property, so that libFuzzer keeps the input.
inline void Check(bool ok, const char* what,
                  std::source_location where = std::source_location::current()) {
    if (!ok) {
        std::fprintf(stderr, "%s:%u: property broken: %s\n", where.file_name(),
                     static_cast<unsigned>(where.line()), what);
        std::abort();
    }
}

}  // namespace fuzz
