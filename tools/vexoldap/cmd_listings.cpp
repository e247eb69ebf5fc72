// users, groups: the standard listings, streamed entry by entry as the
// search engine delivers them.
#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "ad_names.h"
#include "cleanup.h"
#include "cmd_util.h"
#include "output.h"
#include "paging.h"

namespace vexocli {
namespace {

// Lists a directory's users or groups, one entry at a time. Each command connects, takes the
// filter and name attribute from the joined directory's profile or from the defaults, and prepares
// a request with the window options. Stream then pulls entries and hands each to a row callback,
// which builds the table cells and the JSON item from the same result. If the first pass gives no
// rows and the server is an Active Directory, a second pass with its filter runs inside the same
// opened list, so the header and the end of the list are still written once.
const std::vector<OptionSpec> kWindowOptions = {
    {"offset", "N", "skip the first N entries (default 0)", false},
    {"limit", "N", "list at most N entries after the offset (default: all)", false},
    {"match", "PATTERN", "only names matching PATTERN; * stands for any text (e.g. 'ali*')", false},
    kNoHeaderOption,
    kPageSizeOption,
};

// The attribute profile's search option (joined directory only; NULL otherwise).
class ProfileOption {
public:
    // Without a joined host p_ stays null, and both accessors then give their fallback: no filter,
    // and the caller's default attribute.
    ProfileOption(const Host &host, bool group) {
        if (!host.joined) return;
        p_ = VEXOLDAPSearchOptionAlloc();
        if (!p_) throw std::bad_alloc();
        ResetErrors();
        if (VEXOLDAPSearchOptionGet(p_, group ? 1 : 0) < 0) ThrowLibrary("cannot read the attribute profile");
    }
    ~ProfileOption() { VEXOLDAPSearchOptionFree(p_); }
    // Copying is barred because two objects holding the same p_ would both free it.
    ProfileOption(const ProfileOption &) = delete;
    ProfileOption &operator=(const ProfileOption &) = delete;
    // An empty filter in the profile counts as none, so callers need to test only for null. The
    // pointer leads into p_ and must not be used after this object is gone.
    const char *Filter() const { return p_ && p_->szFilter && *p_->szFilter ? p_->szFilter : nullptr; }
    // Falls back to def for a missing profile as well as for an empty name, so the result is empty
    // only if def is. It is a copy and does not depend on p_ afterwards.
    std::string NameAttr(const char *def) const {
        return p_ && p_->szNameAttr && *p_->szNameAttr ? p_->szNameAttr : def;
    }

private:
    VEXOLDAP_SEARCH_OPTION *p_ = nullptr;
};

// The listing's filter: base (the profile's filter or the standard one) and,
// with --match, the name assertion. The pattern is escaped for the server
// (RFC 4515): only "*" keeps its meaning, so no filter text of the command
// line reaches the server as such.
std::string ListingFilter(const Invocation &inv, const std::string &base, const std::string &nameAttr) {
    // With base (objectClass=posixAccount), name attribute uid and --match 'ali*' the result is
    // (&(objectClass=posixAccount)(uid=ali*)). Base must be a complete filter in its own
    // parentheses, as it is placed inside the "&" unchanged.
    if (!inv.Has("match")) return base;
    std::string pattern = inv.Get("match");
    // This test has to come before the next one: an empty pattern also holds nothing but stars as
    // far as find_first_not_of can tell, and would list everything.
    if (pattern.empty()) ThrowUsage("--match needs a pattern");
    // A pattern of stars alone, "*" or "***", restricts nothing, so the name assertion is left
    // out. Entries without the name attribute thus stay in the listing.
    if (pattern.find_first_not_of('*') == std::string::npos) return base;
    return "(&" + base + "(" + nameAttr + "=" + EscapeFilterPattern(pattern) + "))";
}

// Turns the window options into request fields, after the request's init call has set its starting
// values. --offset 20 --limit 10 gives nOffset 20, nLimit 10 and nSizeLimit 30; --offset 20 alone
// leaves nSizeLimit as init set it. nSizeLimit is also left alone when offset plus limit would
// pass INT32_MAX; the test subtracts instead of adding, so it cannot overflow itself.
void SetWindow(const Invocation &inv, VEXOLDAP_SEARCH_REQUEST *request) {
    if (inv.Has("offset"))
        request->nOffset = static_cast<int32_t>(ParseUnsigned(inv.Get("offset"), "--offset", INT32_MAX));
    if (inv.Has("limit")) {
        request->nLimit = static_cast<int32_t>(ParseUnsigned(inv.Get("limit"), "--limit", INT32_MAX));
        // Zero is refused here, so a --limit of 0 cannot be passed on as a window size.
        if (request->nLimit == 0) ThrowUsage("--limit must be at least 1");
    } else if (request->nOffset > 0) {
        // Subtracting the offset keeps nOffset + nLimit at INT32_MAX at most, so the sum still
        // fits in 32 bits.
        request->nLimit = INT32_MAX - request->nOffset;  // everything after the offset
    }
    // With --limit the server is asked for no more entries than the window
    // ends at, so a short window answers fast on a large directory.
    if (inv.Has("limit") && request->nLimit <= INT32_MAX - request->nOffset)
        request->nSizeLimit = request->nOffset + request->nLimit;
}

// A failed push ends the command, since a request without the attribute could list entries with
// that column blank.
void AddAttr(VEXOLDAP_SEARCH_REQUEST *request, const char *attr) {
    if (KELBCSzListPush(&request->plistAttrs, attr) < 0) ThrowLibrary("cannot build the search request");
}

// Gives one value even where an attribute has several. An entry may lack the attribute, so callers
// pass the result to the OrNull helpers and Cell, or test it first.
const char *First(const VEXOLDAP_RESULT *r, const char *attr) { return VEXOLDAPResultGetFirst(r, attr); }

// Runs the prepared search and hands every entry to row(); the listing is open.
// The search pages (--page-size); reading stops once the window is full,
// before the server reports the size limit that ends it.
template <class RowFn>
void Stream(const Invocation &inv, const Host &host, Search &search, const std::string &what, RowFn row) {
    ResetErrors();
    if (VEXOLDAPSearchInitPaged(host.get(), &search.request, PageSizeOf(inv), &search.result) < 0)
        ThrowLibrary("cannot " + what);
    // SetWindow's nSizeLimit doubles as the stopping point here; zero or less means reading on
    // until the search ends. It is compared with nEntry, which therefore has to count the entries
    // skipped by --offset too: for offset 20 and limit 10 the loop ends at entry 30.
    const int32_t windowEnd = search.request.nSizeLimit;
    for (;;) {
        int rc = VEXOLDAPSearchGetNext(&search.request, &search.result);
        // Checked before rc is looked at, so that a stop takes precedence over an error or a
        // normal end returned by the same call.
        ThrowIfStopped();
        if (rc == 0) break;
        // A failure can come in mid-listing, when earlier entries have already been handed to
        // row().
        if (rc < 0) ThrowLibrary("cannot " + what);
        // The row goes out before the window test, so the entry that fills the window is still
        // listed.
        row(&search.result);
        if (windowEnd > 0 && search.result.nEntry >= windowEnd) break;
    }
}

int RunUsers(Invocation &inv) {
    PasswordSource passwords(inv);
    Host host;
    BuildHost(inv, passwords, host);
    Search search;
    ProfileOption option(host, false);
    const std::string nameAttr = option.NameAttr("uid");
    // Both lambdas capture name by reference. Assigning it before the second pass therefore
    // changes the attribute that is requested and the one that is printed, while nameAttr keeps
    // the first choice.
    std::string name = nameAttr;
    // The request of the listing with the given filter and name attribute.
    auto prepare = [&](Search &s, const std::string &filter) {
        ResetErrors();
        if (VEXOLDAPBrowserUserEnumRequestInit(&s.request) < 0) ThrowLibrary("cannot build the user listing");
        // The request is given a pointer into the caller's string. The filter must be a named
        // string that outlives the Stream call, as filter and adFilter do; a temporary would leave
        // the pointer dangling.
        s.request.szFilter = filter.c_str();
        // uid is not pushed because the standard request is expected to ask for it already. The
        // other attributes that row() reads and that are not added here, such as cn, mail and
        // shadowExpire, also have to come from the init call.
        if (name != "uid") AddAttr(&s.request, name.c_str());
        AddAttr(&s.request, "uidNumber");
        AddAttr(&s.request, "gidNumber");
        SetWindow(inv, &s.request);
    };
    const std::string filter =
        ListingFilter(inv, option.Filter() ? option.Filter() : "(objectClass=posixAccount)", nameAttr);
    prepare(search, filter);
    Output &out = *inv.out;
    // The list is opened before any search, so both passes write into it and a directory without
    // matches still gives a complete, empty list.
    out.BeginList("users", {"USER", "UID", "GID", "NAME", "MAIL", "DN"}, "users", "user");
    long rows = 0;
    auto row = [&](const VEXOLDAP_RESULT *r) {
        ++rows;
        const char *pwdReset = First(r, "pwdReset");
        Json item = Json::Object();
        item.Set("name", Json::StringOrNull(First(r, name.c_str())));
        item.Set("uid", Json::IdOrNull(First(r, "uidNumber")));
        item.Set("gid", Json::IdOrNull(First(r, "gidNumber")));
        item.Set("cn", Json::StringOrNull(First(r, "cn")));
        item.Set("gecos", Json::StringOrNull(First(r, "gecos")));
        item.Set("mail", Json::StringOrNull(First(r, "mail")));
        item.Set("dn", Json::StringOrNull(First(r, "dn")));
        item.Set("shadowExpire", Json::NumberOrNull(First(r, "shadowExpire")));
        item.Set("pwdChangedTime", Json::StringOrNull(First(r, "pwdChangedTime")));
        item.Set("pwdAccountLockedTime", Json::StringOrNull(First(r, "pwdAccountLockedTime")));
        // Only the exact value TRUE counts; a missing attribute or any other spelling gives false.
        item.Set("pwdReset", Json::Bool(pwdReset && std::strcmp(pwdReset, "TRUE") == 0));
        item.Set("pwdPolicySubentry", Json::StringOrNull(First(r, "pwdPolicySubentry")));
        out.Item({Cell(First(r, name.c_str())), Cell(First(r, "uidNumber")), Cell(First(r, "gidNumber")),
                  Cell(First(r, "cn")), Cell(First(r, "mail")), Cell(First(r, "dn"))},
                 item);
    };
    const std::string what = "list the users below " + BaseOf(host);
    Stream(inv, host, search, what, row);
    // Active Directory's users carry no posixAccount: the standard listing
    // that found none runs again with AD's class and names.
    if (rows == 0 && ad::IsStandardFilter(option.Filter(), "objectClass=posixAccount") &&
        ad::IsActiveDirectory(host.get())) {
        // Only the default uid is replaced; another name attribute from the profile stays in
        // force. No rows may also mean that --offset skipped every entry, so the server check has
        // to hold as well before this pass runs.
        if (name == "uid") name = ad::kUserName;
        const std::string adFilter = ListingFilter(inv, ad::kUserFilter, name);
        // A fresh Search keeps the attributes and the result state of the first pass out of the
        // second.
        Search again;
        prepare(again, adFilter);
        Stream(inv, host, again, what, row);
    }
    out.EndList();
    return kExitOk;
}

// Works as RunUsers does, with one difference: nameAttr serves both passes, since Active
// Directory's groups carry cn as well.
int RunGroups(Invocation &inv) {
    PasswordSource passwords(inv);
    Host host;
    BuildHost(inv, passwords, host);
    Search search;
    ProfileOption option(host, true);
    const std::string nameAttr = option.NameAttr("cn");
    auto prepare = [&](Search &s, const std::string &filter) {
        ResetErrors();
        if (VEXOLDAPBrowserGroupEnumRequestInit(&s.request) < 0) ThrowLibrary("cannot build the group listing");
        s.request.szFilter = filter.c_str();
        // cn is taken to be part of the standard group request, so only a different name attribute
        // from the profile is added.
        if (nameAttr != "cn") AddAttr(&s.request, nameAttr.c_str());
        AddAttr(&s.request, "gidNumber");
        SetWindow(inv, &s.request);
    };
    const std::string filter =
        ListingFilter(inv, option.Filter() ? option.Filter() : "(objectClass=posixGroup)", nameAttr);
    prepare(search, filter);
    Output &out = *inv.out;
    out.BeginList("groups", {"GROUP", "GID", "DESCRIPTION", "DN"}, "groups", "group");
    long rows = 0;
    auto row = [&](const VEXOLDAP_RESULT *r) {
        ++rows;
        Json item = Json::Object();
        item.Set("name", Json::StringOrNull(First(r, nameAttr.c_str())));
        item.Set("gid", Json::IdOrNull(First(r, "gidNumber")));
        item.Set("description", Json::StringOrNull(First(r, "description")));
        item.Set("dn", Json::StringOrNull(First(r, "dn")));
        out.Item({Cell(First(r, nameAttr.c_str())), Cell(First(r, "gidNumber")), Cell(First(r, "description")),
                  Cell(First(r, "dn"))},
                 item);
    };
    const std::string what = "list the groups below " + BaseOf(host);
    Stream(inv, host, search, what, row);
    // Active Directory's groups carry no posixGroup: as for the users.
    if (rows == 0 && ad::IsStandardFilter(option.Filter(), "objectClass=posixGroup") &&
        ad::IsActiveDirectory(host.get())) {
        const std::string adFilter = ListingFilter(inv, ad::kGroupFilter, nameAttr);
        Search again;
        // adFilter lives until the end of this block, as the request prepared here needs it
        // throughout the Stream call.
        prepare(again, adFilter);
        Stream(inv, host, again, what, row);
    }
    out.EndList();
    return kExitOk;
}

}  // namespace

// The two numbers before each handler bound the count of positional arguments; both listings take
// none.
void AddListingCommands(std::vector<Command> &out) {
    out.push_back({"users", "[OPTIONS]", "list the directory's users (streamed)",
                   "Lists every posixAccount below the base DN with the standard user listing, row by row\n"
                   "as the entries arrive. On a joined appliance the attribute profile's user filter and\n"
                   "name attribute are used. The count goes to standard error.",
                   Options(ConnectionOptions(), kWindowOptions), 0, 0, RunUsers});
    out.push_back({"groups", "[OPTIONS]", "list the directory's groups (streamed)",
                   "Lists every posixGroup below the base DN with the standard group listing, row by row\n"
                   "as the entries arrive. On a joined appliance the attribute profile's group filter and\n"
                   "name attribute are used. The count goes to standard error.",
                   Options(ConnectionOptions(), kWindowOptions), 0, 0, RunGroups});
}

}  // namespace vexocli
