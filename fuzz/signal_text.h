#pragma once

#include <string_view>
#include <vector>

#include "bus/signal.h"

namespace fuzz {

// Reads a signal from a text, so that seeds can be written and read by hand
// and libFuzzer's mutations keep to lines:
//
//   line 1: the name (interface and member joined by a dot)
//   line 2: the object path
//   line 3: the sender
//   then one body value per line, a type code and its value after one space:
//     y n q i u x t N    an integer, cut to the type's width (wrapping)
//     b N                a boolean, true unless N is 0
//     d N                a double
//     s o g TEXT         a text; \\, \n and \xHH escape a backslash, a line
//                        feed and any byte. o and g are not checked: whatever
//                        a Value can hold is fair
//     h                  a descriptor (of /dev/null)
//     v                  a variant of the next value
//     a N                an array of the next N values; those whose type
//                        differs from the first are left out, and an empty
//                        array is of strings
//     r N                a struct of the next N values (N > 0)
//
// Lines that don't parse are skipped, and missing lines are empty: any text
// gives a signal, and every value in it is well formed.
bus::Signal ReadSignal(std::string_view text);

// The body values alone, one per line as above.
std::vector<bus::Value> ReadBody(std::string_view text);

}  // namespace fuzz
