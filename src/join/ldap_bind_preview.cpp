// The preview of a join: the join's own plan (join_plan.h), carried out on
// private copies in a temporary directory, gives every file it would write,
// with its complete new content, and every other step it would take
// (removals, the secret, services, plug-ins, caches). Nothing of the
// appliance is written, no service is called and no plug-in runs.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "foundation/system_paths.h"
#include "foundation/vexo_arg.h"
#include "foundation/vexo_guard.h"
#include "foundation/vexo_log.h"
#include "internal/sys_calls.h"
#include "internal/sz_hash.h"
#include "join/join_build.h"
#include "join/join_plan.h"
#include "join/join_txn.h"
#include "kelbc_error.h"
#include "kelbc_hash.h"
#include "kelbc_list.h"
#include "profile/ldap_conf_set.h"
#include "vexoldap.h"
#include "vexosdk_plugin.h"

namespace {

using vexo::join::Act;
using vexo::join::Announce;
using vexo::join::Part;
using vexo::join::ReadWholeFile;

// The private work directory of one preview, removed with everything in it.
class WorkDir {
public:
    WorkDir() {
        char tmpl[] = VEXO_PATH_PREVIEW_TEMPLATE;  // mkdtemp: owner-only
        if (mkdtemp(tmpl)) path_ = tmpl;
    }
    ~WorkDir() {
        if (path_.empty()) return;
        if (DIR *d = opendir(path_.c_str())) {
            std::vector<std::string> names;
            while (dirent *e = readdir(d))
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
            closedir(d);
            for (const std::string &n : names) vexo::sys::Unlink((path_ + "/" + n).c_str());
        }
        rmdir(path_.c_str());
    }
    WorkDir(const WorkDir &) = delete;
    WorkDir &operator=(const WorkDir &) = delete;
    bool Ok() const { return !path_.empty(); }
    std::string File(const char *name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A private copy of a file (empty when the file is missing). 1 copied, 0 missing, -1 failure.
int CopyIn(const char *szFrom, const std::string &to) {
    std::string text;
    int rc = ReadWholeFile(szFrom, &text);
    if (rc < 0) return -1;
    if (rc == 0) return 0;
    return vexo::join::ReplaceFile(to, text, 0644, geteuid(), getegid()) < 0 ? -1 : 1;
}

// The plug-ins of the directory services, in the order they run.
std::vector<std::string> Plugins() {
    std::vector<std::string> paths;
    std::string dir = std::string(SDK_PLUGIN_DIR) + "/dirsvs";
    DIR *d = opendir(dir.c_str());
    if (!d) return paths;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string path = dir + "/" + e->d_name;
        struct stat st {};
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0)
            paths.push_back(std::move(path));
    }
    closedir(d);
    std::sort(paths.begin(), paths.end());
    return paths;
}

bool Exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// The join's plan carried out on private copies: the files it edits are
// copied in first, the file it builds is built aside, and every other step
// becomes a line of the list. Steps of the clearing part whose result the
// join does not examine do not fail the preview either.
class Preview {
public:
    Preview(const vexo::join::Plan &plan, const WorkDir &work) : plan_(plan), work_(work) {}

    // Copies in the files the plan edits, in the order of the transaction's files. 0, or -1.
    int Prepare() {
        for (const std::string &path : vexo::join::TransactionFiles()) {
            bool edited = false, built = false;
            for (const vexo::join::Step &s : plan_.steps) {
                if (!s.target || path != s.target) continue;
                edited = edited || s.act == Act::NssSwitch || s.act == Act::SambaLocal || s.act == Act::ProfileSection;
                built = built || s.act == Act::SssdConfBuild;
            }
            if (!edited && !built) continue;
            const std::string copy = work_.File(path.substr(path.rfind('/') + 1).c_str());
            copies_.emplace_back(path, copy);
            if (edited && CopyIn(path.c_str(), copy) < 0) return -1;
        }
        return 0;
    }

    int Run() {
        for (const vexo::join::Step &s : plan_.steps)
            if (Carry(s) < 0 && s.part == Part::Main) return -1;
        return 0;
    }

    // Every copied file whose content would differ (or that would be made).
    int Files(std::vector<std::pair<std::string, std::string>> *pFiles) const {
        for (const auto &[target, copy] : copies_) {
            std::string now, next;
            int nowRc = ReadWholeFile(target, &now);
            int nextRc = ReadWholeFile(copy, &next);
            if (nowRc < 0 || nextRc < 0) return -1;
            if (nextRc == 1 && (nowRc == 0 || now != next)) pFiles->emplace_back(target, std::move(next));
        }
        return 0;
    }

