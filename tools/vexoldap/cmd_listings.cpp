// users, groups: the standard listings, streamed entry by entry as the
// search engine delivers them.
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "cleanup.h"
#include "cmd_util.h"
#include "output.h"
#include "paging.h"

namespace vexocli {
namespace {

const std::vector<OptionSpec> kWindowOptions = {
    {"offset", "N", "skip the first N entries", false},
    {"limit", "N", "list at most N entries (after the offset)", false},
    kPageSizeOption,
};

void SetWindow(const Invocation &inv, VEXOLDAP_SEARCH_REQUEST *request) {
    if (inv.Has("offset")) request->nOffset = static_cast<int32_t>(ParseUnsigned(inv.Get("offset"), "--offset", INT32_MAX));
    if (inv.Has("limit")) {
        request->nLimit = static_cast<int32_t>(ParseUnsigned(inv.Get("limit"), "--limit", INT32_MAX));
        if (request->nLimit == 0) ThrowUsage("--limit must be at least 1");
    } else if (request->nOffset > 0) {
        request->nLimit = INT32_MAX - request->nOffset;  // everything after the offset
    }
    // With --limit the server is asked for no more entries than the window
    // ends at, so a short window answers fast on a large directory.
    if (inv.Has("limit") && request->nLimit <= INT32_MAX - request->nOffset)
        request->nSizeLimit = request->nOffset + request->nLimit;
}

void AddAttr(VEXOLDAP_SEARCH_REQUEST *request, const char *attr) {
    if (KELBCSzListPush(&request->plistAttrs, attr) < 0) ThrowLibrary("cannot build the search request");
}

const char *First(const VEXOLDAP_RESULT *r, const char *attr) { return VEXOLDAPResultGetFirst(r, attr); }

// Runs the prepared search and hands every entry to row(); the listing is open.
// The search pages (--page-size); reading stops once the window is full,
// before the server reports the size limit that ends it.
template <class RowFn>
void Stream(const Invocation &inv, const Host &host, Search &search, const std::string &what, RowFn row) {
    ResetErrors();
    if (VEXOLDAPSearchInitPaged(host.get(), &search.request, PageSizeOf(inv), &search.result) < 0)
        ThrowLibrary("cannot " + what);
    const int32_t windowEnd = search.request.nSizeLimit;
    for (;;) {
        int rc = VEXOLDAPSearchGetNext(&search.request, &search.result);
        ThrowIfStopped();
        if (rc == 0) break;
        if (rc < 0) ThrowLibrary("cannot " + what);
        row(&search.result);
        if (windowEnd > 0 && search.result.nEntry >= windowEnd) break;
    }
}

int RunUsers(Invocation &inv) {
    PasswordSource passwords(inv);
    Host host;
    BuildHost(inv, passwords, host);
    Search search;
    ResetErrors();
    if (VEXOLDAPBrowserUserEnumRequestInit(&search.request) < 0) ThrowLibrary("cannot build the user listing");
    AddAttr(&search.request, "uidNumber");
    AddAttr(&search.request, "gidNumber");
    SetWindow(inv, &search.request);
    Output &out = *inv.out;
    out.BeginList("users", {"USER", "UID", "GID", "NAME", "MAIL", "DN"}, "users", "user");
    Stream(inv, host, search, "list the users below " + BaseOf(host), [&](const VEXOLDAP_RESULT *r) {
        const char *pwdReset = First(r, "pwdReset");
        Json item = Json::Object();
        item.Set("uid", Json::StringOrNull(First(r, "uid")));
        item.Set("uidNumber", Json::NumberOrNull(First(r, "uidNumber")));
        item.Set("gidNumber", Json::NumberOrNull(First(r, "gidNumber")));
        item.Set("cn", Json::StringOrNull(First(r, "cn")));
        item.Set("gecos", Json::StringOrNull(First(r, "gecos")));
        item.Set("mail", Json::StringOrNull(First(r, "mail")));
        item.Set("dn", Json::StringOrNull(First(r, "dn")));
        item.Set("shadowExpire", Json::NumberOrNull(First(r, "shadowExpire")));
        item.Set("pwdChangedTime", Json::StringOrNull(First(r, "pwdChangedTime")));
        item.Set("pwdAccountLockedTime", Json::StringOrNull(First(r, "pwdAccountLockedTime")));
        item.Set("pwdReset", Json::Bool(pwdReset && std::strcmp(pwdReset, "TRUE") == 0));
        item.Set("pwdPolicySubentry", Json::StringOrNull(First(r, "pwdPolicySubentry")));
        out.Item({Cell(First(r, "uid")), Cell(First(r, "uidNumber")), Cell(First(r, "gidNumber")),
                  Cell(First(r, "cn")), Cell(First(r, "mail")), Cell(First(r, "dn"))},
                 item);
    });
    out.EndList();
    return kExitOk;
}

int RunGroups(Invocation &inv) {
    PasswordSource passwords(inv);
    Host host;
    BuildHost(inv, passwords, host);
    Search search;
    ResetErrors();
    if (VEXOLDAPBrowserGroupEnumRequestInit(&search.request) < 0) ThrowLibrary("cannot build the group listing");
    AddAttr(&search.request, "gidNumber");
    SetWindow(inv, &search.request);
    Output &out = *inv.out;
    out.BeginList("groups", {"GROUP", "GID", "DESCRIPTION", "DN"}, "groups", "group");
    Stream(inv, host, search, "list the groups below " + BaseOf(host), [&](const VEXOLDAP_RESULT *r) {
        Json item = Json::Object();
        item.Set("cn", Json::StringOrNull(First(r, "cn")));
        item.Set("gidNumber", Json::NumberOrNull(First(r, "gidNumber")));
        item.Set("description", Json::StringOrNull(First(r, "description")));
        item.Set("dn", Json::StringOrNull(First(r, "dn")));
        out.Item({Cell(First(r, "cn")), Cell(First(r, "gidNumber")), Cell(First(r, "description")),
                  Cell(First(r, "dn"))},
                 item);
    });
    out.EndList();
    return kExitOk;
}

}  // namespace

void AddListingCommands(std::vector<Command> &out) {
    out.push_back({"users", "[OPTIONS]", "list the directory's users (streamed)",
                   "Lists every posixAccount below the base DN with the standard user listing, row by row\n"
                   "as the entries arrive. The count goes to standard error.",
                   Options(ConnectionOptions(), kWindowOptions), 0, 0, RunUsers});
    out.push_back({"groups", "[OPTIONS]", "list the directory's groups (streamed)",
                   "Lists every posixGroup below the base DN with the standard group listing, row by row\n"
                   "as the entries arrive. The count goes to standard error.",
                   Options(ConnectionOptions(), kWindowOptions), 0, 0, RunGroups});
}

}  // namespace vexocli
