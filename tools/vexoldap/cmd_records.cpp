// user NAME, group NAME: one record each, as the appliance reads it.
#include <cstdint>
#include <string>
#include <vector>

#include "cmd_util.h"
#include "output.h"
#include "vexosdk_user.h"

namespace vexocli {
namespace {

// Looks up one user or group by name, has the library read its entry into a record, and prints
// that as JSON and as text. Both handlers go the same way: build the connection, find the DN, read
// the entry, then convert the fields. A negative result of the read is a library failure, while
// zero or a null record means the entry is not a POSIX one. Missing values become null in JSON and
// "-" in most text fields. Of a password only its presence and scheme are shown.
constexpr int64_t kUnset = INT64_MIN;  // a PWD_INFO field the read left alone

// For the text output only: null and empty both become "-", so a field never prints as blank.
std::string Text(const char *s) { return (s && *s) ? s : "-"; }

// The hash scheme of a userPassword value ("SSHA" of "{SSHA}..."), never the value.
std::string Scheme(const char *value) {
    // A null pointer is replaced first, as building a std::string from one is undefined.
    std::string v = value ? value : "";
    // For "{SSHA}abc" the closing brace is at 5, and substr(1, 4) gives "SSHA". Values without a
    // leading brace, without a closing one, or with "{}" in front yield "", which RunUser reports
    // as no scheme.
    if (v.size() > 2 && v[0] == '{') {
        size_t end = v.find('}');
        if (end != std::string::npos && end > 1) return v.substr(1, end - 1);
    }
    return "";
}

int RunUser(Invocation &inv) {
    const std::string name = inv.args[0];
    PasswordSource passwords(inv);
    Host host;
    BuildHost(inv, passwords, host);
    // The option is made from the host once BuildHost has filled it, and the same one goes to the
    // DN search and to the read of the entry.
    UserOption option(host);
    std::string dn = FindUserDN(host, name, option.get());
    VEXO_USER *user = nullptr;
    VEXOLDAP_PWD_INFO pwd{};
    // Set before the read, so that a field the library leaves alone can be told from a real value
    // such as 0. Without this, a missing shadowExpire would show as 0.
    pwd.nShadowExpire = kUnset;
    pwd.nSambaPwdLastSet = kUnset;
    ResetErrors();
    int rc = VEXOLDAPBrowserUserGet(host.get(), dn.c_str(), &user, &pwd, nullptr, option.get());
    // Frees the record on every way out. It is declared before the result is checked, so that the
    // throws below release it as well; the free function is therefore also called when the pointer
    // is still null.
    struct Release {
        VEXO_USER *&u;
        ~Release() { VEXOUserFree(u); }
    } release{user};
    if (rc < 0) ThrowLibrary("cannot read the user entry " + dn);
    if (rc == 0 || !user) ThrowNotFound("the entry " + dn + " is not a POSIX user");

    // An empty value cannot tell a password hidden from this bind identity from one that is not
    // set, which is why the text names both.
    const bool hasPassword = pwd.szUserPassword[0] != '\0';
    const std::string scheme = Scheme(pwd.szUserPassword);
    Json password = Json::Object();
    password.Set("present", Json::Bool(hasPassword));
    password.Set("scheme", scheme.empty() ? Json::Null() : Json::String(scheme));
    password.Set("shadowExpire", pwd.nShadowExpire == kUnset ? Json::Null() : Json::Number(pwd.nShadowExpire));
    // Only the value 1 counts as too young; any other result is shown as "no".
    password.Set("tooYoung", Json::Bool(pwd.blPwdTooYoung == 1));
    password.Set("sambaPwdLastSet", pwd.nSambaPwdLastSet == kUnset ? Json::Null() : Json::Number(pwd.nSambaPwdLastSet));
    Json record = Json::Object();
    record.Set("dn", Json::String(dn));
    record.Set("name", Json::StringOrNull(user->szName));
    // A negative ID stands for a missing one. The test is not for zero, because 0 is a valid ID
    // (root's).
    record.Set("uid", user->nUid < 0 ? Json::Null() : Json::Number(user->nUid));
    record.Set("gid", user->nGid < 0 ? Json::Null() : Json::Number(user->nGid));
    record.Set("gecos", Json::StringOrNull(user->szGecos));
    record.Set("home", Json::StringOrNull(user->szHome));
    record.Set("shell", Json::StringOrNull(user->szShell));
    record.Set("mail", Json::StringOrNull(user->szMail));
    record.Set("password", password);
    Json doc = Json::Object();
    doc.Set("user", record);

    Fields f = {
        {"dn", dn},
        {"name", Text(user->szName)},
        {"uid", user->nUid < 0 ? "-" : std::to_string(user->nUid)},
        {"gid", user->nGid < 0 ? "-" : std::to_string(user->nGid)},
        {"gecos", Text(user->szGecos)},
        {"home", Text(user->szHome)},
        {"shell", Text(user->szShell)},
        {"mail", Text(user->szMail)},
        {"password", !hasPassword ? "not readable with this bind identity, or none"
                                  : (scheme.empty() ? "set (no hash scheme)" : "set ({" + scheme + "} hash)")},
        {"shadowExpire", pwd.nShadowExpire == kUnset ? "-" : std::to_string(pwd.nShadowExpire)},
        {"password too young", pwd.blPwdTooYoung == 1 ? "yes" : "no"},
        {"sambaPwdLastSet", pwd.nSambaPwdLastSet == kUnset ? "-" : std::to_string(pwd.nSambaPwdLastSet)},
    };
    inv.out->Result(doc, FormatFields(f));
    return kExitOk;
}

int RunGroup(Invocation &inv) {
    const std::string name = inv.args[0];
    PasswordSource passwords(inv);
    Host host;
    BuildHost(inv, passwords, host);
    std::string dn = FindGroupDN(host, name);
    VEXO_GROUP *group = nullptr;
    // Starts as an empty string, so a group whose description is not filled in shows null in JSON
    // and "-" in the text.
    char description[4096] = "";
    ResetErrors();
    int rc = VEXOLDAPBrowserGroupGet(host.get(), dn.c_str(), &group, description, sizeof description);
    // The same guard as in RunUser: it must stand before the checks that throw.
    struct Release {
        VEXO_GROUP *&g;
        ~Release() { VEXOGroupFree(g); }
    } release{group};
    if (rc < 0) ThrowLibrary("cannot read the group entry " + dn);
    if (rc == 0 || !group) ThrowNotFound("the entry " + dn + " is not a POSIX group");
    std::vector<std::string> members;
    // Stops at the count or at the first null pointer, whichever comes first, so no string is
    // built from null. The names are copied and kept in the record's order.
    for (int i = 0; i < group->nMember && group->rgszMember[i]; ++i) members.push_back(group->rgszMember[i]);
    Json record = Json::Object();
    record.Set("dn", Json::String(dn));
    record.Set("name", Json::StringOrNull(group->szName));
    record.Set("gid", group->nGid < 0 ? Json::Null() : Json::Number(group->nGid));
    record.Set("description", description[0] ? Json::String(description) : Json::Null());
    record.Set("members", Json::StringArray(members));
    Json doc = Json::Object();
    doc.Set("group", record);
    std::string memberText;
    // The separator goes in front of a name once there is text: "ann" and "bob" give "ann bob".
    for (const std::string &m : members) memberText += (memberText.empty() ? "" : " ") + m;
    Fields f = {
        {"dn", dn},
        {"name", Text(group->szName)},
        {"gid", group->nGid < 0 ? "-" : std::to_string(group->nGid)},
        {"description", Text(description)},
        {"members", members.empty() ? "(none)" : memberText},
    };
    inv.out->Result(doc, FormatFields(f));
    return kExitOk;
}

}  // namespace

// Both handlers read inv.args[0] without a test, so they rely on the argument counts of 1 and 1
// registered here.
void AddRecordCommands(std::vector<Command> &out) {
    out.push_back({"user", "[OPTIONS] NAME", "a user's record and password values",
                   "Reads the user NAME (its POSIX account) into the appliance's user record and shows it\n"
                   "with the password values: whether a password is readable and its hash scheme (never\n"
                   "the hash itself), shadowExpire, whether it is too young to change, sambaPwdLastSet.",
                   ConnectionOptions(), 1, 1, RunUser});
    out.push_back({"group", "[OPTIONS] NAME", "a group's record and members",
                   "Reads the POSIX group NAME into the appliance's group record: name, group ID,\n"
                   "description and members (memberUid, in order).",
                   ConnectionOptions(), 1, 1, RunGroup});
}

}  // namespace vexocli
