/*
 * Tests MatchRule, which turns an ordered list of key and value options into match-rule text, and
 * MatchArg, which builds an option keyed by an argument number. Each expected text starts with
 * type='signal' and then adds each option as key='value', joined by commas in the order given.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus/match_rule.h"

namespace bus {
namespace {

// One row: the options in order and the exact text expected.
struct RuleCase {
    const char* name;
    std::vector<MatchOption> options;
    std::string rule;
};

// The daemon subscribes with exactly these texts; a stray space, a lost quote
// or a reordered key would make the bus refuse them or match other signals.
TEST(MatchRuleTest, OptionsBecomeExactRuleTexts) {
    // Whole strings are compared, so any change in separators, quoting or order fails here. The
    // "order is kept" row shows that options are not sorted by key.
    const std::vector<RuleCase> cases = {
        {"no options", {}, "type='signal'"},
        {"name owner of the accessory service",
         {{"sender", "org.freedesktop.DBus"},
          {"path", "/org/freedesktop/DBus"},
          {"interface", "org.freedesktop.DBus"},
          {"member", "NameOwnerChanged"},
          MatchArg(0, "org.sailfishos.tohd1")},
         "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
         "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.sailfishos.tohd1'"},
        {"accessory objects appearing",
         {{"path", "/org/sailfishos/tohd1"},
          {"interface", "org.freedesktop.DBus.ObjectManager"},
          {"member", "InterfacesAdded"}},
         "type='signal',path='/org/sailfishos/tohd1',"
         "interface='org.freedesktop.DBus.ObjectManager',member='InterfacesAdded'"},
        {"call status",
         {{"interface", "org.nemomobile.voicecall.VoiceCall"}, {"member", "statusChanged"}},
         "type='signal',interface='org.nemomobile.voicecall.VoiceCall',member='statusChanged'"},
        {"order is kept, not sorted",
         {{"member", "M"}, {"interface", "org.example.I"}},
         "type='signal',member='M',interface='org.example.I'"},
        {"an empty value is still quoted", {{"arg0", ""}}, "type='signal',arg0=''"},
    };
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MatchRule(c.options), c.rule);
    }
}

TEST(MatchRuleTest, MatchArgNamesTheArgumentByNumber) {
    struct ArgCase {
        unsigned n;
        const char* key;
    };
    // Number 12 checks that a two-digit argument number is written out in full.
    for (const ArgCase& c : {ArgCase{0, "arg0"}, ArgCase{1, "arg1"}, ArgCase{12, "arg12"}}) {
        SCOPED_TRACE(c.key);
        const MatchOption option = MatchArg(c.n, "v");
        EXPECT_EQ(option.key, c.key);
        EXPECT_EQ(option.value, "v");
        // The MatchArg option also goes through MatchRule, to check that its key reaches the rule
        // text unchanged.
        EXPECT_EQ(MatchRule({option}), std::string("type='signal',") + c.key + "='v'");
    }
}

}  // namespace
}  // namespace bus
