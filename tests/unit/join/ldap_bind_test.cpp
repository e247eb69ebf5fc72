// The join: argument checks before anything changes, the three starting
// states, SSSD's configuration for the SSL modes and options, the secret, the
// name-service switch, the service and the plug-ins told before and after.
// Real files and plug-in executables; systemctl, sss_cache and smbpasswd are
// recording fakes (no service manager runs in the sandbox).
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kelbc_error.h"
#include "support/files.h"
#include "support/joined_appliance.h"
#include "support/syslog_capture.h"
#include "vexoldap.h"
#include "vexosdk_config.h"
#include "vexosdk_join.h"

namespace join = vexotest::join;

namespace {

using vexotest::PathExists;
using vexotest::ReadFile;
using vexotest::Syslog;
using vexotest::WriteFile;
using Strings = std::vector<std::string>;

// The pair lines of one section, in file order.
Strings SectionLines(const std::string &text, const std::string &section) {
    // A header line switches collecting on or off, so a section that occurs twice yields the lines
    // of both. The header must match in full: asking for "sssd" does not pick up "[domain/sssd]".
    // Empty lines are dropped; comment lines are kept like pairs.
    Strings out;
    bool in = false;
    for (const std::string &l : join::Lines(text)) {
        if (!l.empty() && l[0] == '[') {
            in = (l == "[" + section + "]");
            continue;
        }
        if (in && !l.empty()) out.push_back(l);
    }
    return out;
}

// Splits at the first " = " with its spaces, so the bare equals signs in a DN stay in the value:
// "ldap_search_base = dc=corp,dc=test" gives the key ldap_search_base and the value
// dc=corp,dc=test. A line without the spaced form is skipped, and of two equal keys the later one
// wins.
std::map<std::string, std::string> SectionPairs(const std::string &text, const std::string &section) {
    std::map<std::string, std::string> pairs;
    for (const std::string &l : SectionLines(text, section)) {
        size_t eq = l.find(" = ");
        if (eq != std::string::npos) pairs[l.substr(0, eq)] = l.substr(eq + 3);
    }
    return pairs;
}

// Fixture with a fresh appliance and a complete, valid bind request. Tests change single fields of
// info_ before joining, so a failure can be traced to that one change.
class Join : public ::testing::Test {
protected:
    // Also called from inside tests to start a new round. It sets the listed fields again but
    // leaves blClientCert alone, which is 0 unless the test has set it.
    void SetUp() override {
        // make_unique would otherwise build the new appliance while the old one still exists, and
        // the old destructor would then run after the new setup.
        app_.reset();  // a test may start over: the old fakes go first
        app_ = std::make_unique<join::Appliance>();
        info_.szHost = "dir.corp.test:636";
        info_.szBaseDN = "dc=corp,dc=test";
        info_.szBindDN = "cn=admin,dc=corp,dc=test";
        info_.szBindPW = "bind secret";
        info_.szSSL = "yes";
        info_.nUidMapMin = 10000;
        info_.nUidMapMax = 20000;
        info_.nGidMapMin = 30000;
        info_.nGidMapMax = 40000;
        info_.nNestedGroupLevel = 5;
        // Log and error state belong to the process, not to the fixture, so what an earlier test
        // left there would be taken for this one's.
        Syslog::Clear();
        KELBCErrSetEx(0, nullptr, 0);
    }
    void TearDown() override { app_.reset(); }
    std::string Conf() const { return ReadFile(join::kSssdConf); }
    std::unique_ptr<join::Appliance> app_;
    VEXOLDAP_BIND_INFO info_{};
};

// Each round copies the valid request, breaks one thing and expects -1, KELBC_ERR_ARG and a single
// log line quoting the failed condition. The appliance is shared by all rounds.
TEST_F(Join, ArgumentsAreCheckedBeforeAnythingChanges) {
    struct Case {
        std::function<void(VEXOLDAP_BIND_INFO &)> edit;
        const char *condition;
        // Set only in the first case, which passes a null pointer instead of the edited copy; the
        // other cases leave it out and get false.
        bool nullInfo = false;
    };
    // Bind DN and password go together: removing either one breaks the same condition. Carriage
    // returns and line feeds are refused because the values end up in a line-based file: the host
    // "a\nid_provider = x" would add a pair of its own to the domain section.
    const Case cases[] = {
        {[](VEXOLDAP_BIND_INFO &) {}, "((void *)0) != Info", true},
        {[](VEXOLDAP_BIND_INFO &i) { i.szHost = nullptr; }, "((void *)0) != Info->szHost"},
        {[](VEXOLDAP_BIND_INFO &i) { i.szBaseDN = nullptr; }, "((void *)0) != Info->szBaseDN"},
        {[](VEXOLDAP_BIND_INFO &i) { i.szBindPW = nullptr; },
         "(NULL == Info->szBindDN && NULL == Info->szBindPW) || (NULL != Info->szBindDN && NULL != Info->szBindPW)"},
        {[](VEXOLDAP_BIND_INFO &i) { i.szBindDN = nullptr; },
         "(NULL == Info->szBindDN && NULL == Info->szBindPW) || (NULL != Info->szBindDN && NULL != Info->szBindPW)"},
        {[](VEXOLDAP_BIND_INFO &i) { i.szHost = "a\nid_provider = x"; }, "NULL == strpbrk(Info->szHost, \"\\r\\n\")"},
        {[](VEXOLDAP_BIND_INFO &i) { i.szBaseDN = "dc=a\r"; }, "NULL == strpbrk(Info->szBaseDN, \"\\r\\n\")"},
        {[](VEXOLDAP_BIND_INFO &i) { i.szBindDN = "cn=a\n"; },
         "NULL == Info->szBindDN || NULL == strpbrk(Info->szBindDN, \"\\r\\n\")"},
        {[](VEXOLDAP_BIND_INFO &i) { i.szSSL = "yes\n"; },
         "NULL == Info->szSSL || NULL == strpbrk(Info->szSSL, \"\\r\\n\")"},
    };
    for (const Case &c : cases) {
        VEXOLDAP_BIND_INFO info = info_;
        c.edit(info);
        Syslog::Clear();
        KELBCErrSetEx(0, nullptr, 0);
        EXPECT_EQ(-1, VEXOLDAPBind(c.nullInfo ? nullptr : &info)) << c.condition;
        EXPECT_EQ(KELBC_ERR_ARG, KELBCErrGet()) << c.condition;
        // Exactly one line shows that checking stops at the first broken condition. It is an
        // ASSERT because the next check reads element 0.
        ASSERT_EQ(1u, Syslog::Lines().size()) << Syslog::Dump();
        EXPECT_NE(std::string::npos,
                  Syslog::Lines()[0].text.find(std::string("Invaild Argument (") + c.condition + ")=[0]\n"))
            << Syslog::Dump();
    }
    // Checked once after the loop: no round resets the appliance, so a change made by any of them
    // would still show here.
    EXPECT_FALSE(PathExists(join::kSssdConf));
    EXPECT_EQ(join::kNsswitchText, ReadFile(join::kNsswitch));
    EXPECT_TRUE(app_->systemctl.Calls(true).empty());
    EXPECT_TRUE(app_->plugins.Lines().empty());
}

// Compares whole sections rather than single keys, so an extra, missing or reordered pair fails
// too.
TEST_F(Join, FreshJoinWritesTheWholeClientConfiguration) {
    // The file already names a domain, but with id_provider = files. That does not count as an
    // earlier LDAP join: the plug-in log below has no dirsvs_leave. Neither its content nor its
    // mode 0600 survives.
    WriteFile(join::kSssdConf, "[hand made]\nkey = value\n[domain/old.test]\nid_provider = files\n", 0600);
    info_.blClientCert = 1;
    ASSERT_EQ(0, VEXOLDAPBind(&info_)) << Syslog::Dump();
    std::string conf = Conf();
    EXPECT_EQ(std::string::npos, conf.find("hand made"));
    EXPECT_EQ(std::string::npos, conf.find("[domain/example.com]"));
    EXPECT_EQ(std::string::npos, conf.find("[domain/old.test]"));
    // The domain name comes from the dc parts of the base DN: dc=corp,dc=test becomes corp.test.
    EXPECT_EQ((Strings{"config_file_version = 2", "services = nss, pam", "domains = corp.test"}),
              SectionLines(conf, "sssd"));
    EXPECT_EQ((Strings{"filter_users = root"}), SectionLines(conf, "nss"));
    EXPECT_EQ((Strings{
                  "id_provider = ldap",
                  "auth_provider = ldap",
                  "ldap_schema = rfc2307",
                  "ldap_uri = ldaps://dir.corp.test:636",
                  "ldap_search_base = dc=corp,dc=test",
                  "ldap_tls_cert = /var/lib/ldap/ldapclient.crt",
                  "cache_credentials = true",
                  "enumerate = true",
                  "ldap_default_bind_dn = cn=admin,dc=corp,dc=test",
                  "ldap_id_use_start_tls = false",
                  "ldap_auth_disable_tls_never_use_in_production = false",
                  "nss_nested_groups = yes",
                  "ssl = yes",
                  "ldap_tls_key = /var/lib/ldap/ldapclient.key",
                  "ldap_tls_cacertdir = /etc/ssl/certs",
                  "ldap_tls_reqcert = demand",
                  "ldap_default_authtok_type = vexo_secret",
                  "ldap_group_nesting_level = 5",
                  "uidmap_min = 10000",
                  "uidmap_max = 20000",
                  "gidmap_min = 30000",
                  "gidmap_max = 40000",
              }),
              SectionLines(conf, "domain/corp.test"));
    // The configuration ends up readable by everybody (0644), so the password must not be in it.
    // It is kept in a separate file with mode 0600, read back below through VEXOLDAPSecretGet.
    EXPECT_EQ(std::string::npos, conf.find("bind secret"));
    EXPECT_EQ(0644u, join::Mode(join::kSssdConf));
    // The profile's section takes the domain section's name; the rest stays.
    EXPECT_EQ("[domain/corp.test]\nldap_user_name = uid\nldap_group_member = memberUid\n", ReadFile(join::kProfile));
    EXPECT_EQ(
        "# /etc/nsswitch.conf\npasswd:         files sss\ngroup:          files sss\nshadow:         files sss\n"
        "hosts:          files dns\n",
        ReadFile(join::kNsswitch));
    char pw[256] = "";
    ASSERT_EQ(0, VEXOLDAPSecretGet(pw, sizeof pw));
    EXPECT_STREQ("bind secret", pw);
    EXPECT_EQ(0600u, join::Mode(join::kSecret));
    for (const char *f : {"/usr/vexo/etc/private/ldap_user", "/usr/vexo/etc/private/ldap_group",
                          "/var/lib/sss/db/cache_example.com.ldb", "/var/lib/sss/mc/passwd"})
        EXPECT_FALSE(PathExists(f)) << f;
    // The order matters: sssd is down before its files are replaced and comes back last.
    // try-restart touches the Samba services only if they are already running.
    EXPECT_EQ((Strings{"disable sssd", "stop sssd", "try-restart pkg-vexosamba-smbd", "try-restart pkg-vexosamba-nmbd",
                       "enable sssd", "start sssd"}),
              app_->systemctl.Calls());
    EXPECT_TRUE(app_->systemctl.Enabled("sssd"));
    EXPECT_EQ(1, VEXOLDAPIsBinded(0));
    EXPECT_EQ((Strings{
                  "10-first dirsvs_join before DOMAIN=corp.test HOST_URI=dir.corp.test:636 RESULT=0 TYPE=ldap",
                  "20-second dirsvs_join before DOMAIN=corp.test HOST_URI=dir.corp.test:636 RESULT=0 TYPE=ldap",
                  "10-first dirsvs_join after DOMAIN=corp.test HOST_URI=dir.corp.test:636 RESULT=0 TYPE=ldap",
                  "20-second dirsvs_join after DOMAIN=corp.test HOST_URI=dir.corp.test:636 RESULT=0 TYPE=ldap",
              }),
              app_->plugins.Lines());
    EXPECT_TRUE(Syslog::Contains("ldap_bind.cpp:"));
    EXPECT_TRUE(Syslog::Contains(" Binding LDAP server: uri:[ldaps://dir.corp.test:636], basedn:[dc=corp,dc=test]"));
    // The password must not leak through side channels either: not into the log, nor into what
    // smbpasswd is fed.
    for (const auto &l : Syslog::Lines()) EXPECT_EQ(std::string::npos, l.text.find("bind secret")) << l.text;
    for (const auto &call : app_->smbpasswd.Calls()) EXPECT_EQ(std::string::npos, call.input.find("bind secret"));
}

TEST_F(Join, SslModesAndOptions) {
    struct Case {
        const char *ssl;
        bool anonymous;
        int clientCert;
        uint32_t nesting;
        // Only these keys are compared; other pairs in the section are ignored.
        std::map<std::string, std::string> expected;
        Strings absent;
    };
    const Case cases[] = {
        {"no",
         true,
         0,
         0,
         {{"ldap_uri", "ldap://dir.corp.test:636"},
          {"ldap_id_use_start_tls", "false"},
          {"ldap_auth_disable_tls_never_use_in_production", "true"},
          {"nss_nested_groups", "no"},
          {"ldap_group_nesting_level", "0"},
          {"ssl", "no"}},
         {"ldap_default_bind_dn", "ldap_tls_cert", "ldap_tls_key"}},
        {"start_tls",
         false,
         1,
         3,
         {{"ldap_uri", "ldap://dir.corp.test:636"},
          {"ldap_id_use_start_tls", "true"},
          {"ldap_auth_disable_tls_never_use_in_production", "false"},
          {"nss_nested_groups", "yes"},
          {"ldap_group_nesting_level", "3"},
          {"ssl", "start_tls"},
          {"ldap_tls_cert", "/var/lib/ldap/ldapclient.crt"},
          {"ldap_tls_key", "/var/lib/ldap/ldapclient.key"}},
         {}},
    };
    for (const Case &c : cases) {
        // Without a new appliance the second case would be a re-join over the first one's
        // configuration.
        SetUp();
        // Gives the anonymous case something to remove: a join without a password must not leave
        // an older one behind.
        ASSERT_EQ(0, VEXOLDAPSecretSet("an older secret"));
        VEXOLDAP_BIND_INFO info = info_;
        info.szSSL = c.ssl;
        info.blClientCert = c.clientCert;
        info.nNestedGroupLevel = c.nesting;
        // Both are cleared, as one without the other is refused as an argument error.
        if (c.anonymous) info.szBindDN = info.szBindPW = nullptr;
        ASSERT_EQ(0, VEXOLDAPBind(&info)) << c.ssl << Syslog::Dump();
        auto pairs = SectionPairs(Conf(), "domain/corp.test");
        // Indexing the map turns a missing key into an empty value, which then fails the
        // comparison. It also inserts that key, so a key must not be listed as both expected and
        // absent.
        for (const auto &kv : c.expected) EXPECT_EQ(kv.second, pairs[kv.first]) << c.ssl << " " << kv.first;
        for (const std::string &k : c.absent) EXPECT_EQ(0u, pairs.count(k)) << c.ssl << " " << k;
        EXPECT_EQ(c.anonymous, !PathExists(join::kSecret)) << c.ssl;
    }
}

// The base DN stays the same, and it decides the domain; a new host and SSL mode only rewrite the
// configuration. The services still go through the full stop and start sequence.
TEST_F(Join, AgainToTheSameDomainAnnouncesNothingNew) {
    ASSERT_EQ(0, VEXOLDAPBind(&info_));
    // Drops what the first join recorded, so the checks below see the second join alone.
    app_->plugins.Clear();
    app_->systemctl.Clear();
    info_.szHost = "replica.corp.test";
    info_.szSSL = "no";
    ASSERT_EQ(0, VEXOLDAPBind(&info_));
    EXPECT_TRUE(app_->plugins.Lines().empty());
    EXPECT_EQ((Strings{"disable sssd", "stop sssd", "try-restart pkg-vexosamba-smbd", "try-restart pkg-vexosamba-nmbd",
                       "enable sssd", "start sssd"}),
              app_->systemctl.Calls());
    EXPECT_EQ("ldap://replica.corp.test", SectionPairs(Conf(), "domain/corp.test")["ldap_uri"]);
}

// The leave runs through both phases for the old domain before the join is announced for the new
// one. Only the join lines carry HOST_URI.
TEST_F(Join, AnotherDomainIsLeftFirst) {
    ASSERT_EQ(0, VEXOLDAPBind(&info_));
    app_->plugins.Clear();
    info_.szHost = "dir.other.test";
    // Only the dc parts make the domain, other.test; the ou part is kept in the search base.
    info_.szBaseDN = "ou=people,dc=other,dc=test";
    ASSERT_EQ(0, VEXOLDAPBind(&info_));
    EXPECT_EQ((Strings{
                  "10-first dirsvs_leave before DOMAIN=corp.test RESULT=0 TYPE=ldap",
                  "20-second dirsvs_leave before DOMAIN=corp.test RESULT=0 TYPE=ldap",
                  "10-first dirsvs_leave after DOMAIN=corp.test RESULT=0 TYPE=ldap",
                  "20-second dirsvs_leave after DOMAIN=corp.test RESULT=0 TYPE=ldap",
                  "10-first dirsvs_join before DOMAIN=other.test HOST_URI=dir.other.test RESULT=0 TYPE=ldap",
                  "20-second dirsvs_join before DOMAIN=other.test HOST_URI=dir.other.test RESULT=0 TYPE=ldap",
                  "10-first dirsvs_join after DOMAIN=other.test HOST_URI=dir.other.test RESULT=0 TYPE=ldap",
                  "20-second dirsvs_join after DOMAIN=other.test HOST_URI=dir.other.test RESULT=0 TYPE=ldap",
              }),
              app_->plugins.Lines());
    std::string conf = Conf();
    EXPECT_EQ(std::string::npos, conf.find("[domain/corp.test]"));
    EXPECT_EQ("ou=people,dc=other,dc=test", SectionPairs(conf, "domain/other.test")["ldap_search_base"]);
    EXPECT_EQ("[domain/other.test]\nldap_user_name = uid\nldap_group_member = memberUid\n", ReadFile(join::kProfile));
    char domain[64];
    ASSERT_EQ(0, VEXOLDAPDomainName(domain, sizeof domain));
    EXPECT_STREQ("other.test", domain);
}

// Here the join fails with its own log message because sssd does not become active, unlike the
// next test, where the systemctl call itself fails. The new configuration stays in place.
TEST_F(Join, SssdThatDoesNotComeUpFailsTheJoinAndKeepsTheConfiguration) {
    app_->systemctl.NeverActive("sssd");
    EXPECT_EQ(-1, VEXOLDAPBind(&info_));
    EXPECT_TRUE(Syslog::Contains(" Start SSSD service failed")) << Syslog::Dump();
    EXPECT_EQ("ldaps://dir.corp.test:636", SectionPairs(Conf(), "domain/corp.test")["ldap_uri"]);
    Strings lines = app_->plugins.Lines();
    // Two plug-ins with two phases each make four lines, and the last is the second plug-in's
    // "after". A failed join still reports that phase, with RESULT=-1.
    ASSERT_EQ(4u, lines.size());
    EXPECT_EQ("20-second dirsvs_join after DOMAIN=corp.test HOST_URI=dir.corp.test:636 RESULT=-1 TYPE=ldap", lines[3]);
}

TEST_F(Join, ServiceFailuresEndTheJoin) {
    for (const char *verb : {"enable", "start"}) {
        // A new appliance for each verb keeps the failing "enable" out of the round for "start".
        SetUp();
        app_->systemctl.Fail(verb, "sssd");
        EXPECT_EQ(-1, VEXOLDAPBind(&info_)) << verb;
        EXPECT_EQ(KELBC_ERR_SERVICE, KELBCErrGet()) << verb;
        EXPECT_FALSE(Syslog::Contains("Start SSSD service failed")) << verb;
        Strings lines = app_->plugins.Lines();
        ASSERT_EQ(4u, lines.size()) << verb;
        // Index 2 is the first plug-in's "after" line, following the two "before" lines.
        EXPECT_NE(std::string::npos, lines[2].find("RESULT=-1")) << verb;
    }
}

// Breaks two different steps in turn and checks that the log names the step with its arguments.
// The expected text stops after the error code, so the rest of the message may vary.
TEST_F(Join, StepFailuresAreLoggedAndReported) {
    // The profile directory is missing: the header cannot be written.
    vexotest::RemoveTree("/etc/sssd/conf.d");
    EXPECT_EQ(-1, VEXOLDAPBind(&info_));
    EXPECT_TRUE(Syslog::Contains(
        " VEXOLDAPSSSDSectionNameSet [/etc/sssd/conf.d/profile.conf] [domain/corp.test] failed. [0x0900 "))
        << Syslog::Dump();
    EXPECT_EQ(0, VEXOLDAPIsBinded(0));
    Strings lines = app_->plugins.Lines();
    ASSERT_EQ(4u, lines.size());
    EXPECT_NE(std::string::npos, lines[3].find("RESULT=-1"));
    vexotest::MakeDirs("/etc/sssd/conf.d");
    // No template: SSSD's file cannot be made.
    SetUp();
    ::unlink(join::kSssdTemplate);
    EXPECT_EQ(-1, VEXOLDAPBind(&info_));
    EXPECT_TRUE(Syslog::Contains(" VEXOLDAPSSSDConfSectionSetOne [domains] [corp.test] failed. [0x0700 "))
        << Syslog::Dump();
}

// "o=corp" passes the argument checks but has no dc part to build a domain name from. The join
// must fail before the first plug-in or service call.
TEST_F(Join, ABaseWithoutDomainComponentsChangesNothing) {
    info_.szBaseDN = "o=corp";
    EXPECT_EQ(-1, VEXOLDAPBind(&info_));
    EXPECT_TRUE(app_->systemctl.Calls(true).empty());
    EXPECT_TRUE(app_->plugins.Lines().empty());
    EXPECT_FALSE(PathExists(join::kSssdConf));
}

}  // namespace
