// Section and pair primitives of the core library: read a section, rewrite
// its pair lines, append sections, whole-file pairs, key writes, value checks,
// tokens and locks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "kelbc_error.h"
#include "kelbc_file.h"
#include "kelbc_hash.h"
#include "kelbc_strtok.h"
#include "support/files.h"

namespace {

// Exercises the section, key-pair, tokenizer and lock functions. The FileSection tests write a
// small configuration, call a function and compare the whole file, or the hash it filled, so an
// unwanted change to a neighbouring line shows up. Functions that fill a hash take the address of
// its pointer; the tests therefore release the pointer from its owner, pass it, and hand it back
// with reset before looking at values. The lock test needs a second process and forks one, reading
// the outcome from its exit status.
struct HashDeleter {
    void operator()(KELBSzHash *p) const { KELBCSzHashFree(p); }
};
using Hash = std::unique_ptr<KELBSzHash, HashDeleter>;

// The setter receives the address of h and may change it, so ownership is taken only after the
// last pair is in.
Hash MakeHash(std::initializer_list<std::pair<const char *, const char *>> pairs) {
    KELBSzHash *h = KELBCSzHashAlloc(16);
    for (const auto &p : pairs) KELBCSzHashSetValue(&h, p.first, p.second);
    return Hash(h);
}

// The marker keeps a missing key apart from a key whose value is empty.
std::string Value(const KELBSzHash *h, const char *key) {
    const char *v = KELBCSzHashGetValue(h, key);
    return v ? v : "<absent>";
}

class FileSection : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = vexotest::MakeTempDir("file_section");
        path_ = dir_ + "/conf";
    }
    void TearDown() override { vexotest::RemoveTree(dir_); }
    void Write(const std::string &content) { vexotest::WriteFile(path_, content, 0644); }
    std::string Read() { return vexotest::ReadFile(path_); }
    std::string dir_, path_;
};

// The domain section holds a commented pair, a duplicate key, comments without an equals sign and
// a blank line before the next header; the read and rewrite tests below rely on all of these.
const char kSssd[] =
    "# SSSD configuration\n"
    "[sssd]\n"
    "services = nss, pam\n"
    "domains = example.com\n"
    "\n"
    "[domain/example.com]\n"
    "; a comment line\n"
    "id_provider = ldap\n"
    "#ldap_tls_cert = /old\n"
    "ldap_uri = ldap://old\n"
    "ldap_uri = ldap://second\n"
    "\n"
    "# trailing comment\n"
    "[nss]\n"
    "filter_users = root\n";

TEST_F(FileSection, GetSectionReadsFirstValuesAndReportsPresence) {
    Write(kSssd);
    Hash h = MakeHash({});
    KELBSzHash *p = h.release();
    // A stale error is planted so that the zero read afterwards proves the call cleared it.
    KELBCErrSetEx(0x1234, "x", 1);
    // Three distinct keys count: id_provider, #ldap_tls_cert and ldap_uri. The commented pair
    // keeps its # in the key, the second ldap_uri is ignored, and comments without an equals sign
    // are no pairs.
    EXPECT_EQ(3, KELBCFileGetSection(path_.c_str(), "domain/example.com", &p));
    h.reset(p);
    EXPECT_EQ(0, KELBCErrGet());
    EXPECT_EQ("ldap", Value(h.get(), "id_provider"));
    EXPECT_EQ("ldap://old", Value(h.get(), "ldap_uri"));
    EXPECT_EQ("/old", Value(h.get(), "#ldap_tls_cert"));
    EXPECT_EQ("<absent>", Value(h.get(), "filter_users"));

    p = h.release();
    EXPECT_EQ(0, KELBCFileGetSection(path_.c_str(), "domain/other", &p));
    h.reset(p);
    EXPECT_EQ(KELBC_ERR_NOSECTION, KELBCErrGet());

    // An empty section and a missing one both return 0, so a caller has to look at the error code
    // to tell them apart.
    Write("[empty]\n[next]\na = 1\n");
    p = h.release();
    EXPECT_EQ(0, KELBCFileGetSection(path_.c_str(), "empty", &p));
    h.reset(p);
    EXPECT_EQ(0, KELBCErrGet());
}

