// policy, expiry USER.
#include <string>
#include <vector>

#include "cmd_util.h"
#include "output.h"

namespace vexocli {
namespace {

// Reports the directory's default password policy and whether a user is due an expiry notice at
// login. Both commands connect, query the library into a zeroed struct and build a JSON document
// and a text from the same values, which Result receives together. The policy command can run on
// any host given by the connection options, while the expiry command works only on the joined
// directory. The expiry command first looks the user up, then asks for the notice and lastly for
// the expiry state, which fills in the answer when no notice is due.
std::string Seconds(int32_t s) {
    std::string text = std::to_string(s) + " s";
    // The largest unit that divides the value without remainder wins, so nothing is rounded:
    // 172800 gives "172800 s (2 days)", 5400 is no whole number of hours and gives "5400 s (90
    // minutes)", and 90 stays "90 s". Testing minutes first would hide the larger units. Zero and
    // negative values get no addition.
    if (s >= 86400 && s % 86400 == 0) return text + " (" + std::to_string(s / 86400) + " days)";
    if (s >= 3600 && s % 3600 == 0) return text + " (" + std::to_string(s / 3600) + " hours)";
    if (s >= 60 && s % 60 == 0) return text + " (" + std::to_string(s / 60) + " minutes)";
    return text;
}

// Gives the spelling LDAP uses for boolean values; anything but zero is TRUE.
std::string Flag(int32_t b) { return b ? "TRUE" : "FALSE"; }

int RunPolicy(Invocation &inv) {
    PasswordSource passwords(inv);
    Host host;
    BuildHost(inv, passwords, host);
    VEXOLDAP_PPOLICY p{};
    ResetErrors();
    if (VEXOLDAPPpolicyGet(host.get(), &p) != 0) {
        // LDAP result 32 means that the entry does not exist. It is reported as not found, apart
        // from failures to reach or read the directory.
        if (VEXOLDAPErrGet() == 32)
            ThrowNotFound("no default password policy cn=default,ou=pwpolicies," + BaseOf(host));
        ThrowLibrary("cannot read the password policy below " + BaseOf(host));
    }
    // The policy is written out twice: here with plain numbers for programs, and below as text
    // with readable durations. A new policy field has to be added in both places.
    Json policy = Json::Object();
    policy.Set("dn", Json::String("cn=default,ou=pwpolicies," + BaseOf(host)));
    policy.Set("attribute", Json::String(p.szAttribute));
    policy.Set("minAge", Json::Number(p.nMinAge));
    policy.Set("maxAge", Json::Number(p.nMaxAge));
    policy.Set("inHistory", Json::Number(p.nInHistory));
    policy.Set("checkQuality", Json::Number(p.nCheckQuality));
    policy.Set("minLength", Json::Number(p.nMinLength));
    policy.Set("expireWarning", Json::Number(p.nExpireWarning));
    policy.Set("graceAuthnLimit", Json::Number(p.nGraceAuthnLimit));
    policy.Set("lockout", Json::Bool(p.blLockout != 0));
    policy.Set("lockoutDuration", Json::Number(p.nLockoutDuration));
    policy.Set("maxFailure", Json::Number(p.nMaxFailure));
    policy.Set("failureCountInterval", Json::Number(p.nFailureCountInterval));
    policy.Set("mustChange", Json::Bool(p.blMustChange != 0));
    policy.Set("allowUserChange", Json::Bool(p.blAllowUserChange != 0));
    policy.Set("safeModify", Json::Bool(p.blSafeModify != 0));
    // An empty module name becomes null here and "-" in the text.
    policy.Set("checkModule", p.szCheckModule[0] ? Json::String(p.szCheckModule) : Json::Null());
    Json doc = Json::Object();
    doc.Set("policy", policy);
    Fields f = {
        {"policy", "cn=default,ou=pwpolicies," + BaseOf(host)},
        {"pwdAttribute", p.szAttribute},
        {"pwdMinAge", Seconds(p.nMinAge)},
        {"pwdMaxAge", Seconds(p.nMaxAge)},
        {"pwdInHistory", std::to_string(p.nInHistory)},
        {"pwdCheckQuality", std::to_string(p.nCheckQuality)},
        {"pwdMinLength", std::to_string(p.nMinLength)},
        {"pwdExpireWarning", Seconds(p.nExpireWarning)},
        {"pwdGraceAuthnLimit", std::to_string(p.nGraceAuthnLimit)},
        {"pwdLockout", Flag(p.blLockout)},
        {"pwdLockoutDuration", Seconds(p.nLockoutDuration)},
        {"pwdMaxFailure", std::to_string(p.nMaxFailure)},
        {"pwdFailureCountInterval", Seconds(p.nFailureCountInterval)},
        {"pwdMustChange", Flag(p.blMustChange)},
        {"pwdAllowUserChange", Flag(p.blAllowUserChange)},
        {"pwdSafeModify", Flag(p.blSafeModify)},
        {"pwdCheckModule", p.szCheckModule[0] ? p.szCheckModule : "-"},
    };
    inv.out->Result(doc, FormatFields(f));
    return kExitOk;
}

int RunExpiry(Invocation &inv) {
    const std::string user = inv.args[0];
    Host host;
    BuildJoinedHost(host, false, false);
    try {
        // Called only for the failure it raises; the DN is not needed. Without it a mistyped name
        // could pass for a user with no notice due.
        FindUserDN(host, user);
    } catch (const Failure &f) {
        // Only the general failure is reworded below. Others, such as an unknown user, pass on
        // unchanged with their own exit status.
        if (f.Info().exitStatus != kExitFailed) throw;
        // Works on a copy because f is const; the exit status and the other details carry over and
        // only the message changes.
        ErrorInfo info = f.Info();
        info.message = "the expiry notice of \"" + user + "\" cannot be determined: " + info.message;
        throw Failure(info);
    }
    int days = 0;
    ResetErrors();
    // Three outcomes: negative is a failure, 1 means a notice is due, anything else means none.
    // days is read only when rc is 1.
    int rc = VEXOLDAPUserIsNeedLoginNotify(user.c_str(), &days);
    if (rc < 0) ThrowLibrary("cannot ask for the expiry notice of \"" + user + "\"");
    // What the directory says of the expiry, also when no notice is due.
    VEXOLDAP_PWD_EXPIRY e{};
    // A failure here does not end the command, as the question about the notice is already
    // answered. Any result but 1 makes the state count as unknown.
    const int known = VEXOLDAPUserPasswordExpiryGet(user.c_str(), &e);
    // Picks the singular for 1 and -1: "1 day", but "0 days" and "3 days".
    auto dayWord = [](int n) { return std::to_string(n) + " day" + (n == 1 || n == -1 ? "" : "s"); };
    // Indexed by nState, so the order of the words must match the values of the LDAP_PWD_EXPIRY_
    // constants.
    const char *states[] = {"unknown", "never", "valid", "expired"};
    // Guards the array access: a state outside 0 to 3 is treated as unknown instead of reading
    // past the four words.
    const bool haveState = known == 1 && e.nState >= 0 && e.nState <= 3;
    Json doc = Json::Object();
    doc.Set("user", Json::String(user));
    doc.Set("notice", Json::Bool(rc == 1));
    // A due notice supplies its own day count. Otherwise the number comes from the expiry state,
    // but only for a valid password or an expired one with a known time; an expiry time of 0 gives
    // null, as there is nothing to count from.
    doc.Set("daysLeft", rc == 1 ? Json::Number(days)
                                : (haveState && (e.nState == LDAP_PWD_EXPIRY_VALID ||
                                                 (e.nState == LDAP_PWD_EXPIRY_EXPIRED && e.nExpiryTime != 0))
                                       ? Json::Number(e.nDaysLeft)
                                       : Json::Null()));
    doc.Set("expiry", Json::String(haveState ? states[e.nState] : "unknown"));
    // The reason is given only while the state is unknown and the library supplied a text; in the
    // other cases it is null.
    doc.Set("reason", (!haveState || e.nState == LDAP_PWD_EXPIRY_UNKNOWN) && e.szReason[0] ? Json::String(e.szReason)
                                                                                           : Json::Null());
    std::string text;
    if (rc == 1) {
        // The sign of days selects the wording: 3 gives "expires in 3 days", -2 gives "expired 2
        // days ago", and 0 still counts as not yet expired.
        text = days >= 0 ? user + ": notice due at login: the password expires in " + dayWord(days) + "\n"
                         : user + ": notice due at login: the password expired " + dayWord(-days) + " ago\n";
    } else if (!haveState || e.nState == LDAP_PWD_EXPIRY_UNKNOWN) {
        text = user + ": no expiry notice: the expiry cannot be computed for this directory" +
               (e.szReason[0] ? std::string(": ") + e.szReason : std::string()) + "\n";
    } else if (e.nState == LDAP_PWD_EXPIRY_EXPIRED) {
        // nDaysLeft is negative once the time has passed, so -4 is printed as "4 days ago". With
        // an expiry time of 0 there is no date to count from, and the text says that the password
        // must be changed.
        text = user + ": no expiry notice at login, but the password has expired" +
               (e.nExpiryTime != 0 ? " " + dayWord(-e.nDaysLeft) + " ago" : std::string(" (it must be changed)")) +
               "\n";
    } else if (e.nState == LDAP_PWD_EXPIRY_NEVER) {
        text = user + ": no expiry notice due at login: the password does not expire\n";
    } else {
        // Only the valid state is left here, since the branches above took unknown, expired and
        // never.
        text = user + ": no expiry notice due at login: the password expires in " + dayWord(e.nDaysLeft) + "\n";
    }
    inv.out->Result(doc, text);
    // Success means that the question was answered, not that a notice is due; a script has to read
    // the notice field for that.
    return kExitOk;
}

}  // namespace

// expiry is registered with an empty option list, as it works on the joined directory only and
// asks for no password.
void AddPolicyCommands(std::vector<Command> &out) {
    out.push_back({"policy", "[OPTIONS]", "the directory's default password policy",
                   "Reads the default password policy cn=default,ou=pwpolicies below the base DN.", ConnectionOptions(),
                   0, 0, RunPolicy});
    out.push_back({"expiry",
                   "USER",
                   "whether USER gets a password expiry notice at login",
                   "Asks, for the joined directory, whether USER is to be told at login that the password\n"
                   "expires soon, and how many days are left. Directories of the appliance's own make\n"
                   "switch the notice on; others give it from their own expiry time (389's\n"
                   "passwordExpirationTime, AD's computed expiry, OpenLDAP's pwdChangedTime and pwdMaxAge),\n"
                   "and say why when it cannot be computed. USER is looked up first:\n"
                   "exit status 0 with the answer (notice due or not), 3 when there is no such user, 1\n"
                   "with an error line when the directory cannot be asked (server down): then the notice\n"
                   "is undetermined and the login path shows none.",
                   {},
                   1,
                   1,
                   RunExpiry});
}

}  // namespace vexocli
