// KELBCBase64Decode: strict base64 only. A text with a character outside the
// alphabet, misplaced padding or a length that is no multiple of four is
// refused (core 0x0500), never decoded into other bytes; white space of
// folded text is dropped first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelbc_base64.h"
#include "kelbc_error.h"

namespace {

struct DecodeCase {
    const char *text;
    bool ok;
    std::string bytes;  // when ok
};

TEST(Base64Decode, StrictAlphabetAndPadding) {
    const DecodeCase cases[] = {
        {"QUJD", true, "ABC"},
        {"QUI=", true, "AB"},
        {"QQ==", true, "A"},
        {"", true, ""},
        {"QU JD\n", true, "ABC"},  // folded: blanks and line ends are dropped
        {"cm9vdAB4", true, std::string("root\0x", 6)},
        {"QUJD----", false, ""},  // OpenSSL reads trailing "-" as a PEM end
        {"QUJD-A==", false, ""},
        {"QU_D", false, ""},  // base64url is not base64
        {"QUJ*", false, ""},
        {"QUJD=", false, ""},  // length
        {"QQ=A", false, ""},   // padding inside
        {"Q===", false, ""},
    };
    for (const DecodeCase &c : cases) {
        SCOPED_TRACE(c.text);
        const std::string text = c.text;
        std::vector<unsigned char> buf(text.size() + 1);
        size_t cb = buf.size();
        KELBCErrSetEx(0, nullptr, 0);
        const int rc = KELBCBase64Decode(text.c_str(), text.size(), buf.data(), &cb);
        if (c.ok) {
            ASSERT_EQ(1, rc);
            EXPECT_EQ(c.bytes, std::string(reinterpret_cast<const char *>(buf.data()), cb));
        } else {
            EXPECT_EQ(0, rc);
            EXPECT_EQ(KELBC_ERR_READ, KELBCErrGet());
        }
    }
}

}  // namespace
