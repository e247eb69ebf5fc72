// Helpers shared by the directory browser's integration tests.
#pragma once

#include <string>
#include <vector>

#include "support/files.h"
#include "support/host_record.h"
#include "support/slapd_fixture.h"
#include "vexoldap.h"

namespace browsertest {

// A host record that frees itself; the login suffix is set as the host
// builders set it for the joined directory.
struct Host : vexotest::HostRecord {
    Host(const std::string &uri, const std::string &base, const char *bindDN = nullptr, const char *bindPW = nullptr,
         int ssl = LDAP_SSL_NONE)
        : HostRecord(uri, base, bindDN, bindPW, ssl, "example.com") {}
};

// The fixture's directory, bound as its administrator (no ACL or size limit).
inline Host Admin(const vexotest::Slapd &ldap) {
    return Host(ldap.HostPort(), ldap.BaseDN(), vexotest::kAdminDN, vexotest::kAdminPassword);
}
// The same directory bound as a plain reading account.
inline Host Reader(const vexotest::Slapd &ldap) {
    return Host(ldap.HostPort(), ldap.BaseDN(), vexotest::kReaderDN, vexotest::kReaderPassword);
}

// A loopback port nothing listens on.
inline constexpr const char *kUnreachable = "127.0.0.1:1";

// An owned KELBSzList.
struct List {
    KELBSzList *p = KELBCSzListAlloc(1024);
    List() = default;
    explicit List(const std::vector<std::string> &items) {
        for (const auto &s : items) KELBCSzListPush(&p, s.c_str());
    }
    ~List() { KELBCSzListFree(p); }
    List(const List &) = delete;
    List &operator=(const List &) = delete;
    std::vector<std::string> Items() const {
        std::vector<std::string> v;
        for (int i = 0; i < p->nItem; ++i) v.emplace_back(p->rgszItem[i]);
        return v;
    }
};

// The DNs an administrator's search prints, in the server's order.
inline std::vector<std::string> DNsOf(const vexotest::Slapd &ldap, const std::string &filter) {
    std::vector<std::string> dns;
    const std::string out = ldap.Search(ldap.BaseDN(), filter, {"1.1"});
    size_t pos = 0;
    while ((pos = out.find("dn: ", pos)) != std::string::npos) {
        if (pos != 0 && out[pos - 1] != '\n') {
            pos += 4;
            continue;
        }
        size_t end = out.find('\n', pos);
        dns.push_back(out.substr(pos + 4, end - pos - 4));
        pos = end;
    }
    return dns;
}

// The joined directory's settings as the join writes them into sssd.conf;
// nsswitch.conf and an "active" sssd complete the join state.
inline void WriteJoinedSettings(const std::string &uri, const std::string &base, const std::string &extra = "") {
    vexotest::MakeDirs("/etc/sssd");
    vexotest::WriteFile("/etc/sssd/sssd.conf", "[sssd]\ndomains = example.com\n\n[domain/example.com]\nldap_uri = " +
                                                   uri + "\nldap_search_base = " + base + "\nssl = no\n" + extra);
}

}  // namespace browsertest
