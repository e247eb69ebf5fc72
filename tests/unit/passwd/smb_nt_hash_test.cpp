// The SDK's NT hash: MD4 of the UTF-16LE password, 32 upper-case hex digits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kelbc_error.h"
#include "vexosdk_smbhash.h"

namespace {

std::string Hash(const char *password) {
    char buf[33];
    std::memset(buf, 'z', sizeof buf);
    EXPECT_EQ(VEXOUserSmbNtEncrypt(password, buf, sizeof buf), 0) << password;
    return std::string(buf);
}

TEST(SmbNtEncrypt, KnownValues) {
    // Published NT hashes of well-known passwords.
    EXPECT_EQ(Hash(""), "31D6CFE0D16AE931B73C59D7E0C089C0");
    EXPECT_EQ(Hash("password"), "8846F7EAEE8FB117AD06BDD830B7586C");
    EXPECT_EQ(Hash("Passw0rd1"), "5858D47A41E40B40F294B3100BEA611F");
}

TEST(SmbNtEncrypt, NonAsciiPasswordsAreHashedAsUtf16) {
    // Reference values from iconv -t UTF-16LE | openssl dgst -md4.
    EXPECT_EQ(Hash("\xC3\xA9"), "E77286D072C7858E9110CC3A011D2AC8");          // U+00E9
    EXPECT_EQ(Hash("\xF0\x9F\x98\x80"), "4B58A10CC20A4E7D808D218E1F80AABC");  // U+1F600, surrogate pair
    EXPECT_EQ(Hash("P\xC3\xA4ssw\xC3\xB6rd"), "AED9375BA569C9F0216EEA5C0C7BF463");
}

TEST(SmbNtEncrypt, RefusesBadArgumentsWithoutWriting) {
    struct Case {
        const char *password;
        bool buffer;
        size_t cb;
    };
    const Case cases[] = {
        {nullptr, true, 33},        {"x", false, 33}, {"x", true, 32}, {"\xC3", true, 33},  // truncated sequence
        {"\xC0\xAF", true, 33},                                                             // overlong form
        {"\xED\xA0\x80", true, 33},                                                         // encoded surrogate
        {"\xFF", true, 33},
    };
    for (const Case &c : cases) {
        char buf[40];
        std::memset(buf, 'z', sizeof buf);
        KELBCErrSetEx(0, "", 0);
        EXPECT_EQ(VEXOUserSmbNtEncrypt(c.password, c.buffer ? buf : nullptr, c.cb), -1);
        EXPECT_EQ(KELBCErrGet(), KELBC_ERR_ARG);
        EXPECT_EQ(buf[0], 'z');
    }
}

}  // namespace
