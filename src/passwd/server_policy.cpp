// 389 Directory Server's and Active Directory's own password policies; see server_policy.h.
#include "passwd/server_policy.h"

#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "browser/ad_names.h"
#include "engine/ldap_result.h"
#include "engine/scoped_search.h"
#include "foundation/ldap_error.h"
#include "passwd/passwd_values.h"

namespace vexo::passwd {
namespace {

// Cuts a value longer than cb - 1 bytes and still ends it with a null byte.
void CopyText(char *dst, size_t cb, const char *value) { std::snprintf(dst, cb, "%s", value); }

// 389 writes its switches "on" and "off".
int32_t On(const char *text) { return text && strcasecmp(text, "on") == 0 ? 1 : 0; }

// Reads one entry at szDN (scope base) with the given attributes; true when it came.
bool ReadEntry(const VEXOLDAP_HOST *pHost, const char *szDN, std::initializer_list<const char *> attrs,
               ScopedSearch &search) {
    // The result stays in the caller's search, which must live as long as the values taken from it
    // with First are in use.
    search.request.szBase = szDN;
    search.request.blAbsoluteBase = 1;
    search.request.szScope = "base";
    search.request.szFilter = "(objectClass=*)";
    if (!search.SetAttrs(attrs)) return false;
    return search.Start(pHost) == 0 && search.Next() == 1;
}

// Writes to *p only after the entry has proved to hold a policy. Attributes that are absent read
// as 0 or off.
bool Read389(const VEXOLDAP_HOST *pHost, VEXOLDAP_PPOLICY *p) {
    ScopedSearch s;
    if (!ReadEntry(pHost, "cn=config",
                   {"passwordExp", "passwordMaxAge", "passwordMinAge", "passwordWarning", "passwordMinLength",
                    "passwordHistory", "passwordInHistory", "passwordLockout", "passwordMaxFailure",
                    "passwordLockoutDuration", "passwordResetFailureCount", "passwordGraceLimit", "passwordMustChange",
                    "passwordChange", "passwordCheckSyntax"},
                   s))
        return false;
    // Nothing of the policy readable (another server's cn=config, or an ACI): no policy.
    if (!s.First("passwordExp") && !s.First("passwordMaxAge") && !s.First("passwordMinLength")) return false;
    CopyText(p->szAttribute, sizeof p->szAttribute, "userPassword");
    // The age counts only while its switch is on: passwordExp "off" with passwordMaxAge "8640000"
    // gives 0, no expiry. The history length below follows the same rule.
    p->nMaxAge = On(s.First("passwordExp")) ? ReadNumber(s.First("passwordMaxAge")) : 0;
    p->nMinAge = ReadNumber(s.First("passwordMinAge"));
    p->nExpireWarning = ReadNumber(s.First("passwordWarning"));
    p->nMinLength = ReadNumber(s.First("passwordMinLength"));
    p->nInHistory = On(s.First("passwordHistory")) ? ReadNumber(s.First("passwordInHistory")) : 0;
    p->blLockout = On(s.First("passwordLockout"));
    // Unlike the maximum age, the failure limit is kept even when lockout is off, so readers must
    // look at blLockout first.
    p->nMaxFailure = ReadNumber(s.First("passwordMaxFailure"));
    p->nLockoutDuration = ReadNumber(s.First("passwordLockoutDuration"));
    p->nFailureCountInterval = ReadNumber(s.First("passwordResetFailureCount"));
    p->nGraceAuthnLimit = ReadNumber(s.First("passwordGraceLimit"));
    p->blMustChange = On(s.First("passwordMustChange"));
    p->blAllowUserChange = On(s.First("passwordChange"));
    p->nCheckQuality = On(s.First("passwordCheckSyntax"));
    return true;
}

// Takes two reads: the root DSE names the domain object, then the policy is read from that object.
bool ReadAd(const VEXOLDAP_HOST *pHost, VEXOLDAP_PPOLICY *p, std::string *pszDN) {
    std::string domain;
    {
        ScopedSearch dse;
        if (!ReadEntry(pHost, "", {"defaultNamingContext"}, dse)) return false;
        const char *v = dse.First("defaultNamingContext");
        if (!v) return false;
        // Copied into a string because dse ends with this block, while the name is needed for the
        // second read and for *pszDN.
        domain = v;
    }
    ScopedSearch s;
    if (!ReadEntry(pHost, domain.c_str(),
                   {"maxPwdAge", "minPwdAge", "minPwdLength", "pwdHistoryLength", "pwdProperties", "lockoutThreshold",
                    "lockoutDuration", "lockOutObservationWindow"},
                   s))
        return false;
    // One of the two attributes is enough to go on; with both missing, the policy counts as
    // unreadable and *p is left untouched.
    if (!s.First("maxPwdAge") && !s.First("minPwdLength")) return false;
    CopyText(p->szAttribute, sizeof p->szAttribute, "unicodePwd");
    // For example "-36288000000000" becomes 3628800 seconds, which is 42 days.
    p->nMaxAge = AdSeconds(s.First("maxPwdAge"));
    p->nMinAge = AdSeconds(s.First("minPwdAge"));
    p->nMinLength = ReadNumber(s.First("minPwdLength"));
    p->nInHistory = ReadNumber(s.First("pwdHistoryLength"));
    // Only the lowest bit counts: 17 gives 1, 16 gives 0.
    p->nCheckQuality = (ReadNumber(s.First("pwdProperties")) & 1) ? 1 : 0;  // DOMAIN_PASSWORD_COMPLEX
    p->nMaxFailure = ReadNumber(s.First("lockoutThreshold"));
    // There is no separate switch here: a threshold of 0, or an absent one, means no lockout.
    p->blLockout = p->nMaxFailure > 0 ? 1 : 0;
    p->nLockoutDuration = AdSeconds(s.First("lockoutDuration"));
    p->nFailureCountInterval = AdSeconds(s.First("lockOutObservationWindow"));
    // Users change their own password by giving the old one (delete and add of unicodePwd).
    p->blAllowUserChange = 1;
    p->blSafeModify = 1;
    if (pszDN) *pszDN = domain;
    return true;
}

}  // namespace

int32_t AdSeconds(const char *text) {
    if (!text) return 0;
    const long long v = std::strtoll(text, nullptr, 10);
    // The most negative value must be caught before the negation below, which would overflow on
    // it. Zero and positive numbers are no durations in this form and give 0 too.
    if (v == LLONG_MIN || v >= 0) return 0;
    const long long seconds = -v / 10000000LL;
    // Durations beyond 32 bits are held at INT32_MAX instead of wrapping to a negative number.
    return seconds > INT32_MAX ? INT32_MAX : static_cast<int32_t>(seconds);
}

// The division drops fractions of a second. 116444736000000000 gives 11644473600 - 11644473600 =
// 0, the start of 1970. A filetime of 0 gets no special treatment and yields -11644473600, so
// callers must sort out such values first.
int64_t AdFiletimeToUnix(long long filetime) { return filetime / 10000000LL - 11644473600LL; }

PolicySource ServerPolicyGet(const VEXOLDAP_HOST *pHost, VEXOLDAP_PPOLICY *p, std::string *pszDN) {
    std::memset(p, 0, sizeof *p);
    // Only a definite 1 takes the Active Directory path; any other answer goes on to cn=config.
    if (vexo::ad::IsActiveDirectory(pHost) == 1) {
        if (ReadAd(pHost, p, pszDN)) return PolicySource::kActiveDirectory;
        // An Active Directory whose policy cannot be read ends here, without trying cn=config.
        // Clearing again keeps the promise of an all-zero record even if a reader should fill
        // fields before it fails.
        std::memset(p, 0, sizeof *p);
        return PolicySource::kNone;
    }
    if (Read389(pHost, p)) {
        // As in ReadAd, the DN is set only on success, so after kNone the caller's string is
        // unchanged.
        if (pszDN) *pszDN = "cn=config";
        return PolicySource::kDs389;
    }
    std::memset(p, 0, sizeof *p);
    return PolicySource::kNone;
}

}  // namespace vexo::passwd
