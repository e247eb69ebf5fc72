// Discovery of a domain's directory servers through a real DNS server
// (dnsmasq on loopback, tests/integration/browser/dns_server.h) and the
// real test slapd: the SRV records' RFC 2782 order (priorities, weights),
// answers kept for their TTL, no records, a DNS server that never answers
// (bounded), the root entry of each server (naming contexts, StartTLS,
// Active Directory), "vexoldap discover" with a server that is down and a
// record whose name does not resolve, and "vexoldap join --domain" with
// the server list or SSSD's "_srv_", which the library's own reads (and
// Samba's back end, which has no DNS discovery) then resolve.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "integration/browser/dns_server.h"
#include "integration/tools/cli_test_util.h"
#include "support/files.h"
#include "support/joined_appliance.h"
#include "support/slapd_fixture.h"
#include "vexoldap.h"

namespace {

using clitest::Cat;
using clitest::ParseJson;
using clitest::Tool;
using Clock = std::chrono::steady_clock;

vexotest::Slapd &Ldap() { return vexotest::Slapd::Shared(); }

std::string Port() {
    const std::string hp = Ldap().HostPort();
    return hp.substr(hp.rfind(':') + 1);
}

std::string Srv(const std::string &service, const std::string &target, const std::string &port, int prio, int weight) {
    return "--srv-host=" + service + "," + target + "," + port + "," + std::to_string(prio) + "," +
           std::to_string(weight);
}

std::string A(const std::string &name) { return "--host-record=" + name + ",127.0.0.1"; }

// The servers VEXOLDAPDnsSrvGet gives, or {"error"} when it fails.
std::vector<std::string> SrvGet(const std::string &domain, int ssl = LDAP_SSL_NONE, int *rc = nullptr) {
    KELBSzList *list = KELBCSzListAlloc(16);
    int n = VEXOLDAPDnsSrvGet(domain.c_str(), ssl, &list);
    if (rc) *rc = n;
    std::vector<std::string> out;
    if (n < 0) out.push_back("error");
    for (int i = 0; n >= 0 && i < list->nItem; ++i) out.emplace_back(list->rgszItem[i]);
    KELBCSzListFree(list);
    return out;
}

class Discover : public ::testing::Test {
protected:
    static void SetUpTestSuite() { dns_ = new dnstest::DnsServer(); }
    static void TearDownTestSuite() {
        delete dns_;
        dns_ = nullptr;
    }
    // The directory of example.test: the real slapd first (priority 10),
    // then a server whose port nothing listens on, then a record whose name
    // has no address; LDAPS through _ldaps._tcp.
    static std::vector<std::string> Directory(const std::string &domain) {
        return {Srv("_ldap._tcp." + domain, "ldap1.example.test", Port(), 10, 0),
                Srv("_ldap._tcp." + domain, "down.example.test", std::to_string(vexotest::FreeLoopbackPort()), 20, 0),
                Srv("_ldap._tcp." + domain, "ghost.nowhere.test", "389", 30, 0),
                Srv("_ldaps._tcp." + domain, "ldap1.example.test",
                    Ldap().LdapsHostPort().substr(Ldap().LdapsHostPort().rfind(':') + 1), 0, 0),
                A("ldap1.example.test"),
                A("down.example.test"),
                A("plain.test")};
    }
    static dnstest::DnsServer *dns_;
};
dnstest::DnsServer *Discover::dns_ = nullptr;

TEST_F(Discover, PrioritiesComeFirstAndWeightsDrawTheOrderWithinOne) {
    // Priority 5 before 10 before 20; within 20, weight 90 before 10 about
    // nine times in ten, and a weight 0 record is drawn too.
    dns_->Serve({Srv("_ldap._tcp.order.example.test", "p20-w90.example.test", "389", 20, 90),
                 Srv("_ldap._tcp.order.example.test", "p20-w10.example.test", "389", 20, 10),
                 Srv("_ldap._tcp.order.example.test", "p10.example.test", "3389", 10, 0),
                 Srv("_ldap._tcp.order.example.test", "p5.example.test", "1389", 5, 7)});
    int heavyFirst = 0;
    const int rounds = 400;
    for (int i = 0; i < rounds; ++i) {
        std::vector<std::string> got = SrvGet("order.example.test");
        ASSERT_EQ(4u, got.size());
        EXPECT_EQ("p5.example.test:1389", got[0]);
        EXPECT_EQ("p10.example.test:3389", got[1]);
        ASSERT_TRUE((got[2] == "p20-w90.example.test:389" && got[3] == "p20-w10.example.test:389") ||
                    (got[2] == "p20-w10.example.test:389" && got[3] == "p20-w90.example.test:389"))
            << got[2] << " " << got[3];
        if (got[2] == "p20-w90.example.test:389") ++heavyFirst;
    }
    // Expected 360 of 400 (binomial, sd 6): far from both 200 (no weights) and 400 (no draw).
    EXPECT_GT(heavyFirst, 320);
    EXPECT_LT(heavyFirst, 395);
}

TEST_F(Discover, AnswersAreKeptForTheirTtlAndNoRecordsIsZero) {
    dns_->Serve({Srv("_ldap._tcp.ttl.example.test", "old.example.test", "389", 0, 0)}, 2);
    EXPECT_EQ(std::vector<std::string>{"old.example.test:389"}, SrvGet("ttl.example.test"));
    dns_->Serve({Srv("_ldap._tcp.ttl.example.test", "new.example.test", "389", 0, 0)}, 2);
    // Within the TTL the kept answer holds; after it the DNS is asked again.
    EXPECT_EQ(std::vector<std::string>{"old.example.test:389"}, SrvGet("ttl.example.test"));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(std::vector<std::string>{"new.example.test:389"}, SrvGet("ttl.example.test"));

    struct Case {
        const char *what;
        std::string domain;
        int ssl;
    };
    const Case none[] = {
        {"no such name", "empty.test", LDAP_SSL_NONE},
        {"name without SRV data", "plain.test", LDAP_SSL_NONE},
        {"no _ldaps._tcp record", "ttl.example.test", LDAP_SSL_LDAPS},
        {"\".\": service not offered", "dot.example.test", LDAP_SSL_NONE},
    };
    dns_->Serve({A("plain.test"), Srv("_ldap._tcp.dot.example.test", ".", "0", 0, 0),
                 Srv("_ldap._tcp.ttl.example.test", "x.example.test", "389", 0, 0)});
    for (const Case &c : none) {
        SCOPED_TRACE(c.what);
        int rc = -2;
        EXPECT_TRUE(SrvGet(c.domain, c.ssl, &rc).empty());
        EXPECT_EQ(0, rc);
    }
    // A domain name with characters outside a host name is an argument error.
    KELBSzList *list = KELBCSzListAlloc(4);
    EXPECT_EQ(-1, VEXOLDAPDnsSrvGet("example.test\nx", LDAP_SSL_NONE, &list));
    EXPECT_EQ(-1, VEXOLDAPDnsSrvGet("a b", LDAP_SSL_NONE, &list));
    KELBCSzListFree(list);
}

TEST_F(Discover, ADnsServerThatNeverAnswersFailsInBoundedTime) {
    dns_->Silent();
    const auto start = Clock::now();
    int rc = 0;
    EXPECT_EQ(std::vector<std::string>{"error"}, SrvGet("silent.example.test", LDAP_SSL_NONE, &rc));
    EXPECT_EQ(LDAP_ERR_SERVER_UNREACHABLE, VEXOLDAPErrGet());
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    // Two rounds of 2 s against one server; generous for a busy machine.
    EXPECT_LT(secs, 30.0);
    EXPECT_GE(secs, 1.0);

    const auto cliStart = Clock::now();
    auto r = Tool({"--json", "discover", "silent2.example.test"});
    EXPECT_EQ(1, r.status) << r.out << r.err;
    EXPECT_EQ("ldap_server_unreachable", ParseJson(r.out)["error"]["key"].Str()) << r.out;
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - cliStart).count(), 60.0);
}

