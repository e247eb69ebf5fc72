// SDK stand-in: settings of the joined domain, login suffix, stored secret.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "kelbc_crypt.h"
#include "kelbc_error.h"
#include "vexosdk_config.h"

namespace {

// Checks how the settings of the joined domain, its login suffix and the stored LDAP secret are
// read back from files at fixed system paths. Each test starts without those files, writes the
// content it needs through WriteFile, and compares the return code, the output buffer and the
// error code. The domain comes from the domains line of [sssd], and settings are then looked up in
// that domain's section. Because the paths are shared, these tests must not run at the same time
// as others that use them.
void WriteFile(const std::string &path, const std::string &text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The first name in domains is the joined domain. Its section comes second and has blanks inside
// the brackets, so taking the first domain section or comparing headers literally would give wrong
// values.
const char kJoined[] =
    "[sssd]\n"
    "config_file_version = 2\n"
    "domains =  corp.example , other.example\n"
    "\n"
    "[domain/other.example]\n"
    "ldap_uri = ldap://other\n"
    "only_other = x\n"
    "\n"
    "# a comment\n"
    "[ domain/corp.example ]\n"
    "ldap_uri=ldaps://srv1:636\n"
    "  ldap_search_base   =   dc=corp, dc=example  \n"
    "; ldap_default_bind_dn = cn=commented\n"
    "ssl = start_tls\n"
    "empty =\n"
    "line without equals sign\n"
    "uidmap_min = 0x100\n"
    "uidmap_min = 5\n";

class SdkConfigTest : public ::testing::Test {
protected:
    // Files from an earlier test would otherwise leak into the next, as there is no TearDown to
    // remove them.
    void SetUp() override {
        std::filesystem::remove_all("/etc/sssd");
        std::remove(SDK_LDAP_SECRET_FILE);
        std::remove(KELBC_CRYPT_KEY_FILE);
    }
    // The buffer starts with a marker, so a test can tell an emptied buffer from one never
    // written. cb may be smaller than the real array, to imitate a short buffer.
    static std::pair<int, std::string> Get(const char *key, size_t cb = 1024) {
        char buf[1024] = "untouched";
        int rc = VEXOLDAPConfigGet(key, buf, cb);
        return {rc, buf};
    }
};

TEST_F(SdkConfigTest, ReadsTheJoinedDomainsSection) {
    WriteFile(SDK_SSSD_CONF, kJoined);
    // A value starts after the first equals sign and is trimmed, so the search base keeps its own
    // equals signs. A key that is present but empty gives 1, an absent one gives 0, and both leave
    // an empty string.
    struct Case {
        const char *key;
        int rc;
        const char *value;
    } cases[] = {
        {"ldap_uri", 1, "ldaps://srv1:636"},
        {"ldap_search_base", 1, "dc=corp, dc=example"},
        {"ssl", 1, "start_tls"},
        {"empty", 1, ""},
        {"uidmap_min", 1, "0x100"},       // the first occurrence counts
        {"ldap_default_bind_dn", 0, ""},  // only in a comment
        {"only_other", 0, ""},            // another domain's key
        {"LDAP_URI", 0, ""},              // keys compare with case
        {"domains", 0, ""},               // [sssd] is not the domain section
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        auto [rc, value] = Get(c.key);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(value, c.value);
    }
    char suffix[64] = "untouched";
    EXPECT_EQ(VEXOLDAPLoginSuffixGet(suffix, sizeof suffix), 0);
    EXPECT_STREQ(suffix, "corp.example");
}

TEST_F(SdkConfigTest, NothingIsSetWhenNoDomainIsJoined) {
    // In the last two texts a domain section exists, but no domains entry names it, so its
    // ldap_uri must not be returned.
    const char *files[] = {nullptr, "", "[sssd]\ndomains =\n[domain/x]\nldap_uri = a\n", "[domain/x]\nldap_uri = a\n"};
    for (const char *text : files) {
        SCOPED_TRACE(text ? text : "(no file)");
        std::filesystem::remove_all("/etc/sssd");
        if (text) WriteFile(SDK_SSSD_CONF, text);
        EXPECT_EQ(Get("ldap_uri"), std::make_pair(0, std::string()));
        char suffix[16] = "untouched";
        EXPECT_EQ(VEXOLDAPLoginSuffixGet(suffix, sizeof suffix), 0);
        EXPECT_STREQ(suffix, "");
    }
}

TEST_F(SdkConfigTest, Failures) {
    WriteFile(SDK_SSSD_CONF, kJoined);
    // A value is never cut: a buffer too small is an error.
    EXPECT_EQ(Get("ssl", 9).first, -1);
    EXPECT_EQ(KELBCErrGet(), KELBC_ERR_ARG);
    // "start_tls" has 9 characters and needs 10 bytes with its terminator, so 9 fails and 10 is
    // the smallest size that works.
    EXPECT_EQ(Get("ssl", 10), std::make_pair(1, std::string("start_tls")));
    EXPECT_EQ(Get(nullptr).first, -1);
    EXPECT_EQ(Get("ssl", 0).first, -1);
    char small[5];
    EXPECT_EQ(VEXOLDAPLoginSuffixGet(small, sizeof small), -1);
    EXPECT_EQ(KELBCErrGet(), KELBC_ERR_ARG);

    // A configuration that exists but cannot be read.
    std::filesystem::remove(SDK_SSSD_CONF);
    // A directory in the file's place makes reading fail even for root, whom file permissions
    // would not stop.
    std::filesystem::create_directories(SDK_SSSD_CONF);
    EXPECT_EQ(Get("ldap_uri").first, -1);
    EXPECT_EQ(KELBCErrGet(), KELBC_ERR_READ);
    char suffix[64];
    EXPECT_EQ(VEXOLDAPLoginSuffixGet(suffix, sizeof suffix), -1);
}

TEST_F(SdkConfigTest, SecretIsReadBackAndDecrypted) {
    char text[1370] = {0};
    ASSERT_NE(KELBCCryptSzEncrypt("Bind pw: 'x'", text, sizeof text), nullptr);
    // The stored form is the version line followed by one line of encrypted text.
    const std::string good = std::string(SDK_LDAP_SECRET_VERSION_LINE) + "\n" + text + "\n";
    WriteFile(SDK_LDAP_SECRET_FILE, good);
    char secret[64] = "untouched";
    EXPECT_EQ(VEXOLDAPSecretGet(secret, sizeof secret), 0);
    EXPECT_STREQ(secret, "Bind pw: 'x'");
    WriteFile(SDK_LDAP_SECRET_FILE, std::string(SDK_LDAP_SECRET_VERSION_LINE) + "\n" + text);  // no final line end
    EXPECT_EQ(VEXOLDAPSecretGet(secret, sizeof secret), 0);

    std::string altered = text;
    // The replacement differs from the character it replaces whatever that was, so the text is
    // certain to be altered.
    altered[10] = altered[10] == 'A' ? 'B' : 'A';
    // Two of the entries with a null content are filled in by name inside the loop, because they
    // are built from the encrypted text; "no secret stored" stays without a file.
    struct Case {
        const char *name;
        const char *content;  // nullptr: no file
        int code;
    } cases[] = {
        {"no secret stored", nullptr, KELBC_ERR_OPEN},
        {"empty file", "", KELBC_ERR_READ},
        {"version line only", "# secret_version=2\n", KELBC_ERR_READ},
        {"other version", "# secret_version=1\nabc\n", KELBC_ERR_READ},
        {"clear text is not accepted", "Passw0rd\n", KELBC_ERR_READ},
        {"extra line", nullptr, KELBC_ERR_READ},
        {"altered text", nullptr, KELBC_ERR_ARG},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(SDK_LDAP_SECRET_FILE);
        std::string name = c.name;
        if (c.content) WriteFile(SDK_LDAP_SECRET_FILE, c.content);
        if (name == "extra line") WriteFile(SDK_LDAP_SECRET_FILE, good + "more\n");
        if (name == "altered text")
            WriteFile(SDK_LDAP_SECRET_FILE, std::string(SDK_LDAP_SECRET_VERSION_LINE) + "\n" + altered + "\n");
        char out[64] = "untouched";
        EXPECT_EQ(VEXOLDAPSecretGet(out, sizeof out), -1);
        EXPECT_EQ(KELBCErrGet(), c.code);
        // A failed call must leave an empty string, not the marker or part of a secret.
        EXPECT_STREQ(out, "");
    }

    // The valid file is restored so that the buffer is the sole cause of failure: the secret needs
    // 13 bytes and gets 4.
    WriteFile(SDK_LDAP_SECRET_FILE, good);
    char tiny[4];
    EXPECT_EQ(VEXOLDAPSecretGet(tiny, sizeof tiny), -1);
    EXPECT_EQ(KELBCErrGet(), KELBC_ERR_ARG);
}

}  // namespace
