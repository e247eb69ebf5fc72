// The object classes of VEXOLDAP_SCHEMA, in bit order (bit i is 1 << i).
#pragma once

namespace vexo {

inline constexpr int kSchemaClassCount = 13;

inline constexpr const char *kSchemaClassNames[kSchemaClassCount] = {
    "top",          "domain",          "extensibleObject",  "organizationalPerson", "person",
    "posixAccount", "posixGroup",      "inetOrgPerson",     "shadowAccount",        "apple-user",
    "apple-group",  "sambaSamAccount", "sambaGroupMapping",
};

// The patterns of the schema probe: each class name in single quotes, as an
// object class description of a subschema names it (NAME 'person').
inline constexpr const char *kSchemaClassPatterns[kSchemaClassCount] = {
    "'top'",          "'domain'",          "'extensibleObject'",  "'organizationalPerson'", "'person'",
    "'posixAccount'", "'posixGroup'",      "'inetOrgPerson'",     "'shadowAccount'",        "'apple-user'",
    "'apple-group'",  "'sambaSamAccount'", "'sambaGroupMapping'",
};

}  // namespace vexo
