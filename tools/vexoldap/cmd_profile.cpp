// profile get, profile set: the attribute profile of SSSD
// ("/etc/sssd/conf.d/profile.conf") or of nslcd ("/usr/vexo/etc/nslcd.conf"),
// in the vocabulary of nslcd: a filter per map ("passwd", "group", ...) and a
// map entry per attribute ("passwd uid", "group memberUid", ...).
#include <unistd.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "cmd_util.h"
#include "output.h"

namespace vexocli {
namespace {

// Reads and edits one attribute profile file through the library's SSSD or nslcd calls, chosen by
// --nslcd. A set first turns all its options into a checked list of changes, so a usage error is
// thrown before anything is written. For nslcd each change is then a library call of its own;
// SSSD's profile is loaded into two hashes, changed there and written back in one call. Both
// commands end by reading the profile and printing it, so a set shows what the library reads back,
// not what was asked for.
constexpr const char *kSssdProfile = "/etc/sssd/conf.d/profile.conf";
constexpr const char *kNslcdConf = "/usr/vexo/etc/nslcd.conf";

// Only SSSD is held to these two sets; for nslcd any well-formed name passes. The usage error in
// ParseChanges spells out the filter maps by hand, so a map added here must be added there too.
const std::set<std::string> kSssdFilterMaps = {"passwd", "shadow", "group"};
// Keys are written with a single blank, the form ParseChanges builds from either spelling of
// --map. An entry written "passwd.uid" here would never match.
const std::set<std::string> kSssdMapKeys = {
    "passwd uid",       "passwd userPassword", "passwd uidNumber", "passwd gidNumber", "shadow userPassword",
    "shadow uidNumber", "shadow gidNumber",    "group cn",         "group gidNumber",  "group memberUid",
};

const std::vector<OptionSpec> kProfileOptions = {
    {"nslcd", nullptr, "nslcd's profile instead of SSSD's", false},
    {"file", "FILE", "the profile file (default: /etc/sssd/conf.d/profile.conf, with --nslcd /usr/vexo/etc/nslcd.conf)",
     false},
};

// A --file given by the user wins over both defaults. It does not choose the format: that still
// hangs on --nslcd alone.
std::string ProfileFile(const Invocation &inv) { return inv.Get("file", inv.Has("nslcd") ? kNslcdConf : kSssdProfile); }

// Rejects the empty string, so an option such as "=(uid=*)" fails as a bad map name. The
// characters are taken as unsigned because isalnum is undefined for negative values.
bool IsWord(const std::string &s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!std::isalnum(c) && c != '_' && c != '-') return false;
    return true;
}

bool HasBlankOrBreak(const std::string &s) { return s.find_first_of(" \t\r\n") != std::string::npos; }

// One edit that has passed the checks of ParseChanges; RunProfileSet applies it without testing it
// again.
struct Change {
    bool filter;        // a filter (else a map entry)
    std::string key;    // "passwd" or "passwd uid"
    std::string value;  // "" resets to the standard
};

// --filter MAP=FILTER and --map MAP.ATTR=VALUE (or "MAP ATTR=VALUE").
std::vector<Change> ParseChanges(const Invocation &inv, bool nslcd) {
    // Filters are collected before map entries, whatever their order on the command line.
    // Duplicates are kept, and RunProfileSet applies them in list order.
    std::vector<Change> changes;
    for (const std::string &f : inv.All("filter")) {
        // The first '=' splits the option, since filters hold more of them: "passwd=(uid=*)" gives
        // the key "passwd" and the value "(uid=*)".
        size_t eq = f.find('=');
        if (eq == std::string::npos) ThrowUsage("--filter takes MAP=FILTER, not \"" + f + "\"");
        Change c{true, f.substr(0, eq), f.substr(eq + 1)};
        if (!IsWord(c.key)) ThrowUsage("\"" + c.key + "\" is not a map name");
        if (!nslcd && !kSssdFilterMaps.count(c.key))
            ThrowUsage("the SSSD profile has no filter for the map \"" + c.key + "\" (passwd, shadow, group)");
        // The test for empty comes first: an empty value is a valid reset, and front() or back()
        // on an empty string is undefined. Only the outer characters are looked at, not the syntax
        // between them.
        if (!c.value.empty() && (c.value.front() != '(' || c.value.back() != ')'))
            ThrowUsage("a filter is written in parentheses, not \"" + c.value + "\"");
        if (c.value.find_first_of("\r\n") != std::string::npos) ThrowUsage("a filter cannot hold a line break");
        // Blanks are refused for nslcd only; an SSSD filter may hold them, though no line break.
        if (nslcd && HasBlankOrBreak(c.value))
            ThrowUsage("nslcd reads a filter as one word: no blanks in \"" + c.value + "\"");
        changes.push_back(c);
    }
    for (const std::string &m : inv.All("map")) {
        size_t eq = m.find('=');
        if (eq == std::string::npos) ThrowUsage("--map takes MAP.ATTRIBUTE=VALUE, not \"" + m + "\"");
        std::string key = m.substr(0, eq);
        // The first dot or blank separates map and attribute, so "passwd.uid=cn" and "passwd
        // uid=cn" both end as the key "passwd uid". A further separator stays in the attribute and
        // fails IsWord: "passwd.uid.x" leaves "uid.x".
        size_t sep = key.find_first_of(". ");
        if (sep == std::string::npos) ThrowUsage("--map takes MAP.ATTRIBUTE=VALUE, not \"" + m + "\"");
        std::string map = key.substr(0, sep), attr = key.substr(sep + 1);
        if (!IsWord(map) || !IsWord(attr)) ThrowUsage("\"" + key + "\" is not MAP.ATTRIBUTE");
        Change c{false, map + " " + attr, m.substr(eq + 1)};
        if (!nslcd && !kSssdMapKeys.count(c.key)) ThrowUsage("the SSSD profile has no map entry \"" + c.key + "\"");
        if (HasBlankOrBreak(c.value)) ThrowUsage("an attribute name holds no blanks: \"" + c.value + "\"");
        changes.push_back(c);
    }
    if (changes.empty()) ThrowUsage("profile set needs at least one --filter or --map");
    return changes;
}

// Reads the profile into the hashes; a missing file leaves the defaults when allowMissing.
void ReadProfile(bool nslcd, const std::string &file, Hash &filters, Hash &maps, bool allowMissing) {
    ResetErrors();
    // The hashes are filled in place, so callers pass fresh ones. Both calls return 0 for success.
    int rc = nslcd ? VEXOLDAPNslcdProfileGet(file.c_str(), filters.address(), maps.address())
                   : VEXOLDAPSSSDProfileGet(file.c_str(), filters.address(), maps.address());
    if (rc == 0) return;
    // The file's existence is looked at only after a failed read, to tell a missing profile from
    // one that cannot be read. An existing file that fails is an error even with allowMissing.
    if (allowMissing && ::access(file.c_str(), F_OK) != 0) return;
    if (::access(file.c_str(), F_OK) != 0) ThrowNotFound("no profile file " + file);
    ThrowLibrary("cannot read the profile " + file);
}

// Builds the JSON document and the text fields side by side from the same hashes. An empty value
// stays an empty string in JSON but reads "(standard)" in the text.
void Show(Invocation &inv, bool nslcd, const std::string &file, Hash &filters, Hash &maps) {
    Json jf = Json::Object(), jm = Json::Object();
    Fields f = {{"profile", std::string(nslcd ? "nslcd" : "sssd") + " (" + file + ")"}};
    for (const std::string &k : filters.Keys()) {
        std::string v = filters.Value(k);
        jf.Set(k, Json::String(v));
        f.push_back({"filter " + k, v.empty() ? "(standard)" : v});
    }
    for (const std::string &k : maps.Keys()) {
        std::string v = maps.Value(k);
        jm.Set(k, Json::String(v));
        f.push_back({"map " + k, v.empty() ? "(standard)" : v});
    }
    Json doc = Json::Object();
    doc.Set("profile", Json::String(nslcd ? "nslcd" : "sssd"));
    doc.Set("file", Json::String(file));
    doc.Set("filters", jf);
    doc.Set("maps", jm);
    inv.out->Result(doc, FormatFields(f));
}

int RunProfileGet(Invocation &inv) {
    bool nslcd = inv.Has("nslcd");
    std::string file = ProfileFile(inv);
    Hash filters, maps;
    ReadProfile(nslcd, file, filters, maps, false);
    Show(inv, nslcd, file, filters, maps);
    return kExitOk;
}

int RunProfileSet(Invocation &inv) {
    bool nslcd = inv.Has("nslcd");
    std::string file = ProfileFile(inv);
    std::vector<Change> changes = ParseChanges(inv, nslcd);
    if (nslcd) {
        // With --file the general setter gets the path. The nslcd call takes none, so there the
        // path serves only the error message and the reading back.
        bool ownFile = inv.Has("file");
        for (const Change &c : changes) {
            std::string key = (c.filter ? "filter " : "map ") + c.key;
            // An empty value asks for the line to be removed. For "--map passwd.uid=" the call
            // gets the key "map passwd uid", an empty value and remove 1.
            int remove = c.value.empty() ? 1 : 0;
            ResetErrors();
            int rc = ownFile ? VEXOLDAPConfSetOne(file.c_str(), nullptr, key.c_str(), c.value.c_str(), remove)
                             : VEXOLDAPNslcdConfSetOne(key.c_str(), c.value.c_str(), remove);
            // Changes are written one at a time: when the third fails, the first two have already
            // been made and nothing here takes them back.
            if (rc != 0) ThrowLibrary("cannot write \"" + key + "\" into " + file);
        }
    } else {
        Hash filters, maps;
        // The current entries must be loaded before the changes, because the whole of both hashes
        // is handed to the write below. A missing file is allowed here, so that a set can start a
        // new profile.
        ReadProfile(false, file, filters, maps, true);
        for (const Change &c : changes) {
            Hash &h = c.filter ? filters : maps;
            // A reset is stored as an empty value under its key; the key is not taken out of the
            // hash.
            if (KELBCSzHashSetValue(h.address(), c.key.c_str(), c.value.c_str()) < 0)
                ThrowLibrary("cannot note the change of \"" + c.key + "\"");
        }
        ResetErrors();
        if (VEXOLDAPSSSDProfileSet(file.c_str(), filters.get(), maps.get()) != 0)
            ThrowLibrary("cannot write the profile " + file);
    }
    Hash filters, maps;
    // Fresh hashes, so the output owes nothing to the edits above. The file must exist by now: a
    // missing one is an error, unlike in the read before the write.
    ReadProfile(nslcd, file, filters, maps, false);
    Show(inv, nslcd, file, filters, maps);
    return kExitOk;
}

}  // namespace

