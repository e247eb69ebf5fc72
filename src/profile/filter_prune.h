// Filter pruning and analysis for the SSSD profile write.
//
// The management interface keeps one LDAP filter per map ("passwd", "group",
// "shadow"); SSSD wants the map's object class and the rest of the filter as
// two options. pruneFilter normalises the filter's parentheses, the analysis
// then takes an objectClass term out of the filter's top-level AND.
//
// pruneFilter, one pass over the value with a stack of "(" and operators:
//   - a value not beginning with "(" gets one;
//   - "(" right inside a "(" is dropped: doubled parentheses collapse;
//   - "&", "|", "!" right after ")" fail, and so does one that follows an
//     operator whose group holds no "(" yet (the stack's top is an operator);
//   - ")" with nothing open is dropped; ")" closing an operator's group also
//     pops the operator;
//   - a term right after a closed group gets a group of its own;
//   - whatever is still open is closed at the end.
// Blanks (space, tab) between the filter's own parentheses and operators are
// dropped; blanks inside a term are kept, so "(cn=John Smith)" stays as it is
// written ("(& (uid=*) (cn=*))" still becomes "(&(uid=*)(cn=*))"). A blank
// never opens a group of its own, so trailing blanks after the last ")" are
// simply dropped.
// Refused as pruning failures: a value or a pruned filter of more than 1023
// characters (never cut: a cut filter would select other entries than the one
// given), a stack of more than 1024 entries, and a value holding a line feed,
// a carriage return or a NUL byte (it could add a line to the profile).
// Every accepted result begins with "(" and has balanced parentheses.
//
// The analysis of the pruned filter P, whose inner text I is P without its
// outer parentheses:
//   - P must be one group: groups side by side without an operator
//     ("(a=1)(b=2)") are refused as "(Incorrect operator)", as are an
//     operator followed by text that is not a group ("(&uid=*)"), and "!"
//     with other than exactly one member;
//   - an empty group "()" and a term holding a group ("(cn=a&(b))", only
//     possible after an operator character inside a value) are refused as
//     "(Incorrect term)";
//   - the objectClass term is the first group, in reading order, whose text
//     begins with "objectClass=" (any case); "objectClass" inside a value
//     ("(cn=objectClassic)") or another match type ("objectClass>=x") is an
//     ordinary term and stays in the search filter;
//   - the term must be P itself or a direct member of P's group
//     ("(Incorrect objectClass level)"); as a member, the group must be an
//     AND, or an OR with the term as its only member ("(Incorrect operator)");
//     "(!(objectClass=x))" is refused, it would otherwise select exactly the
//     entries it excludes;
//   - the object class is the term's value with surrounding blanks trimmed
//     (class names hold none, and the profile reader trims values); an empty
//     class is "(Incorrect term)";
//   - without a term, a group of several members whose operator is neither
//     "&" nor "|" is "(Incorrect operator)"; the search filter is P;
//   - with the term as P itself or as the only member, only the object class
//     remains; with two members, the other member alone; otherwise the AND
//     without the term.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vexo {

// Longest value, pruned filter and search filter (characters).
inline constexpr size_t kFilterMaxLen = 1023;
// Most stack entries of one pruning.
inline constexpr size_t kPruneStackMax = 1024;

// Prunes szValue into pruned. False on failure (logged as
// "Failed to prune filter [%s]." with the value); on success logs the debug
// line "pruneFilter [%s]." with the result.
bool pruneFilter(std::string_view szValue, std::string &pruned);

// What a filter gives the profile.
struct FilterParts {
    std::string searchFilter;  // "" when only an object class remains
    std::string objectClass;   // "" when the filter has no objectClass term
};

// Analyses a pruned filter (as pruneFilter returns it). False on an
// unusable filter, logged as "Invalid Filter [%s]. (<reason>)" with the
// inner text.
bool AnalyseFilter(std::string_view pruned, FilterParts &parts);

// pruneFilter then AnalyseFilter.
bool ParseProfileFilter(std::string_view szValue, FilterParts &parts);

}  // namespace vexo
