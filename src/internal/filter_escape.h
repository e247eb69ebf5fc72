// Escaping of values placed into LDAP search filters (RFC 4515).
//
// An assertion value may hold any octet except the five that the filter
// grammar gives a meaning of its own: asterisk (a wildcard), both parentheses
// (filter structure), backslash (the escape itself) and NUL. Each of these is
// written as a backslash and two hexadecimal digits of its code, so a value
// always matches literally. Well-formed UTF-8 sequences pass unchanged (the
// filter stays readable in logs); any byte that is not part of a well-formed
// UTF-8 sequence, and every other control character, is escaped the same way,
// so the filter handed to the tool is always valid UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace vexo {

// The value escaped for use as an assertion value; embedded NUL bytes count.
std::string EscapeFilterValue(std::string_view value);

// Appends the escaped value to out.
void AppendEscapedFilterValue(std::string &out, std::string_view value);

// "(attr=<escaped value>)": an equality test matching value literally.
std::string EqualityFilter(std::string_view attr, std::string_view value);

}  // namespace vexo
