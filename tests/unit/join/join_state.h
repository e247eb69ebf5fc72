// The appliance's join state as files and services, for comparing before and
// after: every file a join, leave or reset may write (bytes, mode, owner,
// mtime) and whether sssd is enabled and running.
#pragma once

#include <sys/stat.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/joined_appliance.h"
#include "vexoldap.h"
#include "vexosdk_config.h"

namespace joinstate {

inline const std::vector<std::string> &Files() {
    static const std::vector<std::string> files = {
        vexotest::join::kSssdConf,          vexotest::join::kProfile, vexotest::join::kNsswitch,
        vexotest::join::kSmbConf,           vexotest::join::kSecret,  "/usr/vexo/etc/private/ldap_user",
        "/usr/vexo/etc/private/ldap_group",
    };
    return files;
}

struct FileState {
    bool exists = false;
    std::string content;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    struct timespec mtime {};
    bool operator==(const FileState &o) const {
        return exists == o.exists && content == o.content && mode == o.mode && uid == o.uid && gid == o.gid;
    }
};

inline FileState Read(const std::string &path) {
    FileState f;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return f;
    f.exists = true;
    f.content = vexotest::ReadFile(path);
    f.mode = st.st_mode & 07777;
    f.uid = st.st_uid;
    f.gid = st.st_gid;
    f.mtime = st.st_mtim;
    return f;
}

struct State {
    std::map<std::string, FileState> files;
    bool sssdEnabled = false, sssdActive = false;

    // What differs from o, one line per difference ("" when none).
    std::string Diff(const State &o) const {
        std::ostringstream out;
        for (const auto &[path, f] : files) {
            const FileState &g = o.files.at(path);
            if (!(f == g))
                out << path << ": [" << (f.exists ? f.content : "<none>") << "] mode " << std::oct << f.mode << " vs ["
                    << (g.exists ? g.content : "<none>") << "] mode " << g.mode << std::dec << "\n";
        }
        if (sssdEnabled != o.sssdEnabled) out << "sssd enabled " << sssdEnabled << " vs " << o.sssdEnabled << "\n";
        if (sssdActive != o.sssdActive) out << "sssd active " << sssdActive << " vs " << o.sssdActive << "\n";
        return out.str();
    }
};

inline State Take(const vexotest::join::Systemctl &systemctl) {
    State s;
    for (const std::string &p : Files()) s.files[p] = Read(p);
    s.sssdEnabled = systemctl.Enabled("sssd");
    s.sssdActive = systemctl.Active("sssd");
    return s;
}

// The stored secret, decrypted ("<none>" when there is none).
inline std::string Secret() {
    char pw[256] = "";
    return VEXOLDAPSecretGet(pw, sizeof pw) == 0 ? std::string(pw) : std::string("<none>");
}

// A bind information record for a domain (the password names the domain).
struct Domain {
    const char *host;
    const char *base;
    const char *bindDN;
    const char *password;
    VEXOLDAP_BIND_INFO Info() const {
        VEXOLDAP_BIND_INFO info{};
        info.szHost = host;
        info.szBaseDN = base;
        info.szBindDN = bindDN;
        info.szBindPW = password;
        info.szSSL = "start_tls";
        info.nNestedGroupLevel = 5;
        return info;
    }
};

inline const Domain kA{"dir-a.test", "dc=alpha,dc=test", "cn=admin,dc=alpha,dc=test", "secret of alpha"};
inline const Domain kB{"dir-b.test:389", "dc=beta,dc=test", "cn=reader,dc=beta,dc=test", "secret of beta"};

}  // namespace joinstate
