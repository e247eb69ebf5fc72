// Hosts built from the joined directory's settings (SDK stand-in reading
// /etc/sssd/sssd.conf and the secret file), server type and schema probe.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "kelbc_crypt.h"
#include "kelbc_error.h"
#include "support/fake_recorder.h"
#include "support/fake_tool.h"
#include "support/slapd_fixture.h"
#include "support/syslog_capture.h"
#include "vexoldap.h"
#include "vexosdk_config.h"

namespace {

// The host name of the hosted directory the library is built with (the
// library's build setting; this is its default value).
const char kHostedDirectory[] = "ldap.google.com";

// SetUp removes /etc/sssd altogether, so the parent directories are made again before each write.
// Truncating lets a later case in the same test replace the settings or secret of the one before.
void WriteFile(const std::string &path, const std::string &text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Writes sssd.conf joined to "example.com" with these settings.
void Configure(const std::map<std::string, std::string> &settings, const std::string &domain = "example.com") {
    // The domain name goes in twice, in the domains list and in the section header, and the
    // settings belong to that section. It is also the name the tests expect back as the login
    // suffix.
    std::string text = "[sssd]\nservices = nss, pam\ndomains = " + domain + "\n\n[domain/" + domain + "]\n";
    for (const auto &[k, v] : settings) text += k + " = " + v + "\n";
    WriteFile(SDK_SSSD_CONF, text);
}

// Encrypts with the library itself, so the stored text belongs to the key in force at the time of
// the call. A failed ASSERT leaves only this helper; the calling test goes on.
void StoreSecret(const std::string &password) {
    char text[1370] = {0};
    ASSERT_NE(KELBCCryptSzEncrypt(password.c_str(), text, sizeof text), nullptr);
    WriteFile(SDK_LDAP_SECRET_FILE, std::string("# secret_version=2\n") + text + "\n");
}

// Runs one builder and frees the host at the end of the scope, whatever the result. The member
// order matters: h stands before rc, so it is zeroed before the initializer of rc calls build(&h).
// The other way round, h{} would wipe what the builder had filled in.
struct Built {
    VEXOLDAP_HOST h{};
    int rc;
    explicit Built(int (*build)(VEXOLDAP_HOST *) = VEXOLDAPHostInitByBindConfigOnly) : rc(build(&h)) {}
    ~Built() { VEXOLDAPHostFree(&h); }
    // A std::string must not be built from a null pointer, so an unset address is given a visible
    // text instead.
    std::string Uri() const { return h.szUri ? h.szUri : "<NULL>"; }
};

// Each test starts unjoined, without a secret and with an empty log, so that a message found by
// Contains was logged during that test.
class HostBindConfig : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::remove_all("/etc/sssd");
        std::remove(SDK_LDAP_SECRET_FILE);
        vexotest::Syslog::Clear();
    }
};

TEST_F(HostBindConfig, AddressAndSslModeFromTheSettings) {
    struct Case {
        const char *uri;
        const char *ssl;  // nullptr: not set
        const char *host;
        int mode;
    } cases[] = {
        {"ldaps://srv1", "yes", "srv1", LDAP_SSL_LDAPS},
        {"LDAP://srv", nullptr, "srv", LDAP_SSL_NONE},
        {"LdApS://srv:636", "no", "srv:636", LDAP_SSL_NONE},
        {"ldaps://srv", nullptr, "srv", LDAP_SSL_NONE},  // the scheme never sets the mode
        {"srv", "START_TLS", "srv", LDAP_SSL_START_TLS},
        {"ldap://srv", "true", "srv", LDAP_SSL_NONE},
        {"ldap://srv", "", "srv", LDAP_SSL_NONE},
        {"ldapi://srv", "yes", "ldapi://srv", LDAP_SSL_LDAPS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.uri);
        std::map<std::string, std::string> settings = {{"ldap_uri", c.uri},
                                                       {"ldap_search_base", "dc=example,dc=com"},
                                                       {"ldap_default_bind_dn", "cn=admin,dc=example,dc=com"}};
        // Null leaves the key out of the file, while an empty string writes "ssl = " with no
        // value; both must end in LDAP_SSL_NONE.
        if (c.ssl) settings["ssl"] = c.ssl;
        Configure(settings);
        StoreSecret("Bind Pw");
        Built host;
        EXPECT_EQ(host.rc, 0);
        EXPECT_EQ(host.Uri(), c.host);
        EXPECT_EQ(host.h.nSSLType, c.mode);
        // The mode can also be read without a host, and both ways must agree.
        EXPECT_EQ(VEXOLDAPSSLTypeGet(), c.mode);
        EXPECT_STREQ(host.h.szBaseDN, "dc=example,dc=com");
        EXPECT_STREQ(host.h.szBindDN, "cn=admin,dc=example,dc=com");
        EXPECT_STREQ(host.h.szBindPW, "Bind Pw");
        EXPECT_STREQ(host.h.szLoginSuffix, "example.com");
        // This builder only copies settings and searches nothing, so the type and the schema flags
        // stay at zero.
        EXPECT_EQ(host.h.nServerType, 0);
        EXPECT_EQ(host.h.schema, 0u);
    }
}

