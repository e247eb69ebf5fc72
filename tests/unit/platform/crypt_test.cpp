// Secret encryption of the core library: round trips, the key file, refusals.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "kelbc_crypt.h"
#include "kelbc_error.h"

namespace {

// Encrypts and decrypts short secrets while changing the text or the key file in between. The
// tests share one piece of state, the file at KELBC_CRYPT_KEY_FILE: encryption creates it when it
// is absent, decryption never does, and the fixture removes it before and after each test. Encrypt
// and Decrypt turn a null result into "<failed>", so a test can compare strings and then ask
// KELBCErrGet() for the reason. ReadFile fetches the raw key bytes to compare or restore them.
std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class CryptTest : public ::testing::Test {
protected:
    // Without a key file left over, the first Encrypt of a test has to create a new key.
    void SetUp() override { std::remove(KELBC_CRYPT_KEY_FILE); }
    // Removing a symbolic link deletes the link and not its target, so this also cleans up after
    // the test that puts a link here.
    void TearDown() override { std::remove(KELBC_CRYPT_KEY_FILE); }

    static std::string Encrypt(const std::string &plain) {
        // Room for 1369 characters and the terminator, enough for the longest secret that the
        // tests encrypt with success.
        char out[1370] = {0};
        // "<" is not in the base64 alphabet, so the marker cannot be mistaken for an encrypted
        // text.
        return KELBCCryptSzEncrypt(plain.c_str(), out, sizeof out) ? out : "<failed>";
    }
    static std::string Decrypt(const std::string &text) {
        char out[1370] = {0};
        return KELBCCryptSzDecrypt(text.c_str(), out, sizeof out) ? out : "<failed>";
    }
};

TEST_F(CryptTest, RoundTripsAndUsesAFreshNonceEachTime) {
    // 998 characters are the longest secret that fits: base64 grows in steps of four, so its text
    // has at most 1368 characters, and the next step of 1372 is too long for the 1370 byte buffer.
    const std::string cases[] = {"", "a", "Passw0rd1", "p\xc3\xa4ss w\xc3\xb6rd\t!#'\"\\", std::string(998, 'x')};
    for (const std::string &plain : cases) {
        SCOPED_TRACE(plain.substr(0, 20));
        std::string a = Encrypt(plain), b = Encrypt(plain);
        ASSERT_NE(a, "<failed>");
        EXPECT_NE(a, b);  // random nonce per secret
        EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
        EXPECT_LE(a.size(), 1369u);
        // A very short secret such as "a" can turn up in the base64 text by chance, and an empty
        // one is found in any string, so only longer ones are searched for.
        if (plain.size() >= 8) {
            EXPECT_EQ(a.find(plain), std::string::npos);
        }
        EXPECT_EQ(Decrypt(a), plain);
        EXPECT_EQ(Decrypt(b), plain);
        EXPECT_EQ(Decrypt(a + "\n"), plain);  // the line end of a file line is not part of it
    }
}

TEST_F(CryptTest, FirstUseCreatesAPrivateRandomKeyThatLaterCallsKeep) {
    ASSERT_NE(Encrypt("one"), "<failed>");
    struct stat st {};
    // lstat does not follow links, so a link to a regular file would fail the check that comes
    // next.
    ASSERT_EQ(lstat(KELBC_CRYPT_KEY_FILE, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, KELBC_CRYPT_KEY_SIZE);
    ASSERT_EQ(lstat(KELBC_CRYPT_KEY_DIR, &st), 0);
    // Group and others get no access to the directory; the owner's bits are left open.
    EXPECT_EQ(st.st_mode & 077, 0u);
    std::string key = ReadFile(KELBC_CRYPT_KEY_FILE);
    EXPECT_NE(key, std::string(KELBC_CRYPT_KEY_SIZE, '\0'));
    ASSERT_NE(Encrypt("two"), "<failed>");
    // The second call must reuse the key, or texts encrypted earlier could no longer be read.
    EXPECT_EQ(ReadFile(KELBC_CRYPT_KEY_FILE), key);

    // Another appliance (another key) cannot read the text.
    std::string text = Encrypt("secret");
    // Removing the file and encrypting again makes a different key, as on another machine.
    std::remove(KELBC_CRYPT_KEY_FILE);
    ASSERT_NE(Encrypt("new key"), "<failed>");
    EXPECT_EQ(Decrypt(text), "<failed>");
    // A wrong key is reported like an altered text, not as a problem with the key file.
    EXPECT_EQ(KELBCErrGet(), KELBC_ERR_ARG);
}

TEST_F(CryptTest, RefusesWhatIsNotAValidSecret) {
    std::string text = Encrypt("secret");
    ASSERT_NE(text, "<failed>");
    std::string flipped = text;
    // The replacement is still a base64 letter, so the text decodes and has to be caught as
    // altered, not as bad base64.
    flipped[20] = flipped[20] == 'A' ? 'B' : 'A';
    // The two-line row repeats a valid secret: one line end after the text is accepted, but
    // nothing may follow it.
    struct Case {
        const char *name;
        std::string text;
    } cases[] = {
        {"altered", flipped},
        {"cut short", text.substr(0, 16)},
        {"not base64", "not*base64!"},
        {"two lines", text + "\n" + text},
        {"empty", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The filler must be gone after a refusal: the buffer then holds an empty string, never
        // part of a secret or old content.
        char out[64] = "untouched";
        EXPECT_EQ(KELBCCryptSzDecrypt(c.text.c_str(), out, sizeof out), nullptr);
        EXPECT_EQ(KELBCErrGet(), KELBC_ERR_ARG);
        EXPECT_STREQ(out, "");
    }
}

TEST_F(CryptTest, BufferLimits) {
    char small[8];
    EXPECT_EQ(KELBCCryptSzEncrypt("secret", small, sizeof small), nullptr);
    EXPECT_EQ(KELBCErrGet(), KELBC_ERR_ARG);
    char out[1370];
    EXPECT_EQ(KELBCCryptSzEncrypt(std::string(999, 'x').c_str(), out, sizeof out), nullptr);  // 1372 characters

    std::string text = Encrypt("123456");
    // Six characters and the terminator need seven bytes. With six the call fails, since a
    // shortened secret would look like a valid one.
    char seven[7], six[6];
    EXPECT_STREQ(KELBCCryptSzDecrypt(text.c_str(), seven, sizeof seven), "123456");
    EXPECT_EQ(KELBCCryptSzDecrypt(text.c_str(), six, sizeof six), nullptr);
    EXPECT_EQ(KELBCCryptSzEncrypt(nullptr, out, sizeof out), nullptr);
    EXPECT_EQ(KELBCCryptSzDecrypt(text.c_str(), nullptr, 10), nullptr);
    EXPECT_EQ(KELBCErrGet(), KELBC_ERR_ARG);
}

TEST_F(CryptTest, KeyFileMustBePrivateAndIsNeverMadeByDecryption) {
    std::string text = Encrypt("secret");
    // Kept so that the same key can be put back after the file was removed.
    std::string key = ReadFile(KELBC_CRYPT_KEY_FILE);

    std::remove(KELBC_CRYPT_KEY_FILE);
    EXPECT_EQ(Decrypt(text), "<failed>");
    EXPECT_EQ(KELBCErrGet(), KELBC_ERR_OPEN);
    // A new key made here could not read the old text anyway and would hide that the right one is
    // missing.
    EXPECT_NE(access(KELBC_CRYPT_KEY_FILE, F_OK), 0);

    { std::ofstream(KELBC_CRYPT_KEY_FILE, std::ios::binary) << key; }
    // Set with chmod so that the mode does not depend on the umask. The bytes are the right key,
    // so the refusal can come only from the mode.
    ASSERT_EQ(chmod(KELBC_CRYPT_KEY_FILE, 0644), 0);
    EXPECT_EQ(Decrypt(text), "<failed>");
    EXPECT_EQ(KELBCErrGet(), KELBC_ERR_READ);
    char out[1370];
    EXPECT_EQ(KELBCCryptSzEncrypt("x", out, sizeof out), nullptr);  // not silently replaced either
    ASSERT_EQ(chmod(KELBC_CRYPT_KEY_FILE, 0600), 0);
    // The same file works again once its mode is 0600, which confirms that the content was never
    // the problem.
    EXPECT_EQ(Decrypt(text), "secret");

    // A link in place of the key is not followed.
    const std::string elsewhere = std::string(KELBC_CRYPT_KEY_DIR) + "/elsewhere.key";
    // The key is moved, not changed, so the link points to a good key with the right mode and is
    // refused for being a link.
    ASSERT_EQ(std::rename(KELBC_CRYPT_KEY_FILE, elsewhere.c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), KELBC_CRYPT_KEY_FILE), 0);
    EXPECT_EQ(Decrypt(text), "<failed>");
    EXPECT_EQ(KELBCErrGet(), KELBC_ERR_OPEN);
    // TearDown removes just the link, so its target has to be deleted here.
    std::remove(elsewhere.c_str());
}

}  // namespace