TEST_F(FileSection, SetSectionRewritesOnlyPairLinesOfThatSection) {
    Write(kSssd);
    Hash h = MakeHash({{"id_provider", "ldap"}, {"ldap_uri", "ldap://new"}, {"ssl", "yes"}});
    // The old pair lines, including the commented one and both ldap_uri lines, give way to the
    // hash's pairs. Comments, blank lines and other sections stay, so "domains = example.com" is
    // not adjusted to the new section name.
    EXPECT_EQ(1, KELBCFileSetSection(path_.c_str(), "domain/example.com", "domain/corp.test", h.get(), nullptr));
    EXPECT_EQ(
        "# SSSD configuration\n"
        "[sssd]\n"
        "services = nss, pam\n"
        "domains = example.com\n"
        "\n"
        "[domain/corp.test]\n"
        "; a comment line\n"
        "id_provider = ldap\n"
        "ldap_uri = ldap://new\n"
        "ssl = yes\n"
        "\n"
        "# trailing comment\n"
        "[nss]\n"
        "filter_users = root\n",
        Read());
    // The call above renamed the section, so the old name no longer matches and the result is 0.
    EXPECT_EQ(0, KELBCFileSetSection(path_.c_str(), "domain/example.com", nullptr, h.get(), nullptr));
}

TEST_F(FileSection, SetSectionWithoutPairsAndAtEndOfFile) {
    Write("[a]\nx = 1\n[b]");
    Hash h = MakeHash({{"k", "v"}});
    // Neither the header nor the format ends in a line feed; both are completed, so the pair gets
    // a line of its own.
    EXPECT_EQ(1, KELBCFileSetSection(path_.c_str(), "b", nullptr, h.get(), "%s=%s"));
    EXPECT_EQ("[a]\nx = 1\n[b]\nk=v\n", Read());
    // A null hash removes the section's pairs and leaves its header.
    EXPECT_EQ(1, KELBCFileSetSection(path_.c_str(), "a", nullptr, nullptr, nullptr));
    EXPECT_EQ("[a]\n[b]\nk=v\n", Read());
}

TEST_F(FileSection, FormatsAndValuesAreChecked) {
    Write("[a]\n");
    Hash h = MakeHash({{"k", "v"}});
    // A format must hold exactly two %s and describe a single line; other conversions, a missing
    // or third %s, and a CR are refused.
    const char *badFormats[] = {"%s", "%s = %s = %s\n", "%d = %s\n", "%s\n%s\n", "%s = %n%s", "%s=%s\r\n"};
    for (const char *f : badFormats) {
        EXPECT_LT(KELBCFileSetSection(path_.c_str(), "a", nullptr, h.get(), f), 0) << f;
        EXPECT_EQ(KELBC_ERR_ARG, KELBCErrGet());
        EXPECT_LT(KELBCFileAddSection(path_.c_str(), "b", h.get(), f), 0) << f;
    }
    // Written out as it is, this value would add a second pair line to the section.
    Hash evil = MakeHash({{"k", "v\nid_provider = evil"}});
    EXPECT_LT(KELBCFileSetSection(path_.c_str(), "a", nullptr, evil.get(), nullptr), 0);
    Hash evilKey = MakeHash({{"k\r", "v"}});
    EXPECT_LT(KELBCFileAddSection(path_.c_str(), "b", evilKey.get(), nullptr), 0);
    EXPECT_LT(KELBCFileSetSection(path_.c_str(), "a", "x]\n[y", h.get(), nullptr), 0);
    EXPECT_EQ("[a]\n", Read());
    // A doubled percent sign is allowed and yields one literal percent sign.
    EXPECT_EQ(1, KELBCFileSetSection(path_.c_str(), "a", nullptr, h.get(), "%s: 100%% %s\n"));
    EXPECT_EQ("[a]\nk: 100% v\n", Read());
}

TEST_F(FileSection, AddSectionAppends) {
    Write("[a]\nx = 1");
    // The keys are deliberately out of alphabetical order, since pairs are written in the order
    // they were set.
    Hash h = MakeHash({{"k", "v"}, {"j", "w"}});
    EXPECT_EQ(1, KELBCFileAddSection(path_.c_str(), "new", h.get(), "%s = %s\n"));
    EXPECT_EQ("[a]\nx = 1\n[new]\nk = v\nj = w\n", Read());
}

TEST_F(FileSection, GetPairReadsEveryKeyLine) {
    Write("[domain/x]\nldap_user_name = sAMAccountName\n#note\nldap_uri=ldap://a\nldap_user_name = second\n");
    Hash h = MakeHash({});
    KELBSzHash *p = h.release();
    // Headers and the line without an equals sign are skipped, and the repeated key counts once
    // with its first value, which gives 2.
    EXPECT_EQ(2, KELBCFileGetPair(path_.c_str(), &p));
    h.reset(p);
    EXPECT_EQ("sAMAccountName", Value(h.get(), "ldap_user_name"));
    EXPECT_EQ("ldap://a", Value(h.get(), "ldap_uri"));
    p = h.release();
    EXPECT_LT(KELBCFileGetPair((dir_ + "/missing").c_str(), &p), 0);
    h.reset(p);
}

