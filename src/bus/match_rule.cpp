/*
 * Builds the text of a D-Bus match rule for signals: MatchArg makes an "argN" key, and MatchRule
 * appends every option after type='signal'.
 */
#include "bus/match_rule.h"

namespace bus {

MatchOption MatchArg(unsigned n, std::string value) {
    return {"arg" + std::to_string(n), std::move(value)};
}

std::string MatchRule(const std::vector<MatchOption>& options) {
    std::string rule = "type='signal'";
    for (const MatchOption& o : options) {
        rule += ',';
        rule += o.key;
        rule += "='";
        rule += o.value;
        rule += '\'';
    }
    return rule;
}

}  // namespace bus
