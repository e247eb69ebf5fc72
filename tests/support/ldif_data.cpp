/*
 * Produces the LDIF text for the two directory suffixes as plain strings and writes no files. One
 * variable map, made from the options and the context, fills the templates. For the base suffix,
 * bulk users and groups are then appended in code, numbered from 1 so that membership follows from
 * the number alone. Every piece ends with one empty line, LDIF's separator between entries, which
 * is what lets pieces be concatenated in sequence.
 */
#include "support/ldif_data.h"

#include <cstdio>
#include <map>

#include "support/password_hash.h"
#include "support/templates.h"

namespace vexotest {
namespace {

// Members listed in the "everyone" group at most (a group with 100000
// memberUid values helps no test).
constexpr int kEveryoneMembersMax = 1000;
// Serves as both the number of team groups and the step between members, so each generated user
// falls into exactly one team.
constexpr int kTeams = 10;

// TODAY counts whole days since 1970, the unit of shadowLastChange: 1700000000 / 86400 gives
// 19675. The two APPLE values begin with a newline, so a placeholder at the end of a line adds a
// further line when the option is on and leaves no blank line, which would end the entry, when it
// is off.
std::map<std::string, std::string> Vars(const SlapdOptions &options, const DataSetContext &c) {
    return {
        {"BASE", kBaseDN},
        {"USERS", c.users_dn},
        {"GROUPS", c.groups_dn},
        {"USER_HASH", SshaHash(kUserPassword)},
        {"READER_HASH", SshaHash(kReaderPassword)},
        {"NT_HASH", kUserNtHash},
        {"NOW", LdapTime(c.now)},
        {"TODAY", std::to_string(c.now / 86400)},
        {"EPOCH", std::to_string(c.now)},
        {"PROVIDER", c.provider},
        {"APPLE_USER", options.apple ? "\nobjectClass: apple-user" : ""},
        {"APPLE_GROUP", options.apple ? "\nobjectClass: apple-group" : ""},
    };
}

// The hash comes in ready made, so all generated users share one password and one salt. For n = 7
// the uid is "user0007", num is "0007" and uidNumber is 10007.
void AppendGeneratedUsers(std::string &out, const SlapdOptions &options, const DataSetContext &c,
                          const std::string &hash) {
    const std::string now = LdapTime(c.now);
    const std::string today = std::to_string(c.now / 86400);
    // 520 is a per-entry size estimate that only saves reallocations; longer entries still fit
    // because the string grows.
    out.reserve(out.size() + static_cast<size_t>(options.users) * 520);
    for (int n = 1; n <= options.users; ++n) {
        const std::string uid = GeneratedUid(n);
        const std::string num = uid.substr(4);
        out += "dn: uid=" + uid + "," + c.users_dn + "\n";
        out += "objectClass: inetOrgPerson\nobjectClass: posixAccount\nobjectClass: shadowAccount\n";
        if (options.apple) {
            char guid[40];
            // Padding n to 12 digits fills the last UUID group, so the value has 36 characters
            // plus the terminator and is unique per user.
            std::snprintf(guid, sizeof guid, "00000000-0000-4000-8000-%012d", n);
            out += "objectClass: apple-user\napple-generateduid: " + std::string(guid) + "\n";
        }
        out += "uid: " + uid + "\ncn: User " + num + "\nsn: " + num + "\n";
        out += "uidNumber: " + std::to_string(10000 + n) + "\ngidNumber: 1000\n";
        out += "gecos: User " + num + "\nmail: " + uid + "@example.com\n";
        out += "homeDirectory: /home/" + uid + "\nloginShell: /bin/sh\n";
        out += "userPassword: " + hash + "\npwdChangedTime: " + now + "\n";
        out += "shadowLastChange: " + today + "\n\n";
    }
}

// Members are first, first + step and so on, up to and including last. When first is greater than
// last the group is written without members. A step of 0 would never end the loop.
void AppendGroup(std::string &out, const std::string &cn, int gid, const std::string &description,
                 const SlapdOptions &options, const DataSetContext &c, int first, int last, int step) {
    out += "dn: cn=" + cn + "," + c.groups_dn + "\nobjectClass: posixGroup\n";
    if (options.apple) out += "objectClass: apple-group\n";
    out += "cn: " + cn + "\ngidNumber: " + std::to_string(gid) + "\ndescription: " + description + "\n";
    for (int n = first; n <= last; n += step) out += "memberUid: " + GeneratedUid(n) + "\n";
    out += "\n";
}

void AppendGeneratedGroups(std::string &out, const SlapdOptions &options, const DataSetContext &c) {
    // Users beyond the cap still belong to this group through their gidNumber of 1000; only the
    // memberUid list is cut short.
    int everyone = options.users < kEveryoneMembersMax ? options.users : kEveryoneMembersMax;
    AppendGroup(out, "everyone", 1000, "Primary group of the generated users", options, c, 1, everyone, 1);
    for (int k = 1; k <= kTeams; ++k) {
        char cn[16];
        std::snprintf(cn, sizeof cn, "team%02d", k);
        // Starting at k and stepping by 10 gives team03 the users 3, 13 and 23 when there are 25.
        // team10 gets 10 and 20, which is why its description says remainder 0. With fewer than k
        // users the team is empty.
        AppendGroup(out, cn, 2000 + k, "Generated users n with n % 10 == " + std::to_string(k % kTeams), options, c, k,
                    options.users, kTeams);
    }
}

// Both "x" and "x\n\n\n" become "x\n\n". Empty or newline-only input gives an empty string, so an
// unset extra_ldif adds nothing.
std::string Entries(std::string ldif) {
    // Each piece ends with exactly one empty line, so pieces can be joined.
    while (!ldif.empty() && ldif.back() == '\n') ldif.pop_back();
    return ldif.empty() ? ldif : ldif + "\n\n";
}

}  // namespace

std::string GeneratedUid(int n) {
    char uid[32];
    // The width is a minimum, so numbers above 9999 are not cut. AppendGeneratedUsers drops the
    // first four characters to get the number, so the prefix must keep that length.
    std::snprintf(uid, sizeof uid, "user%04d", n);
    return uid;
}

std::string LdapTime(std::time_t t) {
    std::tm tm{};
    // The trailing Z promises UTC, so local time would be wrong here: 1700000000 becomes
    // 20231114221320Z.
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%SZ", &tm);
    return buf;
}

std::string BaseSuffixLdif(const SlapdOptions &options, const DataSetContext &c) {
    const auto vars = Vars(options, c);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // Only users_dn decides the layout; groups_dn has to agree with it.
    bool cn_layout = c.users_dn.rfind("cn=", 0) == 0;
    std::string out;
    out += Entries(LoadTemplate("ldif/base.ldif.in", vars));
    out += Entries(LoadTemplate(cn_layout ? "ldif/layout-cn.ldif.in" : "ldif/layout-ou.ldif.in", vars));
    if (options.vexoconf) out += Entries(LoadTemplate("ldif/vexoconf.ldif.in", vars));
    if (options.apple) out += Entries(LoadTemplate("ldif/apple.ldif.in", vars));
    out += Entries(LoadTemplate("ldif/people.ldif.in", vars));
    out += Entries(LoadTemplate("ldif/groups.ldif.in", vars));
    // Generated entries come after the templates because nothing here creates their containers,
    // and slapadd expects a parent before its children.
    AppendGeneratedUsers(out, options, c, vars.at("USER_HASH"));
    AppendGeneratedGroups(out, options, c);
    out += Entries(options.extra_ldif);
    return out;
}

std::string ShellSuffixLdif(const SlapdOptions &options, const DataSetContext &c) {
    const auto vars = Vars(options, c);
    std::string out = Entries(LoadTemplate("ldif/shell.ldif.in", vars));
    if (options.shell_entries) out += Entries(LoadTemplate("ldif/shell-services.ldif.in", vars));
    return out;
}

}  // namespace vexotest
