// Join state and domain names.
#include <strings.h>

#include <cstring>
#include <new>
#include <string>

#include "kelbc_error.h"
#include "sdk_nss.h"
#include "sdk_sssd_conf.h"
#include "vexosdk_join.h"
#include "vexosystemd.h"

namespace {

// Answers whether the machine is joined and which domain it belongs to, and derives a domain name
// from a base DN. The first two start from SssdJoinedDomain, which returns 0 or a core error code
// and leaves the name empty when no domain is set. The DN conversion touches no configuration: it
// splits the text at commas, trims each part with Trim and accepts a component if Label finds 1 to
// 63 letters, digits or hyphens.
bool Label(const std::string &s) {
    if (s.empty() || s.size() > 63) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

std::string Trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

}  // namespace

// A configuration that cannot be read counts as not joined, so 0 does not tell a failure from a
// plain no.
extern "C" int VEXOLDAPIsBinded(int nReserved) {
    (void)nReserved;
    try {
        std::string domain;
        if (vexosdk::SssdJoinedDomain(&domain) != 0 || domain.empty()) return 0;
        if (!vexosdk::NssHasModule("passwd", "sss")) return 0;
        return VEXOCSystemdIsActive("sssd") ? 1 : 0;
    } catch (const std::bad_alloc &) {
        KELBC_ERR_SET(KELBC_ERR_ALLOC);
        return 0;
    }
}

extern "C" int VEXOLDAPDomainName(char *szDomain, size_t cbDomain) {
    if (!szDomain || cbDomain == 0) {
        KELBC_ERR_SET(KELBC_ERR_ARG);
        return -1;
    }
    try {
        std::string domain;
        int rc = vexosdk::SssdJoinedDomain(&domain);
        if (rc != 0) {
            KELBC_ERR_SET(rc);
            return -1;
        }
        // An empty name with rc 0 means no domain is configured, which is an error here, whereas
        // VEXOLDAPLoginSuffixGet lets it through.
        if (domain.empty()) {
            KELBC_ERR_SET(KELBC_ERR_READ);
            return -1;
        }
        if (!vexosdk::CopyOut(domain, szDomain, cbDomain)) {
            KELBC_ERR_SET(KELBC_ERR_ARG);
            return -1;
        }
        return 0;
    } catch (const std::bad_alloc &) {
        KELBC_ERR_SET(KELBC_ERR_ALLOC);
        return -1;
    }
}

extern "C" int VEXOLDAPDNDomainName(const char *szBaseDN, char *szDomain, size_t cbDomain) {
    if (!szBaseDN || !szDomain || cbDomain == 0) {
        KELBC_ERR_SET(KELBC_ERR_ARG);
        return -1;
    }
    try {
        std::string dn(szBaseDN), domain;
        size_t pos = 0;
        // The bound includes dn.size(), so an empty DN or a trailing comma yields one empty part,
        // which has no '=' and is refused. For "dc=a,dc=b" the commas are taken at 4 and 9, and
        // pos 10 ends the loop.
        while (pos <= dn.size()) {
            size_t comma = dn.find(',', pos);
            if (comma == std::string::npos) comma = dn.size();
            std::string rdn = dn.substr(pos, comma - pos);
            pos = comma + 1;
            size_t eq = rdn.find('=');
            if (eq == std::string::npos) {
                KELBC_ERR_SET(KELBC_ERR_ARG);
                return -1;
            }
            if (strcasecmp(Trim(rdn.substr(0, eq)).c_str(), "dc") != 0) continue;
            std::string label = Trim(rdn.substr(eq + 1));
            if (!Label(label)) {
                KELBC_ERR_SET(KELBC_ERR_ARG);
                return -1;
            }
            // The dot goes in front of every label but the first: "example", then "example.com".
            domain += (domain.empty() ? "" : ".") + label;
        }
        if (domain.empty() || !vexosdk::CopyOut(domain, szDomain, cbDomain)) {
            KELBC_ERR_SET(KELBC_ERR_ARG);
            return -1;
        }
        return 0;
    } catch (const std::bad_alloc &) {
        KELBC_ERR_SET(KELBC_ERR_ALLOC);
        return -1;
    }
}
