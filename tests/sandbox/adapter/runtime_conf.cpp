// vexo-runtime-conf: the one adapter between what the library writes and the
// upstream SSSD and Samba that run in the test sandbox.
//
// The appliance's own SSSD and Samba builds understand a few things the
// Debian packages do not. This program plays exactly those, on private
// runtime copies, and passes every other line through unchanged, so that the
// real daemons judge what the library wrote:
//
//   vexo-runtime-conf sssd    /etc/sssd/sssd.conf -> RUNDIR/sssd/sssd.conf (0600)
//     - "ldap_default_authtok_type = vexo_secret" becomes
//       "ldap_default_authtok_type = password" plus "ldap_default_authtok = ..."
//       with the bind password read through the platform's own secret read
//       (VEXOLDAPSecretGet, which decrypts the secret file); with no secret
//       file (an anonymous join) the token line is dropped, and a secret file
//       that cannot be read or decrypted fails;
//     - the appliance-only keys "ssl", "uidmap_*", "gidmap_*",
//       "nss_nested_groups" and "ldap_auth_disable_tls_never_use_in_production"
//       are dropped;
//     - the appliance's SSSD reads its 0644 files; upstream SSSD insists on
//       owner-only ones, so the copy is 0600, and the snippets of
//       /etc/sssd/conf.d/*.conf are copied unchanged, 0600, to
//       RUNDIR/sssd/conf.d/; the service stand-in (fakes/appliance-systemctl)
//       shows sssd that directory as /etc/sssd/conf.d, in sssd's own mount
//       namespace, since upstream sssd reads its snippets there.
//   vexo-runtime-conf samba   /etc/samba/smb.conf -> RUNDIR/samba/smb.conf
//     - "passdb backend = multi:smbpasswd,ldapsam:URI" becomes
//       "passdb backend = ldapsam:URI";
//     - the appliance-only key "vexo ldap support" is dropped.
//
// RUNDIR is /run/vexo-appliance. Copies are written to a fresh private file
// and renamed into place; the secret never reaches a log or an argument.
// Exit status 0, or 1 with a message on standard error.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kelbc_error.h"
#include "vexosdk_config.h"

namespace {

constexpr const char *kRunDir = "/run/vexo-appliance";

struct Failure {
    std::string what;
};

std::string Trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// Splits "key = value"; false for section headers, comments and other lines.
bool SplitPair(const std::string &line, std::string *key, std::string *value) {
    std::string t = Trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';' || t[0] == '[') return false;
    size_t eq = t.find('=');
    if (eq == std::string::npos) return false;
    *key = Trim(t.substr(0, eq));
    *value = Trim(t.substr(eq + 1));
    return true;
}

std::vector<std::string> ReadLines(const std::string &path) {
    std::ifstream in(path);
    if (!in) throw Failure{"cannot read " + path + ": " + std::strerror(errno)};
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

void MakeDir(const std::string &path, mode_t mode) {
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        throw Failure{"cannot create " + path + ": " + std::strerror(errno)};
}

// Writes `text` to a new owner-only file next to `path` and renames it there.
void WriteAtomically(const std::string &path, std::string &text, mode_t mode) {
    std::string tmp = path + ".new";
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw Failure{"cannot create " + tmp + ": " + std::strerror(errno)};
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    OPENSSL_cleanse(text.data(), text.size());
    bool ok = done == text.size() && fchmod(fd, mode) == 0 && fsync(fd) == 0;
    ok = (close(fd) == 0) && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        throw Failure{"cannot write " + path + ": " + std::strerror(errno)};
    }
}

bool DroppedSssdKey(const std::string &key) {
    return key == "ssl" || key.rfind("uidmap_", 0) == 0 || key.rfind("gidmap_", 0) == 0 || key == "nss_nested_groups" ||
           key == "ldap_auth_disable_tls_never_use_in_production";
}

