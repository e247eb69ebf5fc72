// Small helpers shared by the search engine's integration tests.
#pragma once

#include <dirent.h>

#include <string>
#include <vector>

#include "support/host_record.h"
#include "vexoldap.h"

namespace enginetest {

// A host record that frees itself.
using Host = vexotest::HostRecord;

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