TEST_F(FileSection, SetKeysAppendsOrReplaces) {
    Write("[domain/x]\n");
    Hash h = MakeHash({{"a", "1"}, {"b", "2"}});
    EXPECT_EQ(1, KELBCFileSetKeys(path_.c_str(), h.get(), KELBC_FILE_KEYS_APPEND, "%s = %s\n"));
    EXPECT_EQ("[domain/x]\na = 1\nb = 2\n", Read());
    Hash h2 = MakeHash({{"b", "3"}, {"c", "4"}});
    // In replace mode b is changed where it stands, while c has no line yet and is appended.
    EXPECT_EQ(1, KELBCFileSetKeys(path_.c_str(), h2.get(), KELBC_FILE_KEYS_REPLACE, "%s = %s\n"));
    EXPECT_EQ("[domain/x]\na = 1\nb = 3\nc = 4\n", Read());
}

struct CheckCase {
    const char *content;
    const char *key;
    const char *value;
    int flags;
    int expected;
};

// With flag 1 the value's case matters, with 0 it does not. The first line whose key matches, in
// whatever case, decides: "Encrypt Passwords = no" wins over the later yes. An absent key gives 0,
// like a differing value.
TEST_F(FileSection, CheckKeyValueComparesWholeValues) {
    const CheckCase cases[] = {
        {"[global]\n\tpassdb backend = smbpasswd\n", "passdb backend", "smbpasswd", 1, 1},
        {"[global]\npassdb backend = multi:smbpasswd,ldapsam:ldap://x\n", "passdb backend", "smbpasswd", 1, 0},
        {"[global]\npassdb backend = SMBPASSWD\n", "passdb backend", "smbpasswd", 1, 0},
        {"[global]\nencrypt passwords = No\n", "encrypt passwords", "no", 0, 1},
        {"[global]\n# encrypt passwords = no\nencrypt passwords = yes\n", "encrypt passwords", "no", 0, 0},
        {"[global]\nEncrypt Passwords = no\nencrypt passwords = yes\n", "encrypt passwords", "no", 0, 1},
        {"[global]\n", "encrypt passwords", "no", 0, 0},
    };
    for (const auto &c : cases) {
        Write(c.content);
        EXPECT_EQ(c.expected, KELBCFileCheckKeyValue(path_.c_str(), c.key, c.value, c.flags)) << c.content;
    }
    EXPECT_LT(KELBCFileCheckKeyValue((dir_ + "/missing").c_str(), "k", "v", 0), 0);
}

TEST(StrTok, SplitsAtAnyDelimiter) {
    KELBSzList *list = KELBCSzListAlloc(4);
    EXPECT_EQ(4, KELBCStrTok("  map\tpasswd  uid sAMAccountName", " \t", &list));
    ASSERT_EQ(4, list->nItem);
    EXPECT_STREQ("map", KELBCSzListGet(list, 0));
    EXPECT_STREQ("sAMAccountName", KELBCSzListGet(list, 3));
    // The result counts the tokens of this call alone, while the list keeps growing: 4, then 0,
    // then 1 make 5 items. Runs of delimiters yield no empty tokens.
    EXPECT_EQ(0, KELBCStrTok(" \t ", " \t", &list));
    EXPECT_EQ(1, KELBCStrTok("x", " \t", &list));
    EXPECT_EQ(5, list->nItem);
    EXPECT_LT(KELBCStrTok(nullptr, " ", &list), 0);
    EXPECT_EQ(KELBC_ERR_ARG, KELBCErrGet());
    KELBCSzListFree(list);
}

TEST(FileLock, ExcludesOtherProcessesAndTimesOut) {
    ASSERT_EQ(0, KELBCFileLock(0x46, 10));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int rc = KELBCFileLock(0x46, 1);
        // The exit status carries the outcome: 0 for a lock obtained, 3 for the expected "locked"
        // error, 4 for another error. _exit keeps the child from running the rest of the test
        // program.
        _exit(rc == 0 ? 0 : (KELBCErrGet() == KELBC_ERR_LOCKED ? 3 : 4));
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_EQ(3, WEXITSTATUS(status));
    EXPECT_EQ(0, KELBCFileUnlock(0x40));
    EXPECT_LT(KELBCFileUnlock(0x40), 0);
    // A new process can take the lock now, which proves that the unlock really released it.
    child = fork();
    if (child == 0) _exit(KELBCFileLock(0x46, 1) == 0 && KELBCFileUnlock(0x40) == 0 ? 0 : 1);
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