TEST_F(HostBindConfig, MissingSettingsAndSecret) {
    Configure({{"ldap_search_base", "dc=example,dc=com"}});
    {
        // Missing settings are no failure for this builder: it returns 0 and leaves the fields
        // null.
        Built host;
        EXPECT_EQ(host.rc, 0);
        EXPECT_EQ(host.h.szUri, nullptr);
        EXPECT_EQ(host.h.szBindDN, nullptr);  // anonymous
        EXPECT_EQ(host.h.szBindPW, nullptr);  // no secret stored
        EXPECT_STREQ(host.h.szBaseDN, "dc=example,dc=com");
    }
    // The result codes differ between builders. VEXOLDAPHostInitByBindConfigOnly returns 0 for
    // success, but these two return 1 for success, so 0 here means that the build failed.
    for (auto build : {VEXOLDAPHostInitByBindConfig, VEXOLDAPHostInitByBindConfigWithServerType}) {
        Built host(build);
        EXPECT_EQ(host.rc, 0);  // the type check rejects a host without address
    }
    // Not joined at all: everything unset, suffix empty.
    std::filesystem::remove_all("/etc/sssd");
    Built none;
    EXPECT_EQ(none.rc, 0);
    EXPECT_EQ(none.h.szBaseDN, nullptr);
    EXPECT_STREQ(none.h.szLoginSuffix, "");
}

TEST_F(HostBindConfig, Failures) {
    // A stored secret that cannot be decrypted is an error, not an anonymous host.
    Configure({{"ldap_uri", "ldap://srv"}});
    // The secret has to be stored before the key file is removed: its text then belongs to a key
    // that is gone.
    StoreSecret("pw");
    std::remove(KELBC_CRYPT_KEY_FILE);
    char text[1370];
    KELBCCryptSzEncrypt("other key", text, sizeof text);
    {
        Built host;
        EXPECT_EQ(host.rc, -1);
        EXPECT_TRUE(vexotest::Syslog::Contains("VEXOLDAPSecretGet failed. [0x0D00 ")) << vexotest::Syslog::Dump();
    }

    // The login suffix cannot be read (a domain name too long for its buffer).
    std::remove(SDK_LDAP_SECRET_FILE);
    // The undecryptable secret was removed first, as it would make the build fail with -1 too and
    // hide the cause tested here.
    Configure({{"ldap_uri", "ldap://srv"}}, std::string(1100, 'd'));
    VEXOLDAPErrReset();
    {
        Built host;
        EXPECT_EQ(host.rc, -1);
        EXPECT_EQ(VEXOLDAPErrGet(), -65537);
        EXPECT_TRUE(vexotest::Syslog::Contains("get login suffix failed[0x0D00 ")) << vexotest::Syslog::Dump();
    }

    // The settings cannot be read.
    std::filesystem::remove_all("/etc/sssd");
    // A directory in place of the file makes reading fail. Just removing the file would not do:
    // that counts as not joined, and the build returns 0.
    std::filesystem::create_directories(SDK_SSSD_CONF);
    vexotest::Syslog::Clear();
    {
        Built host;
        EXPECT_EQ(host.rc, -1);
        EXPECT_TRUE(vexotest::Syslog::Contains("VEXOLDAPConfigGet [ldap_uri] failed. [0x0A00 "))
            << vexotest::Syslog::Dump();
    }
    // The mode has no error value of its own here: unreadable settings give LDAP_SSL_NONE, and the
    // log line tells the failure.
    EXPECT_EQ(VEXOLDAPSSLTypeGet(), LDAP_SSL_NONE);
    EXPECT_TRUE(vexotest::Syslog::Contains("VEXOLDAPConfigGet [ssl] failed. [0x0A00 "));
    VEXOLDAPErrReset();
    EXPECT_EQ(VEXOLDAPHostInitByBindConfigOnly(nullptr), -1);
    EXPECT_TRUE(vexotest::Syslog::Contains("Invaild Argument (((void *)0) != pHost)=[0]\n"));
}

// One server is started for the whole suite and shared by its tests, while the settings, secret
// and log are still reset for each test by the inherited SetUp.
class HostBindConfigServer : public HostBindConfig {
protected:
    static void SetUpTestSuite() { ldap_ = new vexotest::Slapd({.users = 5}); }
    static void TearDownTestSuite() { delete ldap_; }
    static vexotest::Slapd *ldap_;
};
vexotest::Slapd *HostBindConfigServer::ldap_ = nullptr;

