// The name-service switch: switching a module of a database on or off.
#include <sys/stat.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "kelbc_error.h"
#include "kelbc_file.h"
#include "sdk_nss.h"
#include "vexosdk_join.h"

namespace vexosdk {
namespace {

// Edits the line of one database, such as passwd, in the name-service switch file so that it does
// or does not name a given module. A change splits the line into its prefix and sources, rebuilds
// the list and swaps the old line text for the new one. The exact text saved by the reader is
// therefore what the writer later searches for. Switching off is a no-op when file, line or module
// is absent; switching on creates what is missing.
bool Word(const char *sz) {
    if (!sz || !*sz || std::strlen(sz) > 64) return false;
    for (const char *p = sz; *p; ++p) {
        char c = *p;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

}  // namespace

int NssLine(const char *szDatabase, NssSources *pOut) {
    char line[4096];
    int rc = KELBCFileGetLine(SDK_NSSWITCH_CONF, szDatabase, line, sizeof line, KELBC_FILE_MATCH_WORD);
    if (rc <= 0) return rc;
    const char *colon = std::strchr(line, ':');
    if (!colon) return 0;  // "passwd something" without a colon is no database line
    pOut->line = line;
    const char *p = colon + 1;
    p += std::strspn(p, " \t");
    // The prefix keeps the original spacing: "passwd:   files ldap" gives "passwd:   " and two
    // sources, so a rewrite leaves the column alignment as it was.
    pOut->prefix.assign(line, static_cast<size_t>(p - line));
    pOut->sources.clear();
    while (*p) {
        size_t n = std::strcspn(p, " \t");
        pOut->sources.emplace_back(p, n);
        p += n;
        p += std::strspn(p, " \t");
    }
    return 1;
}

bool NssHasModule(const char *szDatabase, const char *szModule) {
    try {
        NssSources src;
        if (NssLine(szDatabase, &src) <= 0) return false;
        for (const std::string &s : src.sources)
            if (s == szModule) return true;
    } catch (const std::bad_alloc &) {
        KELBC_ERR_SET(KELBC_ERR_ALLOC);
    }
    return false;
}

}  // namespace vexosdk

extern "C" int VEXOLDAPNssSet(const char *szDatabase, const char *szModule, int blOn) {
    if (!vexosdk::Word(szDatabase) || !vexosdk::Word(szModule)) {
        KELBC_ERR_SET(KELBC_ERR_ARG);
        return -1;
    }
    try {
        if (!KELBCFileExist(SDK_NSSWITCH_CONF)) {
            if (!blOn) return 0;
            if (KELBCFileTouch(SDK_NSSWITCH_CONF) < 0) return -1;
            // Processes of every user read this file to resolve names, so a newly created one is
            // made world-readable whatever the umask.
            if (chmod(SDK_NSSWITCH_CONF, 0644) < 0) {
                KELBC_ERR_SET(KELBC_ERR_ATTR);
                return -1;
            }
        }
        vexosdk::NssSources src;
        int rc = vexosdk::NssLine(szDatabase, &src);
        if (rc < 0) return -1;
        if (rc == 0) {
            if (!blOn) return 0;
            // A new line puts the local files first: passwd and ldap give "passwd: files ldap".
            std::string line = std::string(szDatabase) + ": files " + szModule;
            return KELBCFileAddLine(SDK_NSSWITCH_CONF, nullptr, line.c_str(), 0) < 0 ? -1 : 0;
        }
        std::vector<std::string> kept;
        bool present = false, dropAction = false;
        for (const std::string &s : src.sources) {
            if (s == szModule) {
                present = true;
                dropAction = !blOn;
                if (blOn) kept.push_back(s);
                continue;
            }
            // Stays in force over consecutive bracketed entries and ends at the next plain source.
            // Removing ldap from "files ldap [NOTFOUND=return] dns" leaves "files dns", whereas an
            // action behind files would be kept.
            if (dropAction && s.front() == '[') continue;  // the removed module's action
            dropAction = false;
            kept.push_back(s);
        }
        if (blOn && present) return 0;
        if (!blOn && !present) return 0;
        if (blOn) kept.emplace_back(szModule);
        std::string line = src.prefix;
        // A line such as "passwd:files" has no blank in its prefix, so one is added before the
        // sources.
        if (!line.empty() && line.back() == ':') line += ' ';
        for (size_t i = 0; i < kept.size(); ++i) line += (i ? " " : "") + kept[i];
        return KELBCFileReplaceLine(SDK_NSSWITCH_CONF, src.line.c_str(), line.c_str(), KELBC_FILE_REPLACE_FIRST) > 0
                   ? 0
                   : -1;
    } catch (const std::bad_alloc &) {
        KELBC_ERR_SET(KELBC_ERR_ALLOC);
        return -1;
    }
}
