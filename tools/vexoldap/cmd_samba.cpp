// samba status | disable | pam | ldapsam.
#include <unistd.h>

#include <string>
#include <vector>

#include "cmd_util.h"
#include "output.h"

namespace vexocli {
namespace {

// Shows Samba's password mode and switches it through the library. The three switching commands
// share Switch, which calls the library's setter and then Show, so the "samba is now" line gives
// the mode the library reports afterwards, not the one requested. Only ldapsam has a condition of
// its own: a joined directory.
constexpr const char *kSmbConf = "/etc/samba/smb.conf";

// Any value other than the two named modes, an unexpected one included, is described as the local
// password file.
std::string ModeText(int mode) {
    switch (mode) {
    case LDAP_SMB_SUPPORT_PAM:
        return "clear-text passwords checked through PAM";
    case LDAP_SMB_SUPPORT_LDAPSAM:
        return "Samba accounts kept in the joined directory";
    default:
        return "local password file only";
    }
}

// The prefix changes only the text; the JSON has the same form after a status and after a switch.
// A missing smb.conf is an answer, not an error: both JSON values are null and the exit status is
// OK.
int Show(Invocation &inv, const std::string &prefix) {
    Json doc = Json::Object();
    // Without Samba's configuration the library's answer would read "ldapsam".
    if (::access(kSmbConf, F_OK) != 0) {
        doc.Set("samba", Json::Null());
        doc.Set("mode", Json::Null());
        inv.out->Result(doc, prefix + "not configured (no " + kSmbConf + ")\n");
        return kExitOk;
    }
    int mode = VEXOLDAPIsSMBSupportEnable();
    doc.Set("samba", Json::String(SambaModeWord(mode)));
    doc.Set("mode", Json::Number(mode));
    inv.out->Result(doc, prefix + SambaModeWord(mode) + " (" + ModeText(mode) + ")\n");
    return kExitOk;
}

int RunStatus(Invocation &inv) { return Show(inv, "samba: "); }

// The setter is a library function without arguments that returns 0 on success. The word is used
// only in the error message, so it must be kept in step with the setter by each caller.
int Switch(Invocation &inv, const char *word, int (*set)(void)) {
    ResetErrors();
    if (set() != 0) ThrowLibrary(std::string("switching Samba to ") + word + " failed");
    return Show(inv, "samba is now: ");
}

int RunDisable(Invocation &inv) { return Switch(inv, "disable", VEXOLDAPSetSMBSupportDisable); }
int RunPam(Invocation &inv) { return Switch(inv, "pam", VEXOLDAPSetSMBSupportPAM); }

// The joined check comes before Switch, so that without a directory the command ends before the
// setter is called.
int RunLdapsam(Invocation &inv) {
    if (!JoinedDomain(nullptr))
        ThrowNotJoined("ldapsam keeps Samba's accounts in the joined directory: join one first");
    return Switch(inv, "ldapsam", VEXOLDAPSetSMBSupportLdapsam);
}

}  // namespace

// None of these commands takes options or arguments; the mode is part of the command's name, and
// each mode has a handler of its own.
void AddSambaCommands(std::vector<Command> &out) {
    out.push_back({"samba status",
                   "",
                   "the Samba mode in force",
                   "Shows how Samba finds passwords: disable (local password file only), pam (clear-text\n"
                   "passwords checked through PAM) or ldapsam (accounts in the joined directory).",
                   {},
                   0,
                   0,
                   RunStatus});
    out.push_back({"samba disable",
                   "",
                   "Samba on its local password file",
                   "Switches Samba back to its local password back end and restarts its services.",
                   {},
                   0,
                   0,
                   RunDisable});
    out.push_back({"samba pam",
                   "",
                   "Samba on clear-text passwords checked through PAM",
                   "Switches Samba to clear-text passwords, which PAM checks against the directory, and\n"
                   "restarts its services.",
                   {},
                   0,
                   0,
                   RunPam});
    out.push_back({"samba ldapsam",
                   "",
                   "Samba's accounts in the joined directory",
                   "Switches Samba to keep its accounts in the joined directory (the bind DN as Samba's\n"
                   "LDAP administrator; its password handed to smbpasswd on standard input) and restarts\n"
                   "its services.",
                   {},
                   0,
                   0,
                   RunLdapsam});
}

}  // namespace vexocli