void Sssd() {
    std::string dir = std::string(kRunDir) + "/sssd";
    MakeDir(kRunDir, 0755);
    MakeDir(dir, 0700);
    MakeDir(dir + "/conf.d", 0700);

    std::string out;
    for (const std::string &line : ReadLines(SDK_SSSD_CONF)) {
        std::string key, value;
        if (!SplitPair(line, &key, &value)) {
            out += line + "\n";
            continue;
        }
        if (DroppedSssdKey(key)) continue;
        if (key == "ldap_default_authtok_type" && value == "vexo_secret") {
            char secret[1024] = {0};
            if (VEXOLDAPSecretGet(secret, sizeof secret) < 0) {
                // No secret file at all: an anonymous join (it removes the
                // file). A file that is there but cannot be read or decrypted
                // fails the start rather than turning into an anonymous bind.
                struct stat st;
                if (lstat(SDK_LDAP_SECRET_FILE, &st) != 0 && errno == ENOENT) continue;
                char code[16];
                std::snprintf(code, sizeof code, "0x%04X", static_cast<unsigned>(KELBCErrGet()));
                throw Failure{std::string("the bind secret cannot be decrypted (") + code + ")"};
            }
            std::string pw(secret);
            OPENSSL_cleanse(secret, sizeof secret);
            bool clean = pw.find_first_of("\r\n") == std::string::npos;
            if (clean) out += "ldap_default_authtok_type = password\nldap_default_authtok = " + pw + "\n";
            OPENSSL_cleanse(pw.data(), pw.size());
            if (!clean) throw Failure{"the bind secret holds a line break; it cannot stand in a configuration line"};
            continue;
        }
        out += line + "\n";
    }
    WriteAtomically(dir + "/sssd.conf", out, 0600);

    // Snippets: the old copies go, the current ones are copied unchanged.
    std::string snippets = dir + "/conf.d";
    if (DIR *d = opendir(snippets.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') unlink((snippets + "/" + e->d_name).c_str());
        closedir(d);
    }
    if (DIR *d = opendir("/etc/sssd/conf.d")) {
        std::vector<std::string> names;
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 5 && n.compare(n.size() - 5, 5, ".conf") == 0 && n[0] != '.') names.push_back(n);
        }
        closedir(d);
        for (const std::string &n : names) {
            std::string text;
            for (const std::string &line : ReadLines("/etc/sssd/conf.d/" + n)) text += line + "\n";
            WriteAtomically(snippets + "/" + n, text, 0600);
        }
    }
}

// Samba compares parameter names without case and blanks.
std::string SambaKey(const std::string &key) {
    std::string k;
    for (char c : key)
        if (c != ' ' && c != '\t' && c != '_') k += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return k;
}

void Samba() {
    std::string dir = std::string(kRunDir) + "/samba";
    MakeDir(kRunDir, 0755);
    MakeDir(dir, 0755);
    std::string out;
    for (const std::string &line : ReadLines("/etc/samba/smb.conf")) {
        std::string key, value;
        if (SplitPair(line, &key, &value)) {
            std::string k = SambaKey(key);
            if (k == "vexoldapsupport") continue;
            const std::string multi = "multi:smbpasswd,ldapsam:";
            if (k == "passdbbackend" && value.rfind(multi, 0) == 0) {
                out += "\tpassdb backend = ldapsam:" + value.substr(multi.size()) + "\n";
                continue;
            }
        }
        out += line + "\n";
    }
    WriteAtomically(dir + "/smb.conf", out, 0644);
}

}  // namespace

int main(int argc, char **argv) {
    std::string what = argc == 2 ? argv[1] : "";
    try {
        if (what == "sssd")
            Sssd();
        else if (what == "samba")
            Samba();
        else {
            std::fprintf(stderr, "usage: vexo-runtime-conf sssd|samba\n");
            return 2;
        }
    } catch (const Failure &f) {
        std::fprintf(stderr, "vexo-runtime-conf %s: %s\n", what.c_str(), f.what.c_str());
        return 1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vexo-runtime-conf %s: %s\n", what.c_str(), e.what());
        return 1;
    }
    return 0;
}
