// passwd USER, mail ADDRESS.
#include <string>
#include <vector>

#include "cmd_util.h"
#include "kelbc_error.h"
#include "output.h"

namespace vexocli {
namespace {

// What a failed change came to, in one line that says whether the password
// changed and what to do; ThrowCode adds the library's key and the server's words.
std::string PasswdFailure(const std::string &user, int rc) {
    const std::string who = "\"" + user + "\"";
    // Shared by the cases in which the old password still holds. The partial and in-doubt cases
    // must not use it, since there the password has changed or may have.
    const std::string unchanged = "the password of " + who + " did not change: ";
    // rc mixes two ranges: the library's own LDAP_ERR_ codes and plain LDAP result codes from the
    // server, such as 49 for invalid credentials or 19 for a constraint violation.
    switch (rc) {
    case LDAP_ERR_PASSWD_PARTIAL:
        return "the password of " + who +
               " changed (use the new one), but its Samba hashes and shadowLastChange "
               "did not follow yet; the change is recorded and completes at the next change or login check";
    case LDAP_ERR_PASSWD_IN_DOUBT:
        return "the connection to the directory went while the new password of " + who +
               " was on its way: the "
               "old or the new password holds (try the new one first); the change is recorded and settles itself";
    case LDAP_ERR_PASSWD_NEEDS_TLS:
        return unchanged + "the directory takes a new password only over TLS; join with ssl yes or start_tls";
    case 49:
        return unchanged + "the current password is wrong";
    case 19:
        return unchanged + "the directory's password policy refused the new password; choose another";
    case 13:
        return unchanged + "the directory requires an encrypted connection; join with ssl yes or start_tls";
    case 50:
        return unchanged + "the directory does not let this user change it; ask its administrator";
    case 53:
        return unchanged + "the directory is unwilling to change it; ask its administrator";
    default:
        return "changing the password of " + who + " failed; the password did not change";
    }
}

int RunPasswd(Invocation &inv) {
    const std::string user = inv.args[0];
    PasswordSource passwords(inv);
    Host host;
    BuildJoinedHost(host, false, false);
    // Only the part before "@" is looked up: "ann@site" is searched as "ann", and without an "@"
    // find gives npos, so substr keeps the whole name. The lookup comes before the prompts, so an
    // unknown user ends the command before a password is asked for.
    std::string dn = FindUserDN(host, user.substr(0, user.find('@')));
    Secret oldPw, newPw;
    // The order of these two calls is the order in which a file or standard input must supply the
    // passwords; swapping them would send the new password as the current one.
    passwords.Next("Current password of " + user + ": ", &oldPw);
    passwords.Next("New password: ", &newPw, true);
    ResetErrors();
    // Gets the name as typed, including any part after "@", not the shortened form used for the
    // lookup.
    int rc = VEXOLDAPUserSetPwd(user.c_str(), oldPw.c_str(), newPw.c_str());
    // rc serves twice: it selects the sentence and goes along as the code of the failure.
    // Everything below runs only after a complete change.
    if (rc != 0) ThrowCode(PasswdFailure(user, rc), rc);
    Json doc = Json::Object();
    doc.Set("user", Json::String(user));
    doc.Set("dn", Json::String(dn));
    doc.Set("changed", Json::Bool(true));
    inv.out->Result(doc,
                    "password of " + user + " changed (with the Samba hashes and shadowLastChange the entry holds)\n");
    return kExitOk;
}

// The form of a mail address: one "@" with text on both sides, no blanks or
// control characters. The server decides the rest.
void CheckAddress(const std::string &address) {
    // Tested first so that an empty argument gets the hint about --remove instead of the complaint
    // about a missing "@".
    if (address.empty()) ThrowUsage("an empty address is refused; give --remove to remove the mail address");
    // The loop variable must be unsigned: where char is signed, the bytes of non-ASCII letters are
    // negative and would fall under the 0x20 test. As unsigned, 0xC3 is 195 and passes.
    for (unsigned char c : address)
        if (c <= 0x20 || c == 0x7F)
            ThrowUsage("\"" + Printable(address) + "\" is not a mail address: it holds a blank or control character");
    // The second search starts behind the first hit: in "a@b@c" the first "@" is at 1 and the next
    // at 3, so the address is refused.
    size_t at = address.find('@');
    if (at == std::string::npos || address.find('@', at + 1) != std::string::npos)
        ThrowUsage("\"" + Printable(address) + "\" is not a mail address: it needs exactly one \"@\"");
    // "@b" fails with at 0, and "a@" fails because at + 1 is 2, the length of the text.
    if (at == 0 || at + 1 == address.size())
        ThrowUsage("\"" + Printable(address) + "\" is not a mail address: text must stand on both sides of \"@\"");
}

int RunMail(Invocation &inv) {
    const bool remove = inv.Has("remove");
    if (remove && !inv.args.empty()) ThrowUsage("--remove takes no ADDRESS");
    // The registration allows zero or one argument, as --remove needs none, so the missing address
    // has to be caught here.
    if (!remove && inv.args.empty()) ThrowUsage("usage: vexoldap mail [OPTIONS] [--user NAME] ADDRESS | --remove");
    const std::string address = remove ? "" : inv.args[0];
    // The form is checked before the host is built and any password is asked for, so a mistyped
    // address costs no prompt.
    if (!remove) CheckAddress(address);
    PasswordSource passwords(inv);
    Host host;
    BuildHost(inv, passwords, host);
    VEXOLDAP_HOST *h = host.get();
    // The identity comes from one of three places: --user, the answer to the question on a joined
    // directory, or the bind DN the connection already has. An empty --user is not replaced by the
    // question; it ends in the error further down.
    std::string user = inv.Get("user");
    // On a joined appliance the stored bind identity is the appliance's
    // reader, not a person: whose address changes is asked, never assumed.
    if (!inv.Has("user") && host.joined) {
        user = AskLine("User whose mail address to change: ",
                       "mail on the joined directory needs the user: give --user NAME");
        if (user.empty()) ThrowUsage("no user given");
    }
    if (!user.empty()) {
        // The lookup must run before the bind DN is replaced: it uses the connection's first
        // identity, while the change itself is made as the user.
        std::string dn = FindUserDN(host, user);
        Secret pw;
        passwords.Next("Password of " + user + ": ", &pw);
        VEXOLDAPHostSet(h, LDAP_HOST_ATTR_BIND_DN, dn.c_str());
        if (VEXOLDAPHostSet(h, LDAP_HOST_ATTR_BIND_PW, pw.c_str()) < 0) ThrowLibrary("cannot store the password");
    } else if (inv.Has("user")) {
        ThrowUsage("--user needs a name");
    } else if (!h->szBindDN || !*h->szBindDN) {
        ThrowUsage("mail changes the entry the directory is bound as: give --user NAME (or --bind-dn)");
    }
    // From here on the entry to change is the one the host is bound as, whichever way that was
    // settled. The copy also serves the messages after the change.
    std::string dn = h->szBindDN;
    // Turns false only when a removal finds no mail attribute; when setting an address it is not
    // used.
    bool had = true;
    ResetErrors();
    if (remove) {
        VEXOLDAP_LDIF ldif{};
        if (VEXOLDAPLdifInit(&ldif, nullptr) < 0) ThrowLibrary("cannot write the change file");
        // The calls build one modify record in a fixed order: target DN, change type, then the
        // deletion. The || chain stops at the first failure, so no later part is written after a
        // failed one.
        int rc = VEXOLDAPLdifTargetDN(&ldif, dn.c_str()) < 0 || VEXOLDAPLdifChangeType(&ldif, "modify") < 0 ||
                         VEXOLDAPLdifAttrDelete(&ldif, "mail", nullptr) < 0
                     ? -1
                     : 0;
        if (rc < 0) {
            // ThrowLibrary leaves the function, so the change file has to be closed and removed
            // before it.
            VEXOLDAPLdifClose(&ldif);
            VEXOLDAPLdifUnlink(&ldif);
            ThrowLibrary("cannot write the change file");
        }
        if (VEXOLDAPModify(h, &ldif, 0) != 0) {
            // No mail to remove (LDAP result 16): the entry is as asked.
            if (VEXOLDAPErrGet() != 16) ThrowLibrary("cannot remove the mail address of " + dn);
            // The command goes on and exits with success, so --remove can be repeated without an
            // error.
            had = false;
        }
    } else if (VEXOLDAPSetMail(h, address.c_str()) != 0) {
        ThrowLibrary("cannot set the mail address of " + dn);
    }
    Json doc = Json::Object();
    doc.Set("dn", Json::String(dn));
    // JSON shows null after every successful removal, whether or not there was an address; only
    // the text line below tells the two cases apart.
    doc.Set("mail", remove ? Json::Null() : Json::String(address));
    std::string text = remove ? (had ? "mail of " + dn + " removed\n" : dn + " had no mail address\n")
                              : "mail of " + dn + " is now " + Printable(address) + "\n";
    inv.out->Result(doc, text);
    return kExitOk;
}

}  // namespace

// passwd takes just the password options, since it works on the joined directory and has no use
// for connection options. mail takes the connection options too, because it can also run against a
// host given on the command line.
void AddPasswdCommands(std::vector<Command> &out) {
    out.push_back({"passwd",
                   "[--password-stdin | --password-file FILE] USER",
                   "change USER's password in the joined directory, as that user",
                   "Changes the password of USER of the joined directory, bound as USER with the current\n"
                   "password, then updates the Samba hashes and shadowLastChange the entry holds (Active\n"
                   "Directory: unicodePwd, over TLS only). A half left owed by a fault is completed later. The\n"
                   "current and the new password come from the password source in that order (on the\n"
                   "terminal the new one is asked twice).",
                   {kPasswordStdinOption, kPasswordFileOption},
                   1,
                   1,
                   RunPasswd});
    out.push_back(
        {"mail", "[OPTIONS] [--user NAME] ADDRESS | --remove", "set the mail address of a user's own entry",
         "Replaces the mail attribute of the entry the directory is bound as: of the user NAME\n"
         "(bound as NAME with its password) with --user, else of the --bind-dn identity. On the\n"
         "joined directory without --user the user is asked for on the terminal. ADDRESS must\n"
         "have the form of an address (one \"@\", no blanks or control characters); an empty\n"
         "address is refused: --remove removes the attribute. With --host, --bind-dn and --user\n"
         "the bind password comes first, then NAME's.",
         Options(ConnectionOptions(), {{"user", "NAME", "bind as the user NAME (asks for its password)", false},
                                       {"remove", nullptr, "remove the mail address instead of setting one", false}}),
         0, 1, RunMail});
}

}  // namespace vexocli