void AddProfileCommands(std::vector<Command> &out) {
    out.push_back({"profile get", "[--nslcd] [--file FILE]", "show the attribute profile (SSSD or nslcd)",
                   "Shows the attribute profile: the search filter of each map and the directory\n"
                   "attribute standing for each standard one (\"(standard)\": not replaced).",
                   kProfileOptions, 0, 0, RunProfileGet});
    // Adds to the shared options the two that ParseChanges reads with inv.All, both marked
    // repeatable.
    out.push_back(
        {"profile set", "[--nslcd] [--file FILE] [--filter MAP=FILTER]... [--map MAP.ATTR=V]...",
         "change the attribute profile (SSSD or nslcd)",
         "Changes filters and map entries of the attribute profile and shows the result. An\n"
         "empty value returns an entry to the standard. SSSD's profile is written anew from\n"
         "the current one with the changes (maps passwd, shadow, group); nslcd's configuration\n"
         "gets its \"filter\" and \"map\" lines set or removed.\n"
         "Example: vexoldap profile set --filter 'passwd=(&(objectClass=person)(uid=*))' --map passwd.uid=cn",
         Options(kProfileOptions, {{"filter", "MAP=FILTER", "the filter of MAP (repeatable)", true},
                                   {"map", "MAP.ATTR=VALUE", "the attribute standing for ATTR (repeatable)", true}}),
         0, 0, RunProfileSet});
}

}  // namespace vexocli
