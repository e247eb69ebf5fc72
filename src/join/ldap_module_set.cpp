// The name-service switch modules of the directory client.
//
// The module switches of one call (and, inside a join, the reset's "sss"
// off held back and folded into the join's "sss" on, join_plan.h) are made on a copy of the
// name-service switch beside it, with the same line edits the SDK's
// VEXOLDAPNssSet makes, and the copy replaces the file in one rename: a
// kill never leaves a switch with some databases changed and others not.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "foundation/vexo_guard.h"
#include "foundation/vexo_log.h"
#include "internal/file_store.h"
#include "internal/sys_calls.h"
#include "join/join_build.h"
#include "join/join_steps.h"
#include "join/join_txn.h"
#include "kelbc_error.h"
#include "kelbc_file.h"
#include "vexoldap.h"
#include "vexosdk_join.h"

namespace {

bool Word(const char *sz) {
    if (!sz || !*sz || std::strlen(sz) > 64) return false;
    for (const char *p = sz; *p; ++p)
        if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '_'))
            return false;
    return true;
}

// One database's module switched on or off in file, as VEXOLDAPNssSet does
// it: a missing database line gets "<database>: files <module>" when
// switched on; switching off drops the module and an action "[...]" that
// directly follows it. 0, or -1 (core error set).
int NssSetOnFile(const char *path, const char *szDatabase, const char *szModule, bool blOn) {
    if (!Word(szDatabase) || !Word(szModule)) {
        KELBC_ERR_SET(KELBC_ERR_ARG);
        return -1;
    }
    if (!KELBCFileExist(path)) {
        if (!blOn) return 0;
        if (KELBCFileTouch(path) < 0) return -1;
        if (vexo::sys::Chmod(path, 0644) < 0) {
            KELBC_ERR_SET(KELBC_ERR_ATTR);
            return -1;
        }
    }
    char line[4096];
    int rc = KELBCFileGetLine(path, szDatabase, line, sizeof line, KELBC_FILE_MATCH_WORD);
    if (rc < 0) return -1;
    const char *colon = rc > 0 ? std::strchr(line, ':') : nullptr;
    if (!colon) {
        if (!blOn) return 0;
        std::string add = std::string(szDatabase) + ": files " + szModule;
        return KELBCFileAddLine(path, nullptr, add.c_str(), 0) < 0 ? -1 : 0;
    }
    const char *p = colon + 1;
    p += std::strspn(p, " \t");
    std::string prefix(line, static_cast<size_t>(p - line));
    std::vector<std::string> sources;
    while (*p) {
        size_t n = std::strcspn(p, " \t");
        sources.emplace_back(p, n);
        p += n;
        p += std::strspn(p, " \t");
    }
    std::vector<std::string> kept;
    bool present = false, dropAction = false;
    for (const std::string &s : sources) {
        if (s == szModule) {
            present = true;
            dropAction = !blOn;
            if (blOn) kept.push_back(s);
            continue;
        }
        if (dropAction && s.front() == '[') continue;
        dropAction = false;
        kept.push_back(s);
    }
    if (blOn == present) return 0;
    if (blOn) kept.emplace_back(szModule);
    std::string out = prefix;
    if (!out.empty() && out.back() == ':') out += ' ';
    for (size_t i = 0; i < kept.size(); ++i) out += (i ? " " : "") + kept[i];
    return KELBCFileReplaceLine(path, line, out.c_str(), KELBC_FILE_REPLACE_FIRST) > 0 ? 0 : -1;
}

}  // namespace

int vexo::join::NssPlanOnFile(const std::string &file, const NssModules &steps) {
    for (const auto &[module, on] : steps) {
        for (const char *db : {"passwd", "shadow", "group"}) {
            if (NssSetOnFile(file.c_str(), db, module.c_str(), on) < 0) {
                VEXO_LOG_ERR("%s:%d failed to %s nss_%s [0x%04X %s:%d]", on ? "enable" : "disable", module.c_str(),
                             VEXO_CORE_ERR_ARGS);
                // Switching "winbind" off before "sss" goes on may fail without stopping it.
                if (!on && module == "winbind") break;
                return -1;
            }
        }
    }
    return 0;
}

namespace {

// The steps made on a copy beside the switch, then one rename (nothing when
// the content stays the same).
int NssApply(const std::vector<std::pair<std::string, bool>> &steps) {
    const std::string file = vexo::join::kNsswitch;
    std::string before;
    struct stat st {};
    int rc = vexo::join::ReadWholeFile(file, &before, &st);
    if (rc < 0) {
        VEXO_LOG_ERR("%s:%d failed to %s nss_%s [0x%04X %s:%d]", steps.back().second ? "enable" : "disable",
                     steps.back().first.c_str(), VEXO_CORE_ERR_ARGS);
        return -1;
    }
    // The copy has the switch's mode and owner (a new switch: 0644, the
    // caller's); it is removed on every path unless it replaced the switch.
    vexo::store::FileAttrs attrs;
    attrs.mode = rc == 1 ? (st.st_mode & 07777) : 0644;
    attrs.setOwner = rc == 1;
    attrs.uid = st.st_uid;
    attrs.gid = st.st_gid;
    attrs.xattr = vexo::store::FileAttrs::Xattr::kNone;
    vexo::store::StagedFile staged;
    if (staged.BeginWith(file, before, attrs) < 0) return -1;
    const std::string &staging = staged.path();
    if (vexo::join::NssPlanOnFile(staging, steps) < 0) return -1;
    std::string after;
    struct stat nst {};
    int nrc = vexo::join::ReadWholeFile(staging, &after, &nst);
    if (nrc < 0) return -1;
    if (nrc == 0 || after == before) return 0;  // nothing to change
    vexo::store::CommitOptions commit;
    commit.syncRequired = false;  // the copy and each rewrite of it were synced as written
    vexo::store::Failure failed;
    if (staged.Commit(commit, &failed) < 0) {
        if (failed.step == vexo::store::Step::kRename)
            VEXO_LOG_ERR("%s:%d rename %s -> %s failed. %m", failed.staging.c_str(), file.c_str());
        return -1;
    }
    return 0;
}

}  // namespace

int vexo::join::NssWrite(const NssModules &steps) { return NssApply(steps); }

int vexo::join::ModuleSet(bool blOn) {
    return vexo::NoThrow(-1, [&] { return NssApply(blOn ? NssOn() : NssOff()); });
}

extern "C" VEXOLDAP_API int VEXOLDAPModuleSet(int blOn) { return vexo::join::ModuleSet(blOn != 0); }