TEST_F(HostBindConfigServer, FullBuildersReachTheServer) {
    struct Case {
        std::string uri;
        const char *ssl;
    } cases[] = {
        {ldap_->Uri(), "no"},
        {ldap_->LdapsUri(), "yes"},
        {ldap_->Uri(), "start_tls"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.uri + " " + c.ssl);
        Configure({{"ldap_uri", c.uri},
                   {"ssl", c.ssl},
                   {"ldap_search_base", vexotest::kBaseDN},
                   {"ldap_default_bind_dn", vexotest::kAdminDN}});
        StoreSecret(vexotest::kAdminPassword);
        Built full(VEXOLDAPHostInitByBindConfig);
        EXPECT_EQ(full.rc, 1);
        EXPECT_EQ(full.h.nServerType, LDAP_SERVER_TYPE_OTHER);
        // The fixture's schema (core, cosine, nis, inetorgperson, Samba and
        // Apple classes) defines all thirteen classes.
        EXPECT_EQ(full.h.schema, 0x1FFFu);
        // The same settings with the shorter builder: the type is checked, but no schema probe
        // runs, so the flags stay 0.
        Built typed(VEXOLDAPHostInitByBindConfigWithServerType);
        EXPECT_EQ(typed.rc, 1);
        EXPECT_EQ(typed.h.schema, 0u);
    }

    // A rejected password: the host is built, the type check fails.
    Configure({{"ldap_uri", ldap_->Uri()},
               {"ldap_search_base", vexotest::kBaseDN},
               {"ldap_default_bind_dn", vexotest::kAdminDN}});
    // Replaces the good secret of the loop above; address, base and bind DN stay valid, so only
    // the password can be refused.
    StoreSecret("wrong");
    Built refused(VEXOLDAPHostInitByBindConfig);
    EXPECT_EQ(refused.rc, 0);
    EXPECT_EQ(VEXOLDAPErrGet(), 49);

    vexotest::Slapd own({.vexoconf = true, .users = 3});
    // No bind DN is set here, while the secret "wrong" still lies in its file; the build must
    // succeed all the same.
    Configure({{"ldap_uri", own.HostPort()}, {"ldap_search_base", vexotest::kBaseDN}});
    Built vexo(VEXOLDAPHostInitByBindConfigWithServerType);
    EXPECT_EQ(vexo.rc, 1);
    EXPECT_EQ(vexo.h.nServerType, LDAP_SERVER_TYPE_VEXO);
}

TEST_F(HostBindConfigServer, SchemaDNFromTheRootDSE) {
    Configure({{"ldap_uri", ldap_->HostPort()}, {"ldap_search_base", vexotest::kBaseDN}});
    // The host keeps its own copy of the settings, so it still points to the shared server after
    // the configuration is rewritten below.
    Built host;
    char dn[64] = "";
    EXPECT_EQ(VEXOLDAPHostGetSchemaDN(&host.h, dn, sizeof dn), 0);
    EXPECT_STREQ(dn, "cn=Subschema");
    // A short buffer is no error: the DN is cut to fit, here three characters and the terminator.
    EXPECT_EQ(VEXOLDAPHostGetSchemaDN(&host.h, dn, 4), 0);
    EXPECT_STREQ(dn, "cn=");

    // The probe only adds flags.
    host.h.schema = 0x8000;
    EXPECT_EQ(VEXOLDAPHostGetSupportedSchema(&host.h), 0);
    // 0x8000 was set before the call and the probe adds 0x1FFF, which gives 0x9FFF.
    EXPECT_EQ(host.h.schema, 0x9FFFu);

    vexotest::Slapd hidden({.root_dse_without_subschema = true, .users = 3});
    Configure({{"ldap_uri", hidden.HostPort()}, {"ldap_search_base", vexotest::kBaseDN}});
    Built other;
    // Without a subschemaSubentry value there is no DN to search: the lookup gives -1, which the
    // probe passes on as -2.
    EXPECT_EQ(VEXOLDAPHostGetSchemaDN(&other.h, dn, sizeof dn), -1);
    EXPECT_EQ(VEXOLDAPHostGetSupportedSchema(&other.h), -2);
    Built full(VEXOLDAPHostInitByBindConfig);
    EXPECT_EQ(full.rc, 0);  // type known, schema not
    EXPECT_EQ(full.h.schema, 0u);

    vexotest::Syslog::Clear();
    EXPECT_EQ(VEXOLDAPHostGetSchemaDN(&host.h, nullptr, 4), -1);
    EXPECT_TRUE(vexotest::Syslog::Contains("Invaild Argument (((void *)0) != szDN)=[0]\n"));
    EXPECT_EQ(VEXOLDAPHostGetSchemaDN(&host.h, dn, 0), -1);
    EXPECT_TRUE(vexotest::Syslog::Contains("Invaild Argument (0 < cbDN)=[0]\n"));
}

