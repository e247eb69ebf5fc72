// Small helpers shared by the search engine's integration tests.
#pragma once

#include <dirent.h>

#include <string>
#include <vector>

#include "vexoldap.h"

namespace enginetest {

// A host record that frees itself.
struct Host {
    VEXOLDAP_HOST h{};
    Host(const std::string &uri, const std::string &base, const char *bindDN = nullptr, const char *bindPW = nullptr,
         int ssl = LDAP_SSL_NONE) {
        VEXOLDAPHostInit(&h);
        VEXOLDAPHostSet(&h, LDAP_HOST_ATTR_URI, uri.c_str());
        VEXOLDAPHostSet(&h, LDAP_HOST_ATTR_BASE_DN, base.empty() ? nullptr : base.c_str());
        VEXOLDAPHostSet(&h, LDAP_HOST_ATTR_BIND_DN, bindDN);
        VEXOLDAPHostSet(&h, LDAP_HOST_ATTR_BIND_PW, bindPW);
        h.nSSLType = ssl;
    }
    ~Host() { VEXOLDAPHostFree(&h); }
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;
};

// One delivered entry as (name, value) pairs.
using Entry = std::vector<std::pair<std::string, std::string>>;

inline Entry Pairs(const VEXOLDAP_RESULT &r) {
    Entry e;
    for (int i = 0; i < VEXOLDAPResultGetAttrCount(&r); ++i) {
        const char *value = nullptr;
        const char *name = VEXOLDAPResultGetAt(&r, i, &value);
        e.emplace_back(name, value);
    }
    return e;
}

// Runs a whole search; the entries delivered and the final return value.
struct Outcome {
    int init = 0;
    std::vector<Entry> entries;
    int last = 0;
    int nEntry = 0;
    int exitStatus = 0;
};

inline Outcome RunSearch(const VEXOLDAP_HOST &host, VEXOLDAP_SEARCH_REQUEST &req) {
    Outcome o;
    VEXOLDAP_RESULT r{};
    o.init = VEXOLDAPSearchInit(&host, &req, &r);
    if (o.init == 0) {
        while ((o.last = VEXOLDAPSearchGetNext(&req, &r)) == 1) o.entries.push_back(Pairs(r));
        o.nEntry = r.nEntry;
        o.exitStatus = r.nExitStatus;
    }
    VEXOLDAP_SEARCH_REQUEST copy = req;  // the caller frees its own request
    copy.plistAttrs = nullptr;
    VEXOLDAPSearchFree(&copy, &r);
    return o;
}

// Names of the files in /tmp starting with prefix.
inline std::vector<std::string> TmpFiles(const std::string &prefix) {
    std::vector<std::string> names;
    if (DIR *d = opendir("/tmp")) {
        while (dirent *e = readdir(d)) {
            if (std::string(e->d_name).rfind(prefix, 0) == 0) names.push_back(e->d_name);
        }
        closedir(d);
    }
    return names;
}

}  // namespace enginetest
