// groups-of USER, members GROUP, primary-members GROUP, not-in GROUP.
#include <string>
#include <vector>

#include "cmd_util.h"
#include "output.h"
#include "paging.h"

namespace vexocli {
namespace {

// A listing of user names.
void ListNames(Invocation &inv, const std::string &group, const std::string &dn, const std::vector<std::string> &names,
               const std::string &noun, const std::string &one) {
    // The group's name and DN go in as a prefix object ahead of the names, so the JSON output
    // tells which group was asked for even when the list is empty.
    Json record = Json::Object();
    record.Set("name", Json::String(group));
    record.Set("dn", Json::String(dn));
    Json prefix = Json::Object();
    prefix.Set("group", record);
    Output &out = *inv.out;
    out.BeginList("users", {"USER"}, noun, one, prefix);
    // The table gets the name through Printable, while the JSON item keeps it as the directory
    // gave it.
    for (const std::string &n : names) out.Item({Printable(n)}, Json::Object().Set("name", Json::String(n)));
    out.EndList();
}

int RunGroupsOf(Invocation &inv) {
    // Read without a test of its own: the command is registered with at least one argument.
    const std::string user = inv.args[0];
    PasswordSource passwords(inv);
    Host host;
    BuildHost(inv, passwords, host);
    // The enumeration call further down takes no page size, so the option has to be applied before
    // it.
    ApplyPageSize(inv);
    // The DN is needed only for the output, but looking it up first also makes an unknown user end
    // the command here instead of appearing as a user without groups. The enumeration itself goes
    // by the user name.
    std::string userDN = FindUserDN(host, user);
    List dns, names;
    ResetErrors();
    if (VEXOLDAPBrowserGroupEnumByUserUID(host.get(), user.c_str(), dns.address(), names.address()) < 0)
        ThrowLibrary("cannot list the groups of \"" + user + "\"");
    // The two lists run in parallel: entry i of names belongs to entry i of dns.
    std::vector<std::string> d = dns.Items(), n = names.Items();
    Json record = Json::Object();
    record.Set("name", Json::String(user));
    record.Set("dn", Json::String(userDN));
    Json prefix = Json::Object();
    prefix.Set("user", record);
    Output &out = *inv.out;
    out.BeginList("groups", {"GROUP", "DN"}, "groups", "group", prefix);
    // The DNs set the number of rows. With three DNs and two names the third row has an empty name
    // and its DN; a surplus name would be dropped. The index test keeps a shorter name list from
    // being read past its end.
    for (size_t i = 0; i < d.size(); ++i) {
        std::string cn = i < n.size() ? n[i] : "";
        Json item = Json::Object();
        item.Set("name", Json::String(cn));
        item.Set("dn", Json::String(d[i]));
        out.Item({Cell(cn.c_str()), Cell(d[i].c_str())}, item);
    }
    out.EndList();
    return kExitOk;
}

// The common shape of the three group listings: find the group's DN, list
// through `enumerate` (given host, DN, group name and the output list) and
// print the names under `plural` / `singular`.
template <class Enumerate>
int RunGroupListing(Invocation &inv, Enumerate enumerate, const std::string &failure, const char *plural,
                    const char *singular) {
    // As in RunGroupsOf, the registration guarantees this argument.
    const std::string group = inv.args[0];
    PasswordSource passwords(inv);
    Host host;
    BuildHost(inv, passwords, host);
    ApplyPageSize(inv);
    // Resolved before the enumeration because each of the three calls works on the DN, and so that
    // a wrong group name is reported as such and not as an empty listing.
    std::string dn = FindGroupDN(host, group);
    List list;
    ResetErrors();
    // The callback must return a negative value on failure and fill the list through the address
    // it is given. It gets both DN and name, though two of the three callers ignore the name;
    // failure is the start of a sentence that ends with the quoted group name.
    if (enumerate(host.get(), dn.c_str(), group.c_str(), list.address()) < 0)
        ThrowLibrary(failure + " \"" + group + "\"");
    ListNames(inv, group, dn, list.Items(), plural, singular);
    return kExitOk;
}

// The lambda only adapts the library call to the common signature; lookup, error text and output
// are left to RunGroupListing.
int RunMembers(Invocation &inv) {
    return RunGroupListing(
        inv,
        [](const VEXOLDAP_HOST *h, const char *dn, const char *, KELBSzList **out) {
            return VEXOLDAPBrowserUserEnumByGroupDN(h, dn, out);
        },
        "cannot list the members of", "members", "member");
}

// The one listing that passes the group name on besides the DN, which is why the common callback
// signature carries it.
int RunPrimaryMembers(Invocation &inv) {
    return RunGroupListing(
        inv,
        [](const VEXOLDAP_HOST *h, const char *dn, const char *cn, KELBSzList **out) {
            return VEXOLDAPBrowserUserEnumByPrimaryGroup(h, dn, cn, out);
        },
        "cannot list the users whose primary group is", "users with this primary group",
        "user with this primary group");
}

// Needs only the DN, so the name parameter stays unnamed. The result is printed like the other
// two, under its own nouns.
int RunNotIn(Invocation &inv) {
    return RunGroupListing(
        inv,
        [](const VEXOLDAP_HOST *h, const char *dn, const char *, KELBSzList **out) {
            return VEXOLDAPBrowserUserEnumNotInGroupDN(h, dn, out);
        },
        "cannot list the users outside", "users not in this group", "user not in this group");
}

}  // namespace

// All four are registered with exactly one argument, and the handlers rely on that when they read
// args[0]. Changing these counts means adding a test there.
void AddMembershipCommands(std::vector<Command> &out) {
    out.push_back({"groups-of", "[OPTIONS] USER", "the groups that list USER as a member",
                   "Lists every posixGroup whose memberUid names USER.",
                   Options(ConnectionOptions(), {kNoHeaderOption, kPageSizeOption}), 1, 1, RunGroupsOf});
    out.push_back({"members", "[OPTIONS] GROUP", "the members of GROUP (memberUid)",
                   "Lists the memberUid values of the posixGroup GROUP.",
                   Options(ConnectionOptions(), {kNoHeaderOption, kPageSizeOption}), 1, 1, RunMembers});
    out.push_back({"primary-members", "[OPTIONS] GROUP", "the users whose primary group is GROUP",
                   "Lists the users whose gidNumber is GROUP's.",
                   Options(ConnectionOptions(), {kNoHeaderOption, kPageSizeOption}), 1, 1, RunPrimaryMembers});
    out.push_back({"not-in", "[OPTIONS] GROUP", "the users neither members of GROUP nor with it as primary group",
                   "Lists every user that GROUP neither lists in memberUid nor has as primary group:\n"
                   "the users that can still be added.",
                   Options(ConnectionOptions(), {kNoHeaderOption, kPageSizeOption}), 1, 1, RunNotIn});
}

}  // namespace vexocli
