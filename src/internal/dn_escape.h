// Escaping of a value put into a DN as an attribute value (RFC 4514), so
// that the value can only ever be the value of its own RDN.
#pragma once

#include <string>
#include <string_view>

namespace vexo {

// The RFC 4514 string form of an attribute value: the characters '"', '+',
// ',', ';', '<', '=', '>' and '\' are written as a backslash and the
// character; a space or '#' at the start and a space at the end likewise;
// control bytes (below 0x20, and 0x7F) as a backslash and two hexadecimal
// digits. Every other byte, UTF-8 sequences included, stays as it is.
std::string EscapeDnValue(std::string_view value);

}  // namespace vexo
