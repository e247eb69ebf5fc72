// The preview of a join: every file it would write, with its complete new
// content, and every other step it would take (removals, the secret,
// services, plug-ins, caches), computed on private copies in a temporary
// directory. Nothing of the appliance is written, no service is called and
// no plug-in runs.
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
#include "join/join_build.h"
#include "join/join_txn.h"
#include "internal/sz_hash.h"
#include "profile/ldap_conf_set.h"
#include "kelbc_error.h"
#include "kelbc_file.h"
#include "kelbc_hash.h"
#include "kelbc_list.h"
#include "vexoldap.h"
#include "vexosdk_db.h"
#include "vexosdk_join.h"
#include "vexosdk_plugin.h"

namespace {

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

bool Exists(const char *szPath) { return access(szPath, F_OK) == 0; }

struct Plan {
    std::vector<std::pair<std::string, std::string>> files;  // path, new content
    std::vector<std::string> actions;

    void Tell(const char *szAction, const char *szPhase) {
        for (const std::string &p : Plugins()) actions.push_back("plugin " + p + " " + szAction + " " + szPhase);
    }
    void RemoveIfPresent(const char *szPath) {
        if (Exists(szPath)) actions.push_back(std::string("remove ") + szPath);
    }
};

// The reset's steps, on the copies.
void PlanReset(Plan &plan, const std::string &smb, bool smbPresent) {
    // Inside a join the reset's "sss" off is folded into the join's one
    // write of the name-service switch.
    plan.actions.push_back("service disable sssd");
    plan.actions.push_back("service stop sssd");
    if (smbPresent) vexo::join::SambaLocalOnFile(smb);
    plan.actions.push_back("service try-restart pkg-vexosamba-smbd");
    plan.actions.push_back("service try-restart pkg-vexosamba-nmbd");
    plan.RemoveIfPresent(vexo::join::kLdapUserFile);
    plan.RemoveIfPresent(vexo::join::kLdapGroupFile);
    plan.actions.push_back(std::string("rebuild ") + SDK_USER_DB);
    plan.actions.push_back(std::string("rebuild ") + SDK_GROUP_DB);
    plan.RemoveIfPresent(VEXO_PATH_LDAP_USER_DB);
    plan.RemoveIfPresent(VEXO_PATH_LDAP_GROUP_DB);
    plan.actions.push_back("cache /var/lib/sss/db/");
    plan.actions.push_back("cache /var/lib/sss/mc/");
}

int Preview(const VEXOLDAP_BIND_INFO *Info, KELBSzHash **ppshFiles, KELBSzList **pplistActions) {
    vexo::join::JoinValues v;
    if (vexo::join::DeriveJoinValues(Info, &v) < 0) return -1;
    WorkDir work;
    if (!work.Ok()) {
        KELBC_ERR_SET(KELBC_ERR_OPEN);
        return -1;
    }
    const std::string nss = work.File("nsswitch.conf"), smb = work.File("smb.conf");
    const std::string profile = work.File("profile.conf"), sssd = work.File("sssd.conf");
    if (CopyIn(vexo::join::kNsswitch, nss) < 0) return -1;
    int smbRc = CopyIn(vexo::join::kSmbConf, smb);
    if (smbRc < 0 || CopyIn(vexo::join::kSssdProfile, profile) < 0) return -1;

    Plan plan;
    bool announce = true;
    if (!VEXOLDAPIsBinded(0)) {
        PlanReset(plan, smb, smbRc == 1);
    } else {
        char szJoined[1024];
        if (VEXOLDAPDomainName(szJoined, sizeof szJoined) < 0) return -1;
        if (v.domain == szJoined) {
            PlanReset(plan, smb, smbRc == 1);
            announce = false;
        } else {
            plan.Tell("dirsvs_leave", "before");
            PlanReset(plan, smb, smbRc == 1);
            plan.Tell("dirsvs_leave", "after");
        }
    }
    if (announce) plan.Tell("dirsvs_join", "before");
    if (vexo::join::BuildSssdConf(Info, v, sssd) < 0) return -1;
    if (vexo::SSSDSectionNameSet(profile.c_str(), NULL, v.section.c_str(), 0) != 0) return -1;
    if (vexo::join::NssPlanOnFile(nss, {{"sss", false}, {"winbind", false}, {"sss", true}}) < 0) return -1;
    if (Info->szBindPW) {
        plan.actions.push_back(std::string("secret ") + vexo::join::kSecretFile + " replace");
    } else if (Exists(vexo::join::kSecretFile)) {
        plan.actions.push_back(std::string("secret ") + vexo::join::kSecretFile + " remove");
    }
    plan.actions.push_back("cache /var/lib/sss/db/");
    plan.actions.push_back("cache /var/lib/sss/mc/");
    plan.actions.push_back("service enable sssd");
    plan.actions.push_back("service start sssd");
    if (announce) plan.Tell("dirsvs_join", "after");

    // Every file whose content would differ (or that would be made).
    const std::pair<const char *, const std::string *> outputs[] = {
        {vexo::join::kSssdConf, &sssd},
        {vexo::join::kSssdProfile, &profile},
        {vexo::join::kNsswitch, &nss},
        {vexo::join::kSmbConf, &smb},
    };
    for (const auto &[target, copy] : outputs) {
        std::string now, next;
        int nowRc = ReadWholeFile(target, &now);
        int nextRc = ReadWholeFile(*copy, &next);
        if (nowRc < 0 || nextRc < 0) return -1;
        if (nextRc == 1 && (nowRc == 0 || now != next)) plan.files.emplace_back(target, std::move(next));
    }

    vexo::SzHash files(64);
    if (!files) {
        KELBC_ERR_SET(KELBC_ERR_ALLOC);
        return -1;
    }
    for (const auto &[path, content] : plan.files)
        if (KELBCSzHashSetValue(files.address(), path.c_str(), content.c_str()) < 0) return -1;
    KELBSzList *list = KELBCSzListAlloc(static_cast<int>(plan.actions.size()) + 1);
    if (!list) return -1;
    for (const std::string &a : plan.actions) {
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
    VEXO_CHECK(((void *)0) != Info);
    VEXO_CHECK(((void *)0) != Info->szHost);
    VEXO_CHECK(((void *)0) != Info->szBaseDN);
    VEXO_CHECK((NULL == Info->szBindDN && NULL == Info->szBindPW) || (NULL != Info->szBindDN && NULL != Info->szBindPW));
    VEXO_CHECK(NULL == strpbrk(Info->szHost, "\r\n"));
    VEXO_CHECK(NULL == strpbrk(Info->szBaseDN, "\r\n"));
    VEXO_CHECK(NULL == Info->szBindDN || NULL == strpbrk(Info->szBindDN, "\r\n"));
    VEXO_CHECK(NULL == Info->szSSL || NULL == strpbrk(Info->szSSL, "\r\n"));
    VEXO_CHECK(((void *)0) != ppshFiles);
    VEXO_CHECK(((void *)0) != pplistActions);
    return vexo::NoThrow(-1, [&] { return Preview(Info, ppshFiles, pplistActions); });
}
