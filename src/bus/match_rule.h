#pragma once

#include <string>
#include <vector>

namespace bus {

// One key='value' pair of a match rule, such as {"member", "NameOwnerChanged"}.
struct MatchOption {
    std::string key;
    std::string value;
};

// The option that matches the n-th body argument: key "arg<n>".
MatchOption MatchArg(unsigned n, std::string value);

// "type='signal'" followed by ",key='value'" for each option, in order. Values
// are written as they stand: callers pass only fixed names and paths.
std::string MatchRule(const std::vector<MatchOption>& options);

}  // namespace bus