TEST_F(Discover, RootEntryTellsStartTlsAndActiveDirectory) {
    VEXOLDAP_HOST host{};
    ASSERT_EQ(0, VEXOLDAPHostInit(&host));
    ASSERT_EQ(0, VEXOLDAPHostSet(&host, LDAP_HOST_ATTR_URI, Ldap().HostPort().c_str()));
    VEXOLDAP_RESULT root{};
    ASSERT_EQ(0, VEXOLDAPResultInit(&root));
    ASSERT_EQ(1, VEXOLDAPBrowserRootDSEGet(&host, &root));
    KELBSzList *values = KELBCSzListAlloc(8);
    ASSERT_GT(VEXOLDAPResultGetAll(&root, "namingContexts", &values), 0);
    EXPECT_STREQ("dc=example,dc=com", values->rgszItem[0]);
    ASSERT_GT(VEXOLDAPResultGetAll(&root, "supportedExtension", &values), 0);
    bool startTls = false;
    for (int i = 0; i < values->nItem; ++i) startTls |= std::string(values->rgszItem[i]) == "1.3.6.1.4.1.1466.20037";
    EXPECT_TRUE(startTls);
    EXPECT_EQ(0, VEXOLDAPBrowserRootDSEIsAD(&root));  // OpenLDAP
    KELBCSzListFree(values);

    // Active Directory's root entry marks: forestFunctionality, or the
    // capability 1.2.840.113556.1.4.800 among others.
    struct Case {
        const char *what;
        std::vector<std::pair<const char *, const char *>> attrs;
        int ad;
    };
    const Case cases[] = {
        {"forestFunctionality", {{"namingContexts", "DC=corp,DC=test"}, {"forestFunctionality", "7"}}, 1},
        {"AD capability second",
         {{"supportedCapabilities", "1.2.840.113556.1.4.1670"}, {"supportedCapabilities", "1.2.840.113556.1.4.800"}},
         1},
        {"other capabilities only", {{"supportedCapabilities", "1.2.840.113556.1.4.1791"}}, 0},
        {"capability as a prefix only", {{"supportedCapabilities", "1.2.840.113556.1.4.8000"}}, 0},
        {"empty", {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        VEXOLDAP_RESULT r{};
        ASSERT_EQ(0, VEXOLDAPResultInit(&r));
        for (const auto &[a, v] : c.attrs) ASSERT_EQ(0, VEXOLDAPResultSet(&r, a, v));
        EXPECT_EQ(c.ad, VEXOLDAPBrowserRootDSEIsAD(&r));
        VEXOLDAPResultFree(&r);
    }

    // A server that is down fails; the record is emptied first.
    ASSERT_EQ(0, VEXOLDAPHostSet(&host, LDAP_HOST_ATTR_URI,
                                 ("127.0.0.1:" + std::to_string(vexotest::FreeLoopbackPort())).c_str()));
    EXPECT_EQ(-1, VEXOLDAPBrowserRootDSEGet(&host, &root));
    EXPECT_EQ(0, VEXOLDAPResultGetAttrCount(&root));
    VEXOLDAPResultFree(&root);
    VEXOLDAPHostFree(&host);
}

TEST_F(Discover, CliShowsEachServerInOrderAndTheJoinCommand) {
    dns_->Serve(Directory("example.test"));
    auto r = Tool({"--json", "discover", "example.test"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    auto doc = ParseJson(r.out);
    EXPECT_TRUE(doc["srvRecords"].Bool());
    const auto &s = doc["servers"];
    ASSERT_EQ(4u, s.size()) << r.out;
    EXPECT_EQ("ldap1.example.test:" + Port(), s[0]["server"].Str());
    EXPECT_EQ("_ldap._tcp.example.test", s[0]["record"].Str());
    EXPECT_TRUE(s[0]["reachable"].Bool());
    EXPECT_EQ("dc=example,dc=com", s[0]["namingContexts"].Strings().at(0));
    EXPECT_EQ("dc=example,dc=com", s[0]["suggestedBase"].Str());
    EXPECT_TRUE(s[0]["startTLS"].Bool());
    EXPECT_EQ("other", s[0]["serverType"].Str());
    EXPECT_FALSE(s[0]["activeDirectory"].Bool());
    EXPECT_TRUE(s[0]["error"].IsNull());

    EXPECT_EQ("down.example.test", s[1]["server"].Str().substr(0, 17));
    EXPECT_TRUE(s[1]["resolves"].Bool());
    EXPECT_FALSE(s[1]["reachable"].Bool());
    EXPECT_NE(std::string::npos, s[1]["error"].Str().find("ldap_server_unreachable")) << s[1]["error"].Str();

    EXPECT_EQ("ghost.nowhere.test:389", s[2]["server"].Str());
    EXPECT_FALSE(s[2]["resolves"].Bool());
    EXPECT_EQ("the name does not resolve", s[2]["error"].Str());

    EXPECT_EQ("_ldaps._tcp.example.test", s[3]["record"].Str());
    EXPECT_EQ("yes", s[3]["ssl"].Str());
    EXPECT_FALSE(s[3]["reachable"].Bool()) << "the certificate names the machine, not ldap1.example.test";

    EXPECT_EQ("vexoldap join --domain example.test --base dc=example,dc=com --start-tls", doc["join"].Str());

    auto text = Tool({"discover", "example.test"});
    ASSERT_EQ(0, text.status) << text.err;
    EXPECT_NE(std::string::npos, text.out.find("1. ldap1.example.test:" + Port() + " (_ldap._tcp.example.test)\n"))
        << text.out;
    EXPECT_NE(std::string::npos,
              text.out.find("3. ghost.nowhere.test:389 (_ldap._tcp.example.test): the name does not resolve\n"))
        << text.out;
    EXPECT_NE(std::string::npos, text.out.find("join: vexoldap join --domain example.test")) << text.out;
}

TEST_F(Discover, CliWithoutRecordsTriesTheDomainsOwnAddressAndSaysSo) {
    dns_->Serve({A("plain.test")});
    auto r = Tool({"--json", "discover", "plain.test"});
    EXPECT_EQ(1, r.status) << "nothing listens on plain.test:389" << r.out << r.err;
    auto doc = ParseJson(r.out);
    EXPECT_FALSE(doc["srvRecords"].Bool());
    EXPECT_EQ("plain.test", doc["fallback"].Str());
    ASSERT_EQ(1u, doc["servers"].size());
    EXPECT_EQ("plain.test", doc["servers"][0]["server"].Str());
    EXPECT_EQ("address", doc["servers"][0]["record"].Str());
    EXPECT_TRUE(doc["join"].IsNull());
    auto text = Tool({"discover", "plain.test"});
    EXPECT_NE(std::string::npos,
              text.out.find("no SRV records for _ldap._tcp.plain.test or _ldaps._tcp.plain.test: trying the "
                            "domain's own address\n"))
        << text.out;

    auto none = Tool({"discover", "empty.test"});
    EXPECT_EQ(1, none.status);
    EXPECT_NE(std::string::npos, none.out.find("no server found: empty.test does not resolve either")) << none.out;
}

TEST_F(Discover, JoinWithTheDomainWritesTheServersOrSssdsSrvForm) {
    dns_->Serve(Directory("corp.example.test"), 2);
    vexotest::join::Appliance app;
    const std::string pw = clitest::PasswordFile("reader.pw", vexotest::kReaderPassword);
    const std::vector<std::string> join = {
        "join",      "--domain",          "corp.example.test", "--base", Ldap().BaseDN(),
        "--bind-dn", vexotest::kReaderDN, "--password-file",   pw};

    // All the servers of the records, in SRV order; the check passes on the first.
    auto r = Tool(join);
    ASSERT_EQ(0, r.status) << r.out << r.err;
    std::string conf = vexotest::ReadFile("/etc/sssd/sssd.conf");
    EXPECT_NE(std::string::npos,
              conf.find("ldap_uri = ldap://ldap1.example.test:" + Port() + ", ldap://down.example.test:"))
        << conf;
    EXPECT_NE(std::string::npos, conf.find(", ldap://ghost.nowhere.test:389\n")) << conf;
    EXPECT_EQ(std::string::npos, conf.find("dns_discovery_domain")) << conf;

    // SSSD's form: the servers are asked of the DNS at run time.
    r = Tool(Cat(join, {"--dns-srv"}));
    ASSERT_EQ(0, r.status) << r.out << r.err;
    conf = vexotest::ReadFile("/etc/sssd/sssd.conf");
    EXPECT_NE(std::string::npos, conf.find("ldap_uri = _srv_\n")) << conf;
    EXPECT_NE(std::string::npos, conf.find("dns_discovery_domain = corp.example.test\n")) << conf;

    // The library's own reads resolve it the same way: the host holds the
    // servers of the records, and a read through it works.
    VEXOLDAP_HOST host{};
    ASSERT_EQ(0, VEXOLDAPHostInitByBindConfigOnly(&host));
    EXPECT_EQ("ldap1.example.test:" + Port(),
              std::string(host.szUri).substr(0, host.szUri ? std::string(host.szUri).find(',') : 0));
    VEXOLDAPHostFree(&host);
    auto users = Tool({"users"});
    EXPECT_EQ(0, users.status) << users.err;
    EXPECT_NE(std::string::npos, users.out.find("alice")) << users.out;

    // The doctor tries the servers the DNS names, not a host called "_srv_".
    auto doctor = ParseJson(Tool({"--json", "doctor"}).out);
    for (size_t i = 0; i < doctor["steps"].size(); ++i) {
        if (doctor["steps"][i]["step"].Str() != "servers") continue;
        // (down and ghost fail: the detail names the servers that did not answer)
        EXPECT_NE(std::string::npos, doctor["steps"][i]["detail"].Str().find("ghost.nowhere.test:389: cannot resolve"))
            << doctor["steps"][i]["detail"].Str();
        EXPECT_EQ(std::string::npos, doctor["steps"][i]["detail"].Str().find("_srv_"));
    }

    // Samba has no DNS discovery: its back end gets the servers the DNS names now.
    ASSERT_EQ(0, VEXOLDAPSetSMBSupportLdapsam());
    const std::string smb = vexotest::ReadFile("/etc/samba/smb.conf");
    EXPECT_NE(std::string::npos,
              smb.find("ldapsam:\"ldap://ldap1.example.test:" + Port() + " ldap://down.example.test:"))
        << smb;
    EXPECT_EQ(std::string::npos, smb.find("_srv_")) << smb;

    // Records gone from the DNS: the stored form finds no server.
    dns_->Serve({A("ldap1.example.test")});
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    VEXOLDAP_HOST none{};
    EXPECT_EQ(-1, VEXOLDAPHostInitByBindConfigOnly(&none)) << "records kept past their TTL";
    EXPECT_EQ(LDAP_ERR_SERVER_UNREACHABLE, VEXOLDAPErrGet());
    VEXOLDAPHostFree(&none);

    // --dns-srv without --domain, and --domain with --host, are usage errors.
    EXPECT_EQ(2, Tool({"join", "--dns-srv", "--host", "x", "--base", "dc=x"}).status);
    EXPECT_EQ(2, Tool({"join", "--domain", "corp.example.test", "--host", "x", "--base", "dc=x"}).status);
}

}  // namespace
