// Two real slapd servers on loopback: a provider that accepts changes and a
// read-only consumer that replicates the whole "dc=example,dc=com" suffix
// from it (syncrepl, refreshAndPersist) and refers writes to it.
//
//   vexotest::ReplicaPair pair;                        // vexoconf data set
//   host.szUri = pair.Consumer().HostPort();           // the appliance joins the consumer
//   pair.WaitReplicated(dn, "sambaNTPassword", hash);  // a change reached the consumer
//
// Both use the fixture's slapd configuration (tests/fixtures/slapd.conf.in:
// schemas, ppolicy overlay, ACLs) with the replication directives added. The
// provider is loaded with the fixture's data set; the consumer starts with an
// empty suffix and is ready once replication has brought the data over. Each
// server has a cn=shell database of its own: the consumer's publishes the
// provider's address in "cn=ProviderAddr" (SlapdOptions::provider_addr, when
// set, replaces it), the provider's its own. Failures throw std::runtime_error
// with the servers' output.
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "support/slapd_options.h"

namespace vexotest {

class ReplicaServer {
public:
    std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string Uri() const { return "ldap://" + HostPort(); }
    // ldapsearch -LLL -o ldif-wrap=no bound as the admin; throws unless it exits 0.
    std::string Search(const std::string &base, const std::string &filter = "(objectClass=*)",
                       const std::vector<std::string> &attrs = {}, const std::string &scope = "sub") const;
    // ldapmodify bound as the admin; returns its exit status (a consumer answers
    // writes with a referral, 10).
    int Modify(const std::string &ldif, bool relax = false) const;
    std::string Log() const;

private:
    friend class ReplicaPair;
    std::string dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

class ReplicaPair {
public:
    // Default: the appliance's own kind of directory (cn=users layout).
    explicit ReplicaPair(SlapdOptions options = DefaultOptions());
    ~ReplicaPair();
    ReplicaPair(const ReplicaPair &) = delete;
    ReplicaPair &operator=(const ReplicaPair &) = delete;

    static SlapdOptions DefaultOptions();

    const ReplicaServer &Provider() const { return provider_; }
    const ReplicaServer &Consumer() const { return consumer_; }
    std::string BaseDN() const { return kBaseDN; }
    std::string UsersDN() const { return users_dn_; }
    std::string UserDN(const std::string &uid) const;
    std::time_t StartTime() const { return now_; }

    // Stops the provider (SIGTERM, waited for) and starts it again on the same
    // port with the same data: the consumer serves reads meanwhile.
    void StopProvider();
    void StartProvider();

    // Waits (up to 15 s) until the consumer's entry `dn` holds `attr: value`;
    // false when it never does.
    bool WaitReplicated(const std::string &dn, const std::string &attr, const std::string &value) const;
    // The value lines "attr: ..." of `attr` in the entry `dn` of `server`.
    static std::vector<std::string> Values(const ReplicaServer &server, const std::string &dn, const std::string &attr);

private:
    void Start();
    void Stop();
    void StartServer(ReplicaServer &s, const std::string &conf);
    [[noreturn]] void Fail(const std::string &what);

    SlapdOptions options_;
    ReplicaServer provider_;
    ReplicaServer consumer_;
    std::string users_dn_;
    std::time_t now_ = 0;
};

}  // namespace vexotest
