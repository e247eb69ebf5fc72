// Helpers of the tests on directory servers of other makes (389 Directory
// Server, Active Directory): the vexoldap tool against a named server, its
// JSON listings, and a join through the tool with the real SSSD behind it.
#pragma once

#include <string>
#include <vector>

#include "integration/tools/cli_test_util.h"
#include "support/appliance.h"
#include "support/files.h"
#include "support/process.h"

namespace servertest {

using clitest::Cat;
using clitest::JValue;
using clitest::ParseJson;
using clitest::PasswordFile;
using clitest::Tool;

// Where the tool finds a server and whom it binds as.
struct Server {
    std::string host;  // "127.0.0.1:PORT"
    std::string base;
    std::string bind_dn;
    std::string password;
    std::string ssl = "start_tls";
};

// The options naming the server (and the bind, its password in a private file).
inline std::vector<std::string> At(const Server &s) {
    static int n = 0;
    std::vector<std::string> a{"--host", s.host, "--base", s.base, "--ssl", s.ssl};
    if (!s.bind_dn.empty()) {
        a.insert(a.end(), {"--bind-dn", s.bind_dn, "--password-file",
                           PasswordFile("bind" + std::to_string(++n) + ".pw", s.password + "\n")});
    }
    return a;
}

// `vexoldap --json ARGS` and its document; fails the test when the output is no JSON.
inline JValue Json(const std::vector<std::string> &args, vexotest::ProcessResult *raw = nullptr) {
    vexotest::ProcessResult r = Tool(Cat({"--json"}, args));
    if (raw) *raw = r;
    try {
        return ParseJson(r.out);
    } catch (const std::exception &e) {
        ADD_FAILURE() << vexotest::JoinArgs(args) << ": no JSON (" << e.what() << "):\n" << r.out << r.err;
        return JValue{};
    }
}

// The names of a JSON listing's items (key "users" or "groups"); a null name counts as "(null)".
inline std::vector<std::string> Names(const JValue &doc, const std::string &key) {
    std::vector<std::string> out;
    if (!doc.Has(key)) return out;
    for (const JValue &item : doc[key].items) out.push_back(item["name"].IsNull() ? "(null)" : item["name"].Str());
    return out;
}

// Number of "dn: " lines in ldapsearch -LLL output (continuation references are comments).
inline int EntryCount(const std::string &ldif) {
    int n = 0;
    for (const std::string &l : clitest::Lines(ldif))
        if (l.rfind("dn: ", 0) == 0 || l.rfind("dn:: ", 0) == 0) ++n;
    return n;
}

inline bool Has(const std::vector<std::string> &v, const std::string &s) {
    for (const std::string &x : v)
        if (x == s) return true;
    return false;
}

// The tool's join of the server, the real SSSD started on what it wrote.
inline vexotest::ProcessResult Join(const Server &s, const std::vector<std::string> &extra = {}) {
    return Tool(Cat(Cat({"join"}, At(s)), extra));
}

}  // namespace servertest
