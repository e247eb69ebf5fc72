// Samba integration: the three password back ends of Samba's global section.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/dns_srv.h"
#include "engine/ldap_host_bind_config.h"
#include "engine/ldap_ssl.h"
#include "engine/run_limits.h"
#include "foundation/system_paths.h"
#include "foundation/vexo_guard.h"
#include "foundation/vexo_log.h"
#include "internal/child_process.h"
#include "internal/sys_calls.h"
#include "internal/sz_hash.h"
#include "internal/temp_file.h"
#include "internal/unique_fd.h"
#include "join/join_build.h"
#include "join/join_steps.h"
#include "join/join_txn.h"
#include "kelbc_error.h"
#include "kelbc_file.h"
#include "vexoldap.h"
#include "vexosdk_config.h"
#include "vexosdk_samba.h"
#include "vexosystemd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#define SMB_CONF VEXO_PATH_SMB_CONF
#define SMBPASSWD_TOOL VEXO_PATH_SMBPASSWD
#define SMB_LOCK (KELBC_LOCK_SAMBA | KELBC_LOCK_EXCLUSIVE | KELBC_LOCK_WAIT)  // 0x46
#define SMB_LOCK_TIMEOUT 10
#define SETTING_SIZE 1024

namespace {

struct Pair {
    const char *key;
    std::string value;
};

// Keys removed by every mode, in this order.
const char *const kRemoveAll[] = {"ldap admin dn",    "ldap ssl",         "ldap delete dn",    "ldap suffix",
                                  "ldap passwd sync", "ldap user suffix", "ldap group suffix", "ldap machine suffix",
                                  "vexo ldap support"};

// Edits the global section under Samba's lock: removes, then sets. 0, or -1.
int GlobalEdit(const std::vector<const char *> &remove, const std::vector<Pair> &set) {
    if (KELBCFileLock(SMB_LOCK, SMB_LOCK_TIMEOUT) != 0) {
        VEXO_LOG_ERR("%s:%d Lock file failed.[0x%04X %s:%d]", VEXO_CORE_ERR_ARGS);
        return -1;
    }
    int rc = -1;
    do {
        vexo::SzHash hash(1024);
        if (!hash) {
            KELBC_ERR_SET(KELBC_ERR_ALLOC);
            break;
        }
        if (VEXOSMBConfGlobalGet(hash.address()) < 0) {
            VEXO_LOG_ERR("%s:%d VEXOSMBConfGlobalGet failed.[0x%04X %s:%d]", VEXO_CORE_ERR_ARGS);
            break;
        }
        for (const char *key : remove) KELBCSzHashRemoveKey(hash.get(), key);
        bool setFailed = false;
        for (const Pair &p : set) {
            if (KELBCSzHashSetValue(hash.address(), p.key, p.value.c_str()) < 0) {
                VEXO_LOG_ERR("%s:%d KELBCSzHashSetValue [%s] [%s] failed. [0x%04X %s:%d]", p.key, p.value.c_str(),
                             VEXO_CORE_ERR_ARGS);
                setFailed = true;
                break;
            }
        }
        if (setFailed) break;
        int w = VEXOSMBConfGlobalSet(hash.get());
        if (w < 0) {
            VEXO_LOG_ERR("%s:%d VEXOSMBConfGlobalSet failed.[0x%04X %s:%d]", VEXO_CORE_ERR_ARGS);
        } else if (w == 0) {
            VEXO_LOG_ERR("%s:%d KELBCFileSetSection error [no glbal section]!!");
        } else {
            rc = 0;
        }
    } while (false);
    KELBCFileUnlock(SMB_LOCK);
    return rc;
}

void RestartSamba() {
    vexo::join::BoundServiceCalls();
    for (const char *unit : vexo::join::kSambaUnits) VEXOCSystemdTryRestart(unit);
}

std::vector<const char *> AllKeys() { return {std::begin(kRemoveAll), std::end(kRemoveAll)}; }

// Hands the password to Samba's tool on its standard input, twice, each
// followed by a line feed; never on its command line. True when the tool
// took it: started, read all of it and exited 0 within the run's deadline.
bool StoreSambaLdapPassword(const char *szPassword) {
    int fds[2];
    if (vexo::sys::Pipe2(fds, O_CLOEXEC) < 0) {
        VEXO_LOG_ERR("%s:%d Cannot start %s. (%m)", SMBPASSWD_TOOL);
        KELBC_ERR_SET(KELBC_ERR_OPEN);
        return false;
    }
    vexo::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    vexo::SpawnOptions opts;
    opts.stdinFd = readEnd.get();
    opts.pipeStdout = false;
    pid_t pid = vexo::Spawn(SMBPASSWD_TOOL, {SMBPASSWD_TOOL, "-s", "-W"}, opts, nullptr);
    readEnd.reset();
    if (pid < 0) {
        VEXO_LOG_ERR("%s:%d Cannot start %s. (%m)", SMBPASSWD_TOOL);
        KELBC_ERR_SET(KELBC_ERR_OPEN);
        return false;
    }
    // A tool that ends early must not kill us with SIGPIPE.
    sigset_t pipeSet, oldSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
    size_t len = std::strlen(szPassword);
    bool written = true;
    for (int i = 0; i < 2 && written; ++i)
        written = vexo::WriteAll(writeEnd.get(), szPassword, len) && vexo::WriteAll(writeEnd.get(), "\n", 1);
    writeEnd.reset();
    struct timespec zero = {0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
    // The run has the deadline of every tool run: a tool that hangs is
    // killed, never waited for forever.
    bool timedOut = false;
    int status = vexo::WaitStatusUntil(pid, vexo::DeadlineIn(vexo::RunTimeoutSeconds()), &timedOut);
    if (written && !timedOut && status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    VEXO_LOG_ERR("%s:%d %s -s -W did not store the LDAP admin password (%s %d).", SMBPASSWD_TOOL,
                 timedOut ? "killed at the deadline, status" : "wait status", status);
    KELBC_ERR_SET(KELBC_ERR_OPEN);
    return false;
}

// Samba's configuration as it was before a switch, to put back when the
// switch cannot be completed.
struct SmbConfBackup {
    int read = 0;  // 1 read, 0 no file, -1 unreadable
    std::string content;
    struct stat st {};
    vexo::join::Xattrs xattrs;
};

SmbConfBackup SaveSmbConf() {
    SmbConfBackup b;
    b.read = vexo::join::ReadWholeFile(SMB_CONF, &b.content, &b.st, &b.xattrs);
    return b;
}

// Puts back what SaveSmbConf read, under Samba's lock, unless somebody else
// changed the file after our edit (`ours` is what the edit left). 0 or -1.
int RestoreSmbConf(const SmbConfBackup &b, const std::string &ours) {
    if (b.read != 1) return -1;
    if (KELBCFileLock(SMB_LOCK, SMB_LOCK_TIMEOUT) != 0) {
        VEXO_LOG_ERR("%s:%d Lock file failed.[0x%04X %s:%d]", VEXO_CORE_ERR_ARGS);
        return -1;
    }
    std::string now;
    int rc = -1;
    if (vexo::join::ReadWholeFile(SMB_CONF, &now) == 1 && now == ours) {
        rc = vexo::join::ReplaceFile(SMB_CONF, b.content, b.st.st_mode & 07777, b.st.st_uid, b.st.st_gid, &b.xattrs);
    } else {
        VEXO_LOG_ERR("%s:%d %s changed meanwhile; it is left as it is.", SMB_CONF);
    }
    KELBCFileUnlock(SMB_LOCK);
    return rc;
}

// Samba on local accounts with clear-text logins: SMB1 only, Samba restarted.
int SetSMBSupportPam() {
    int rc = GlobalEdit(AllKeys(), {{"passdb backend", "smbpasswd"}, {"encrypt passwords", "no"}});
    VEXOSMB_ADV_CONF conf;
    std::memset(&conf, 0, sizeof conf);
    if (VEXOSMBAdvConfGet(&conf) == 0) {
        conf.blSmb2 = 0;  // clear-text logins exist only in SMB1
        if (VEXOSMBAdvConfSet(VEXOSMB_ADV_GLOBAL, conf) < 0 && KELBCErrGet() != KELBC_ERR_TEMPLATE)
            VEXO_LOG_ERR("%s:%d VEXOSMBAdvConfSet failed.[0x%04X %s:%d]", VEXO_CORE_ERR_ARGS);
    }
    RestartSamba();
    return rc;
}

// Samba's mode as its configuration says it.
int SMBSupportMode() {
    if (KELBCFileCheckKeyValue(SMB_CONF, "encrypt passwords", "no", KELBC_FILE_VALUE_NOCASE) == 1)
        return LDAP_SMB_SUPPORT_PAM;
    // Samba keeps its accounts in the directory only when the back end
    // names ldapsam; no "passdb backend" line means Samba's own default
    // (tdbsam), which is local like "smbpasswd".
    vexo::SzHash global(1024);
    if (!global || KELBCFileGetSection(SMB_CONF, "global", global.address()) <= 0) return LDAP_SMB_SUPPORT_DISABLE;
    const char *backend = KELBCSzHashGetValue(global.get(), "passdb backend");
    return backend && strcasestr(backend, "ldapsam") ? LDAP_SMB_SUPPORT_LDAPSAM : LDAP_SMB_SUPPORT_DISABLE;
}

}  // namespace

// The local back end (the Disable column) written into a copy of Samba's
// configuration, with the SDK's line format: what VEXOLDAPSetSMBSupportDisable
// would leave in the file. 1 written, 0 no global section, -1 failure.
int vexo::join::SambaLocalOnFile(const std::string &path) {
    vexo::SzHash hash(1024);
    if (!hash) {
        KELBC_ERR_SET(KELBC_ERR_ALLOC);
        return -1;
    }
    if (KELBCFileGetSection(path.c_str(), "global", hash.address()) < 0) return -1;
    for (const char *key : kRemoveAll) KELBCSzHashRemoveKey(hash.get(), key);
    if (KELBCSzHashSetValue(hash.address(), "passdb backend", "smbpasswd") < 0 ||
        KELBCSzHashSetValue(hash.address(), "encrypt passwords", "yes") < 0)
        return -1;
    return KELBCFileSetSection(path.c_str(), "global", NULL, hash.get(), "\t%s = %s\n");
}

namespace vexo {

// The directory's address as Samba's LDAP back end takes it. One server is
// written exactly as stored. SSSD's list form ("ldap://a, ldap://b") is no
// back end Samba can read: it takes several servers as one quoted,
// blank-separated value (ldapsam:"ldap://a ldap://b") and tries them in turn.
static std::string SambaUriList(const char *szUri) {
    std::vector<std::string> uris;
    std::string cur;
    for (const char *p = szUri;; ++p) {
        if (*p == '\0' || *p == ',' || *p == ' ' || *p == '\t') {
            if (!cur.empty()) uris.push_back(cur);
            cur.clear();
            if (*p == '\0') break;
        } else {
            cur += *p;
        }
    }
    if (uris.size() <= 1) return szUri;
    std::string out = "\"";
    for (size_t i = 0; i < uris.size(); ++i) out += (i ? " " : "") + uris[i];
    return out + "\"";
}

// Samba on the joined directory's accounts: the global keys of the LDAP
// back end from the stored settings, the admin password stored, Samba restarted.
int SetSMBSupportLdapsam() {
    char szBase[SETTING_SIZE] = "", szPassword[SETTING_SIZE] = "", szBindDN[SETTING_SIZE] = "";
    char szUri[SETTING_SIZE] = "", szSSL[SETTING_SIZE] = "";
    struct Wipe {
        char *p;
        ~Wipe() { explicit_bzero(p, SETTING_SIZE); }
    } wipe{szPassword};
    if (VEXOLDAPConfigGet("ldap_search_base", szBase, sizeof szBase) <= 0) return -1;
    // No password stored, or one that cannot be read: nothing is changed.
    if (vexo::StoredSecretRead(szPassword, sizeof szPassword) <= 0) return -1;
    if (VEXOLDAPConfigGet("ldap_default_bind_dn", szBindDN, sizeof szBindDN) <= 0) return -1;
    if (VEXOLDAPConfigGet("ldap_uri", szUri, sizeof szUri) <= 0) return -1;
    if (VEXOLDAPConfigGet("ssl", szSSL, sizeof szSSL) <= 0) return -1;
    int mode = vexo::SSLToType(szSSL);
    // Samba has no DNS discovery: SSSD's "_srv_" becomes the servers the DNS names now.
    std::string stored = szUri;
    if (vexo::ConfigUriExpandSrv(&stored, mode) < 0) return -1;
    char szBackend[SETTING_SIZE];
    const std::string uris = SambaUriList(stored.c_str());
    int len = std::snprintf(szBackend, sizeof szBackend, "multi:smbpasswd,ldapsam:%s", uris.c_str());
    if (len < 0 || static_cast<size_t>(len) >= sizeof szBackend) {  // never a cut URI
        KELBC_ERR_SET(KELBC_ERR_ARG);
        return -1;
    }
    std::vector<Pair> set = {{"ldap admin dn", szBindDN}};
    if (mode == LDAP_SSL_NONE) set.push_back({"ldap ssl", "Off"});
    if (mode == LDAP_SSL_START_TLS) set.push_back({"ldap ssl", "start tls"});
    set.push_back({"ldap suffix", szBase});
    set.push_back({"ldap passwd sync", "yes"});
    set.push_back({"vexo ldap support", "yes"});
    set.push_back({"passdb backend", szBackend});
    set.push_back({"encrypt passwords", "yes"});
    // Every other key of the mode is set; "ldap ssl" goes for LDAPS.
    std::vector<const char *> remove;
    if (mode == LDAP_SSL_LDAPS) remove.push_back("ldap ssl");
    const SmbConfBackup before = SaveSmbConf();
    int rc = GlobalEdit(remove, set);
    // Samba on the directory without its admin password cannot work: when
    // the tool does not take it, the earlier mode is put back and the switch
    // fails.
    if (!StoreSambaLdapPassword(szPassword)) {
        const int code = KELBCErrGet();
        std::string ours;
        if (rc == 0) {
            vexo::join::ReadWholeFile(SMB_CONF, &ours);
            if (RestoreSmbConf(before, ours) < 0)
                VEXO_LOG_ERR("%s:%d Samba's earlier mode could not be put back in %s.", SMB_CONF);
        }
        RestartSamba();
        KELBCErrSetEx(code, __FILE_NAME__, __LINE__);
        return -1;
    }
    RestartSamba();
    return rc;
}

}  // namespace vexo

int vexo::join::SetSMBSupportDisable() {
    return vexo::NoThrow(-1, [] {
        int rc = GlobalEdit(AllKeys(), {{"passdb backend", "smbpasswd"}, {"encrypt passwords", "yes"}});
        RestartSamba();
        return rc;
    });
}

extern "C" {

VEXOLDAP_API int VEXOLDAPSetSMBSupportDisable(void) { return vexo::join::SetSMBSupportDisable(); }

VEXOLDAP_API int VEXOLDAPSetSMBSupportPAM(void) {
    return vexo::NoThrow(-1, [] { return SetSMBSupportPam(); });
}

VEXOLDAP_API int VEXOLDAPSetSMBSupportLdapsam(void) {
    return vexo::NoThrow(-1, [] { return vexo::SetSMBSupportLdapsam(); });
}

VEXOLDAP_API int VEXOLDAPIsSMBSupportEnable(void) {
    return vexo::NoThrow(LDAP_SMB_SUPPORT_DISABLE, [] { return SMBSupportMode(); });
}

}  // extern "C"
