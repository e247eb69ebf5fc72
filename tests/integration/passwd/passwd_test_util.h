// Helpers shared by the password subsystem's integration tests.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/host_record.h"
#include "support/process.h"
#include "support/syslog_capture.h"
#include "vexoldap.h"

#include "vexosdk_smbhash.h"

namespace passwdtest {

// A host record that frees itself.
using Host = vexotest::HostRecord;

// Names directly in /tmp.
inline std::set<std::string> TmpNames() {
    std::set<std::string> names;
    if (DIR *d = opendir("/tmp")) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.insert(n);
        }
        closedir(d);
    }
    return names;
}

// What appeared in /tmp since `before` (the fake tools' own record
// directory aside).
inline std::vector<std::string> NewTmpNames(const std::set<std::string> &before) {
    std::vector<std::string> added;
    for (const std::string &n : TmpNames())
        if (!before.count(n) && n != "vexo-fake" && n.rfind("vexotest-", 0) != 0) added.push_back(n);
    return added;
}

// No captured log line contains `secret`.
inline bool LogFreeOf(const std::string &secret) {
    for (const vexotest::SyslogLine &l : vexotest::Syslog::Lines())
        if (l.text.find(secret) != std::string::npos) return false;
    return true;
}

// Runs fn in a new thread with the debug switch on: the switch is looked up
// once per thread, so a fresh thread sees the file.
template <class F>
void WithDebug(F &&fn) {
    vexotest::WriteFile("/tmp/vexoldap_debug", "", 0644);
    std::thread t(std::forward<F>(fn));
    t.join();
    ::unlink("/tmp/vexoldap_debug");
}

// The NT hash of `password` as the Samba half stores it (32 hexadecimal digits).
inline std::string NtHash(const std::string &password) {
    char buf[33] = {0};
    if (VEXOUserSmbNtEncrypt(password.c_str(), buf, sizeof buf) != 0) return "";
    return buf;
}

// True when `dn` can bind with `password` (ldapwhoami, password in a private file).
inline bool CanBind(const std::string &uri, const std::string &dn, const std::string &password) {
    const std::string dir = vexotest::MakeTempDir("bindcheck.");
    vexotest::WriteFile(dir + "/pw", password, 0600);
    vexotest::ProcessResult r = vexotest::RunProcess({"ldapwhoami", "-x", "-H", uri, "-D", dn, "-y", dir + "/pw"});
    vexotest::RemoveTree(dir);
    return r.status == 0;
}

// Script of a fake tool that records its arguments, its environment and the
// mode and size of the files named after "-y" and "-T" below `dir`, then runs
// `real` with the same arguments (or exits with `status` when real is "").
inline std::string RecordingWrapper(const std::string &dir, const std::string &real, int status = 0) {
    std::string s = "#!/bin/sh\n";
    s += ": > " + dir + "/args; : > " + dir + "/files\n";
    s += "prev=\nfor a in \"$@\"; do\n  printf '%s\\n' \"$a\" >> " + dir + "/args\n";
    s += "  case \"$prev\" in -y|-T) stat -L -c '%a %s %F' \"$a\" >> " + dir + "/files;; esac\n  prev=$a\ndone\n";
    s += "env > " + dir + "/env\n";
    if (real.empty())
        s += "exit " + std::to_string(status) + "\n";
    else
        s += "exec " + real + " \"$@\"\n";
    return s;
}

inline std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

}  // namespace passwdtest
