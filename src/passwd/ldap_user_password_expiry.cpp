// A user's password expiry as the joined directory states it: the appliance's
// own policy entry, Active Directory's computed expiry time, 389 Directory
// Server's passwordExpirationTime, or OpenLDAP's ppolicy (pwdChangedTime plus
// the policy's pwdMaxAge). When none of them applies, the record says why.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "browser/ad_names.h"
#include "browser/browser_calls.h"
#include "engine/host_record.h"
#include "engine/ldap_host_bind_config.h"
#include "engine/ldap_result.h"
#include "engine/scoped_search.h"
#include "foundation/ldap_error.h"
#include "foundation/vexo_arg.h"
#include "foundation/vexo_guard.h"
#include "internal/dn_escape.h"
#include "internal/filter_escape.h"
#include "passwd/ldap_time_to_timestamp.h"
#include "passwd/passwd_values.h"
#include "passwd/password_expiry.h"
#include "passwd/server_policy.h"
#include "vexoldap.h"

namespace vexo::passwd {
namespace {

// Windows prompts for a new password 5 days before it expires; AD publishes no period.
constexpr int kAdWarningDays = 5;

// The fixed "%s" format keeps a percent sign in a DN or a server's value from being read as a
// conversion. Text longer than cb - 1 characters is cut, and the field still ends in a NUL.
void Say(char *dst, size_t cb, const std::string &text) { std::snprintf(dst, cb, "%s", text.c_str()); }

void Unknown(VEXOLDAP_PWD_EXPIRY *e, const std::string &why) {
    e->nState = LDAP_PWD_EXPIRY_UNKNOWN;
    Say(e->szReason, sizeof e->szReason, why);
}

// The state for an expiry time and a warning period.
void Expires(VEXOLDAP_PWD_EXPIRY *e, int64_t expiry, int64_t warningSeconds) {
    // The clock is read once, so days left, state and notice agree with each other. Days round up:
    // 90000 seconds left is 1.04 days and gives 2, while an expiry half a day ago gives 0, so
    // nState and not nDaysLeft tells whether the password has expired.
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    e->nExpiryTime = expiry;
    e->nDaysLeft = static_cast<int32_t>(std::ceil(static_cast<double>(expiry - now) / 86400.0));
    // Whole days for display only: a warning of 3600 seconds shows as 0 here, yet the notice below
    // still uses the seconds.
    e->nWarningDays = static_cast<int32_t>(warningSeconds / 86400);
    e->nState = expiry <= now ? LDAP_PWD_EXPIRY_EXPIRED : LDAP_PWD_EXPIRY_VALID;
    // With a warning of 432000 seconds (5 days) and 3 days left, the warning period has begun and
    // the notice is due. With a warning of 0 it becomes due only at the expiry itself.
    e->blNoticeDue = expiry - warningSeconds <= now ? 1 : 0;
}

// One entry below the base selected by filter, with attrs: 1 read, 0 none, -1 failure.
int FindUser(const VEXOLDAP_HOST *pHost, const std::string &filter, std::initializer_list<const char *> attrs,
             ScopedSearch &s) {
    // The request keeps a pointer into filter, so the caller's string must outlive the search. On
    // 1 the search stays on the entry found, and callers read its attributes through s.
    s.request.szFilter = filter.c_str();
    if (!s.SetAttrs(attrs)) return -1;
    if (s.Start(pHost) < 0) return -1;
    // Only an entry with its DN counts (never a continuation reference).
    int rc;
    while ((rc = s.Next()) == 1 && !s.First("dn")) {
    }
    return rc;
}

// Reads the policy entry first, then the user, and adds pwdMaxAge to the time of the last change.
// Returns 1 when the user was found, even if the expiry stays unknown, 0 when no entry matches and
// -1 on failure.
Status FromVexoPolicy(const VEXOLDAP_HOST *pHost, const char *szUID, VEXOLDAP_PWD_EXPIRY *e) {
    ScopedSearch policy;
    char szBase[1024];
    std::snprintf(szBase, sizeof szBase, "%s,%s", kVexoPolicyRdn, pHost->szBaseDN);
    policy.request.szBase = szBase;
    policy.request.blAbsoluteBase = 1;
    policy.request.szScope = "base";
    if (!policy.SetAttrs({"pwdVexoPwdExpire", "pwdVexoExpireWarningEnable", "pwdVexoExpireWarning", "pwdMaxAge"}))
        return -1;
    if (policy.Start(pHost) < 0 || policy.Next() != 1) {
        Unknown(e, std::string("the appliance's policy entry ") + szBase + " cannot be read");
        return -1;
    }
    ScopedSearch user;
    const std::string filter = "(&(objectClass=posixAccount)(uid=" + EscapeFilterValue(szUID) + "))";
    const int rc = FindUser(pHost, filter, {"pwdChangedTime"}, user);
    if (rc <= 0) return rc;
    Say(e->szSource, sizeof e->szSource, "pwdChangedTime and cn=vexopwpolicy");
    // A missing attribute or any text other than exactly "TRUE" means passwords do not expire, and
    // the user's change time is then not looked at.
    const char *expire = policy.First("pwdVexoPwdExpire");
    if (!expire || std::strcmp(expire, "TRUE") != 0) {
        e->nState = LDAP_PWD_EXPIRY_NEVER;
        return 1;
    }
    const char *changed = user.First("pwdChangedTime");
    int64_t t = 0;
    Status time = changed ? TimeToTimestamp(changed, &t) : Status(-1);
    if (time.Result() != 0) {
        Unknown(e, "the user has no readable pwdChangedTime");
        // The result is 1 because the user's entry was found; nState and szReason carry the fact
        // that its expiry is unknown.
        return time.SetResult(1);
    }
    const char *warnOn = policy.First("pwdVexoExpireWarningEnable");
    const int64_t warning = warnOn && std::strcmp(warnOn, "TRUE") == 0
                                ? static_cast<int64_t>(ReadNumber(policy.First("pwdVexoExpireWarning"))) * 86400
                                : 0;
    // A change at 1700000000 with a pwdMaxAge of 7776000 seconds (90 days) expires at 1707776000.
    Expires(e, t + ReadNumber(policy.First("pwdMaxAge")), warning);
    return 1;
}

// Takes the expiry the domain controller has computed, so no policy is read here. The return
// values are those of FromVexoPolicy.
int FromActiveDirectory(const VEXOLDAP_HOST *pHost, const char *szUID, VEXOLDAP_PWD_EXPIRY *e) {
    ScopedSearch user;
    const std::string filter = "(&(objectClass=user)(sAMAccountName=" + EscapeFilterValue(szUID) + "))";
    const int rc = FindUser(pHost, filter, {"msDS-UserPasswordExpiryTimeComputed", "userAccountControl"}, user);
    if (rc <= 0) return rc;
    Say(e->szSource, sizeof e->szSource, "msDS-UserPasswordExpiryTimeComputed");
    const char *computed = user.First("msDS-UserPasswordExpiryTimeComputed");
    if (!computed) {
        Unknown(e, "Active Directory gives this bind identity no msDS-UserPasswordExpiryTimeComputed of the user");
        return 1;
    }
    const long long v = std::strtoll(computed, nullptr, 10);
    const long long uac =
        user.First("userAccountControl") ? std::strtoll(user.First("userAccountControl"), nullptr, 10) : 0;
    // This test comes before the one for 0, so the account flag wins whatever time was computed.
    // For example, a userAccountControl of 66048 is 0x10200, which has bit 0x10000 set.
    if (v == 0x7FFFFFFFFFFFFFFFLL || (uac & 0x10000)) {  // DONT_EXPIRE_PASSWORD, or a domain without a maximum age
        e->nState = LDAP_PWD_EXPIRY_NEVER;
        return 1;
    }
    // Zero is not a date and must not reach the conversion below. nExpiryTime and nDaysLeft keep
    // the 0 the caller's memset gave them.
    if (v == 0) {  // the password must be changed at the next logon
        e->nState = LDAP_PWD_EXPIRY_EXPIRED;
        e->nWarningDays = kAdWarningDays;
        e->blNoticeDue = 1;
        return 1;
    }
    // The value counts 100-nanosecond steps since 1601: 133444736000000000 corresponds to Unix
    // time 1700000000.
    Expires(e, AdFiletimeToUnix(v), static_cast<int64_t>(kAdWarningDays) * 86400);
    return 1;
}

// The pwdMaxAge and pwdExpireWarning of the OpenLDAP policy entry at szDN; false when unreadable.
bool PpolicyAges(const VEXOLDAP_HOST *pHost, const std::string &dn, int64_t *maxAge, int64_t *warning) {
    ScopedSearch s;
    s.request.szBase = dn.c_str();
    s.request.blAbsoluteBase = 1;
    s.request.szScope = "base";
    if (!s.SetAttrs({"pwdMaxAge", "pwdExpireWarning"})) return false;
    // The ages are written only after the entry has been read, so on false the caller's values are
    // unchanged.
    if (s.Start(pHost) < 0 || s.Next() != 1) return false;
    *maxAge = ReadNumber(s.First("pwdMaxAge"));
    *warning = ReadNumber(s.First("pwdExpireWarning"));
    return true;
}

// Tries the finished expiry time first, since it needs no arithmetic, and falls back to change
// time plus maximum age. Once the user is found the result is 1, also when szReason has to explain
// an unknown expiry.
Status FromOtherServer(const VEXOLDAP_HOST *pHost, const char *szUID, VEXOLDAP_PWD_EXPIRY *e) {
    ScopedSearch user;
    const std::string filter = "(&(objectClass=posixAccount)(uid=" + EscapeFilterValue(szUID) + "))";
    const int rc = FindUser(pHost, filter, {"passwordExpirationTime", "pwdChangedTime", "pwdPolicySubentry"}, user);
    if (rc <= 0) return rc;
    int64_t t = 0;
    if (const char *v = user.First("passwordExpirationTime")) {  // 389 Directory Server
        Say(e->szSource, sizeof e->szSource, "passwordExpirationTime");
        Status time = TimeToTimestamp(v, &t);
        if (time.Result() != 0) {
            Unknown(e, std::string("passwordExpirationTime \"") + v + "\" is no LDAP time");
            return time.SetResult(1);
        }
        VEXOLDAP_PPOLICY p{};
        std::string dn;
        // The policy supplies only the warning period. When it comes from another source or cannot
        // be read, the warning is 0 and the expiry time still stands.
        const int64_t warning = ServerPolicyGet(pHost, &p, &dn) == PolicySource::kDs389 ? p.nExpireWarning : 0;
        Expires(e, t, warning);
        return 1;
    }
    const char *changed = user.First("pwdChangedTime");
    if (!changed) {
        Unknown(e,
                "the directory keeps no password change or expiry time of the user that this bind identity "
                "may read (no pwdChangedTime, no passwordExpirationTime)");
        return 1;
    }
    Say(e->szSource, sizeof e->szSource, "pwdChangedTime and pwdMaxAge");
    // A policy named on the user's own entry takes precedence; otherwise the default one below the
    // base is used, such as cn=default,ou=pwpolicies,dc=example,dc=com.
    const char *sub = user.First("pwdPolicySubentry");
    const std::string policyDN = sub ? sub : std::string("cn=default,ou=pwpolicies,") + pHost->szBaseDN;
    int64_t maxAge = 0, warning = 0;
    if (!PpolicyAges(pHost, policyDN, &maxAge, &warning)) {
        Unknown(e, "the password policy " + policyDN + " cannot be read with this bind identity");
        return 1;
    }
    // Without a maximum age the change time does not matter, so this is settled before that time
    // is parsed.
    if (maxAge <= 0) {
        e->nState = LDAP_PWD_EXPIRY_NEVER;
        return 1;
    }
    Status time = TimeToTimestamp(changed, &t);
    if (time.Result() != 0) {
        Unknown(e, std::string("pwdChangedTime \"") + changed + "\" is no LDAP time");
        return time.SetResult(1);
    }
    Expires(e, t + maxAge, warning);
    return 1;
}

}  // namespace

// Picks one source by server type, asking the directory whether it is Active Directory only when
// the host is not of the appliance's own type. A result of 0 means no matching user and sets no
// reason.
Status UserPasswordExpiry(const VEXOLDAP_HOST *pHost, const char *szUID, VEXOLDAP_PWD_EXPIRY *e) {
    // The helpers fill in only the fields they know, and the check of szReason below relies on it
    // starting empty.
    std::memset(e, 0, sizeof *e);
    if (pHost->nServerType == LDAP_SERVER_TYPE_VEXO) return FromVexoPolicy(pHost, szUID, e);
    const int ad = vexo::ad::IsActiveDirectory(pHost);
    if (ad < 0) {
        Unknown(e, "the directory's root entry cannot be read");
        return -1;
    }
    Status rc = ad == 1 ? Status(FromActiveDirectory(pHost, szUID, e)) : FromOtherServer(pHost, szUID, e);
    // A more exact reason already stored by a helper is kept; this general one only fills the gap.
    if (rc.Failed() && !e->szReason[0]) Unknown(e, "the user's entry cannot be read");
    return rc;
}

}  // namespace vexo::passwd

extern "C" VEXOLDAP_API int VEXOLDAPUserPasswordExpiryGet(const char *szUID, VEXOLDAP_PWD_EXPIRY *pExpiry) {
    VEXO_CHECK(((void *)0) != szUID);
    VEXO_CHECK(NULL != pExpiry);
    // The strings built in here can throw, and an exception must not cross the C interface; the
    // caller gets -1 instead.
    return vexo::NoThrow(-1, [&] {
        // Cleared here as well, because the failure to set up the host returns before
        // UserPasswordExpiry does its own clearing.
        std::memset(pExpiry, 0, sizeof *pExpiry);
        vexo::HostRecord host;
        if (vexo::HostInitByBindConfig(&host.host) < 0 || !host.host.szBaseDN) {
            std::snprintf(pExpiry->szReason, sizeof pExpiry->szReason, "%s",
                          "no joined directory can be reached with the stored bind configuration");
            return -1;
        }
        return vexo::Publish(vexo::passwd::UserPasswordExpiry(&host.host, szUID, pExpiry));
    });
}
