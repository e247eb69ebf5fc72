// idmap uid|gid NAME, idmap name uid|gid NUMBER: the nslcd numeric ID map.
#include <cstdint>
#include <string>
#include <vector>

#include "cmd_util.h"
#include "output.h"

namespace vexocli {
namespace {

// Both directions answer with the same three members, so a script reads one shape whether it asked
// by name or by number. The name goes in as given; only the text output passes it through
// Printable.
Json Doc(const std::string &kind, const std::string &name, uint32_t number) {
    Json doc = Json::Object();
    doc.Set("kind", Json::String(kind));
    doc.Set("name", Json::String(name));
    doc.Set("number", Json::Number(number));
    return doc;
}

// Looks NAME up first and asks for its number second, and the order matters: the resolve call is
// what records a number, so a failed lookup has to throw before it is reached. args[0] is read
// without a size check, relying on the argument counts of 1 in AddIdmapCommands.
int Number(Invocation &inv, bool group) {
    const std::string name = inv.args[0];
    if (name.empty()) ThrowUsage("the name is empty");
    // A number is recorded for good: a typo must not get one. Unless
    // --assign says the caller knows the name, it must be in the directory.
    if (!inv.Has("assign")) {
        PasswordSource passwords(inv);
        Host host;
        BuildHost(inv, passwords, host);
        // The DN found is dropped; the call is made for the exception that ends the command when
        // NAME is unknown.
        if (group)
            FindGroupDN(host, name);
        else
            FindUserDN(host, name);
    }
    ResetErrors();
    uint32_t n = group ? VEXONslcdResolveGidNumber(name.c_str()) : VEXONslcdResolveUidNumber(name.c_str());
    // Zero is the failure value here, so it is never printed as somebody's number.
    if (n == 0) ThrowLibrary(std::string("cannot map \"") + name + "\" to a " + (group ? "group" : "user") + " number");
    inv.out->Result(Doc(group ? "gid" : "uid", name, n), Printable(name) + " " + std::to_string(n) + "\n");
    return kExitOk;
}

int RunUid(Invocation &inv) { return Number(inv, false); }
int RunGid(Invocation &inv) { return Number(inv, true); }

int RunName(Invocation &inv) {
    const std::string kind = inv.args[0];
    if (kind != "uid" && kind != "gid") ThrowUsage("idmap name takes uid or gid, not \"" + kind + "\"");
    // UINT32_MAX is given to the parser as the upper limit because the cast would otherwise cut a
    // larger number down to another identifier's: 4294967297 would become 1.
    uint32_t n = static_cast<uint32_t>(ParseUnsigned(inv.args[1], "the number", UINT32_MAX));
    char name[1024] = "";
    ResetErrors();
    int rc =
        kind == "uid" ? VEXONslcdResolveRealUid(n, name, sizeof name) : VEXONslcdResolveRealGid(n, name, sizeof name);
    if (rc != 0) ThrowNotFound("no identifier is recorded for " + kind + " " + std::to_string(n));
    inv.out->Result(Doc(kind, name, n), std::to_string(n) + " " + Printable(name) + "\n");
    return kExitOk;
}

}  // namespace

void AddIdmapCommands(std::vector<Command> &out) {
    const OptionSpec assign{"assign", nullptr,
                            "record a number for NAME without looking it up in the directory (as nslcd does)", false};
    out.push_back({"idmap uid", "[OPTIONS] NAME", "the stable user number nslcd gives NAME",
                   "The user number of the directory identifier NAME in the nslcd ID map, recorded on\n"
                   "its first lookup (derived from its MD5 digest, unique by probing). NAME is looked up\n"
                   "in the directory first (the joined one, or --host/--uri): an unknown name is refused\n"
                   "with exit status 3 and gets no number. --assign records it without the lookup.",
                   Options(ConnectionOptions(), {assign}), 1, 1, RunUid});
    out.push_back({"idmap gid", "[OPTIONS] NAME", "the stable group number nslcd gives NAME",
                   "The group number of the directory identifier NAME in the nslcd ID map. NAME is looked\n"
                   "up as a group in the directory first (exit status 3 when unknown) unless --assign.",
                   Options(ConnectionOptions(), {assign}), 1, 1, RunGid});
    // RunName builds no Host, so there are no connection options to offer. Both counts are 2
    // because it reads args[0] and args[1] unchecked.
    out.push_back({"idmap name",
                   "uid|gid NUMBER",
                   "the identifier recorded for a user or group number",
                   "The directory identifier the nslcd ID map recorded for NUMBER (exit status 3 when none).",
                   {},
                   2,
                   2,
                   RunName});
}

}  // namespace vexocli