// A fake ldapsearch answering the root DSE with a schema DN and the schema
// entry with crafted descriptions, or failing the schema search.
std::string SchemaServer(const std::string &descriptions, int schemaStatus) {
    // The script picks its answer by the search arguments. The quoted end marker keeps the shell
    // from expanding the descriptions, which must be empty or end in a newline so that the marker
    // stands on its own line. A status other than 0 makes the schema search fail after its output.
    return "#!/bin/sh\n"
           "case \"$*\" in\n"
           "*subschemaSubentry*) printf 'dn:\\nsubschemaSubentry: cn=Subschema\\n\\n' ;;\n"
           "*objectclasses*) cat <<'END_OF_SCHEMA'\n" +
           descriptions + "END_OF_SCHEMA\n    exit " + std::to_string(schemaStatus) +
           " ;;\n"
           "esac\n";
}

// In the second case "person" stands unquoted after SUP. A pattern without quotes would match it
// and add the person flag to 0x0008. The folded case shows that continued lines are joined before
// matching: "posixGr" and "oup" give 0x0040.
TEST_F(HostBindConfig, ProbePatternsIncludeTheQuotes) {
    struct Case {
        const char *name;
        std::string output;
        int status;
        int rc;
        VEXOLDAP_SCHEMA schema;
    } cases[] = {
        {"person and posixAccount",
         "dn: cn=Subschema\nobjectClasses: ( 2.5.6.6 NAME 'person' SUP top STRUCTURAL )\nobjectClasses: ( 1.3.6.1."
         "1.1.2.0 NAME 'posixAccount' SUP top AUXILIARY )\n\n",
         0, 0, 0x0030},
        {"organizationalPerson only",
         "dn: cn=Subschema\nobjectClasses: ( 2.5.6.7 NAME 'organizationalPerson' SUP person STRUCTURAL )\n\n", 0, 0,
         0x0008},
        {"folded description", "dn: cn=Subschema\nobjectClasses: ( 1.3.6.1.1.1.2.2 NAME 'posixGr\n oup' SUP top )\n\n",
         0, 0, 0x0040},
        {"schema entry search fails", "", 32, -3, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vexotest::FakeTool tool("/usr/bin/ldapsearch", SchemaServer(c.output, c.status));
        VEXOLDAP_HOST host{};
        VEXOLDAPHostInit(&host);
        // The name is never resolved, since the fake tool answers in place of a server.
        VEXOLDAPHostSet(&host, LDAP_HOST_ATTR_URI, "srv");
        EXPECT_EQ(VEXOLDAPHostGetSupportedSchema(&host), c.rc);
        EXPECT_EQ(host.schema, c.schema);
        VEXOLDAPHostFree(&host);
    }
}

TEST_F(HostBindConfig, HostedDirectoryIsNotProbed) {
    vexotest::FakeRecorder tool("/usr/bin/ldapsearch");
    VEXOLDAP_HOST host{};
    VEXOLDAPHostInit(&host);
    VEXOLDAPHostSet(&host, LDAP_HOST_ATTR_URI, kHostedDirectory);
    // A flag set beforehand shows that the skipped probe returns success and leaves the schema as
    // it was.
    host.schema = LDAP_SCHEMA_PERSON;
    EXPECT_EQ(VEXOLDAPHostGetSupportedSchema(&host), 0);
    EXPECT_EQ(host.schema, LDAP_SCHEMA_PERSON);
    EXPECT_TRUE(tool.Calls().empty());

    // Only the exact name is skipped.
    VEXOLDAPHostSet(&host, LDAP_HOST_ATTR_URI, "LDAP.google.com");
    // The comparison minds letter case, so this spelling is searched. One call is recorded, not
    // two: without a schema DN the second search is not made.
    EXPECT_EQ(VEXOLDAPHostGetSupportedSchema(&host), -2);  // the fake prints no schema DN
    EXPECT_EQ(tool.Calls().size(), 1u);
    VEXOLDAPHostFree(&host);

    vexotest::Syslog::Clear();
    VEXOLDAP_HOST noUri{};
    VEXOLDAPHostInit(&noUri);
    // The probe's failures can be told apart: -1 for a host without address, -2 when no schema DN
    // is found, -3 when the search of the schema entry fails.
    EXPECT_EQ(VEXOLDAPHostGetSupportedSchema(&noUri), -1);
    EXPECT_TRUE(vexotest::Syslog::Contains("Invaild Argument (NULL != pHost->szUri)=[0]\n"));
    VEXOLDAPHostFree(&noUri);
}

}  // namespace