    const std::vector<std::string> &Actions() const { return actions_; }

private:
    int Carry(const vexo::join::Step &s) {
        switch (s.act) {
        case Act::PluginOpen:
            announced_ = s.announce == Announce::Join || (s.announce == Announce::IfJoined && plan_.state.joined);
            return 0;
        case Act::PluginBefore:
            if (announced_) Tell(s.target, "before");
            return 0;
        case Act::PluginAfter:
            if (announced_) Tell(s.target, "after");
            return 0;
        case Act::NssSwitch: {
            // A switch held back is written with the next one, as the join does.
            for (const auto &m : s.modules) heldNss_.push_back(m);
            if (s.fold) return 0;
            const vexo::join::NssModules modules = std::exchange(heldNss_, {});
            return vexo::join::NssPlanOnFile(Copy(s.target), modules);
        }
        case Act::Service:
            actions_.push_back(std::string("service ") + s.verb + " " + s.target);
            return 0;
        case Act::SambaLocal:
            if (!Present(s.target)) return 0;
            for (const char *unit : vexo::join::kSambaUnits)
                actions_.push_back(std::string("service try-restart ") + unit);
            return vexo::join::SambaLocalOnFile(Copy(s.target)) < 0 ? -1 : 0;
        case Act::Remove:
            if (Present(s.target)) actions_.push_back(std::string("remove ") + s.target);
            removed_.push_back(s.target);
            return 0;
        case Act::Rebuild:
            actions_.push_back(std::string("rebuild ") + s.target);
            return 0;
        case Act::CacheClear:
            actions_.push_back(std::string("cache ") + VEXO_PATH_SSSD_DB_DIR);
            actions_.push_back(std::string("cache ") + VEXO_PATH_SSSD_MC_DIR);
            return 0;
        case Act::SssdConfBuild:
            return vexo::join::BuildSssdConf(plan_.info, plan_.values, Copy(s.target));
        case Act::ProfileSection:
            return vexo::SSSDSectionNameSet(Copy(s.target).c_str(), NULL, plan_.values.section.c_str(), 0) != 0 ? -1
                                                                                                                : 0;
        case Act::Secret:
            if (s.store && plan_.info->szBindPW) {
                actions_.push_back(std::string("secret ") + s.target + " replace");
            } else if (Present(s.target)) {
                actions_.push_back(std::string("secret ") + s.target + " remove");
                removed_.push_back(s.target);
            }
            return 0;
        case Act::SssdTemplate:
        case Act::WaitJoined:
        case Act::Settle:
            return 0;
        }
        return 0;
    }

    void Tell(const char *szAction, const char *szPhase) {
        for (const std::string &p : Plugins()) actions_.push_back("plugin " + p + " " + szAction + " " + szPhase);
    }

    // The private copy of a file of the plan.
    std::string Copy(const char *szTarget) const {
        for (const auto &[target, copy] : copies_)
            if (target == szTarget) return copy;
        return work_.File("unplanned");
    }

    // Whether the file is there at this point of the plan.
    bool Present(const char *szTarget) const {
        if (std::find(removed_.begin(), removed_.end(), szTarget) != removed_.end()) return false;
        for (const auto &[target, copy] : copies_)
            if (target == szTarget) return Exists(copy);
        return Exists(szTarget);
    }

    const vexo::join::Plan &plan_;
    const WorkDir &work_;
    std::vector<std::pair<std::string, std::string>> copies_;  // target, private copy
    std::vector<std::string> removed_;
    std::vector<std::string> actions_;
    vexo::join::NssModules heldNss_;
    bool announced_ = false;
};

int BindPreview(const VEXOLDAP_BIND_INFO *Info, KELBSzHash **ppshFiles, KELBSzList **pplistActions) {
    vexo::join::JoinValues v;
    if (vexo::join::DeriveJoinValues(Info, &v) < 0) return -1;
    WorkDir work;
    if (!work.Ok()) {
        KELBC_ERR_SET(KELBC_ERR_OPEN);
        return -1;
    }
    vexo::join::JoinState state;
    if (vexo::join::ReadJoinState(v.domain, &state) < 0) return -1;
    const vexo::join::Plan plan = vexo::join::JoinPlan(Info, v, state);
    Preview preview(plan, work);
    if (preview.Prepare() < 0 || preview.Run() < 0) return -1;
    std::vector<std::pair<std::string, std::string>> planned;
    if (preview.Files(&planned) < 0) return -1;

    vexo::SzHash files(64);
    if (!files) {
        KELBC_ERR_SET(KELBC_ERR_ALLOC);
        return -1;
    }
    for (const auto &[path, content] : planned)
        if (KELBCSzHashSetValue(files.address(), path.c_str(), content.c_str()) < 0) return -1;
    const std::vector<std::string> &actions = preview.Actions();
    KELBSzList *list = KELBCSzListAlloc(static_cast<int>(actions.size()) + 1);
    if (!list) return -1;
    for (const std::string &a : actions) {
        if (KELBCSzListPush(&list, a.c_str()) < 0) {
            KELBCSzListFree(list);
            return -1;
        }
    }
    // Everything is ready: hand it over.
    KELBCSzHashFree(*ppshFiles);
    *ppshFiles = nullptr;
    std::swap(*ppshFiles, *files.address());
    KELBCSzListFree(*pplistActions);
    *pplistActions = list;
    return 0;
}

}  // namespace

extern "C" VEXOLDAP_API int VEXOLDAPBindPreview(const VEXOLDAP_BIND_INFO *Info, KELBSzHash **ppshFiles,
                                                KELBSzList **pplistActions) {
    // The join's own checks: a preview of a join that would be refused is refused.
    if (vexo::join::CheckBindInfo(Info) < 0) return -1;
    VEXO_CHECK(((void *)0) != ppshFiles);
    VEXO_CHECK(((void *)0) != pplistActions);
    return vexo::NoThrow(-1, [&] { return BindPreview(Info, ppshFiles, pplistActions); });
}
