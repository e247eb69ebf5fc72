// LDIF writer: lines, counters, safe strings, file names and modes.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "kelbc_base64.h"
#include "kelbc_error.h"
#include "support/syslog_capture.h"
#include "vexoldap.h"

namespace {

// Drives the LDIF writer against real files in /tmp and compares the exact bytes and the counters.
// Most format tests go through Written, which opens a generated file, runs a lambda on it, closes
// it, reads it back and deletes it. The tests for names, modes, links, the debug switch and
// refused calls handle the record themselves, because they look at its state between those steps.
// Reading yields an empty string for a missing file too, so an empty result alone does not show
// that the file exists.
std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// cb goes in as the buffer's capacity and comes back as the decoded length, which is used to build
// the string, so a zero byte in the value is kept. Decoded data is shorter than its base64 text,
// so the buffer is large enough, and the extra byte keeps it from being empty. A failed decode
// returns a marker that matches none of the tested values.
std::string Decode64(const std::string &text) {
    std::vector<unsigned char> buf(text.size() + 1, 0);
    size_t cb = buf.size();
    if (!KELBCBase64Decode(text.c_str(), text.size(), buf.data(), &cb)) return "<bad base64>";
    return std::string(reinterpret_cast<char *>(buf.data()), cb);
}

// Writes with `body` into a fresh file and returns what the file holds.
template <class F>
std::string Written(F body, VEXOLDAP_LDIF *pOut = nullptr) {
    VEXOLDAP_LDIF ldif;
    // A non-fatal check, since the fatal gtest macros can only be used in functions that return
    // void.
    EXPECT_EQ(VEXOLDAPLdifInit(&ldif, nullptr), 0);
    body(&ldif);
    // Closing comes before reading, so that output still held in a buffer has reached the file.
    EXPECT_EQ(VEXOLDAPLdifClose(&ldif), 0);
    std::string text = ReadFile(ldif.szFileName);
    // Copied before the unlink, which empties the file name. The copy serves for its counters; the
    // file it names is gone by the time the caller sees it.
    if (pOut) *pOut = ldif;
    VEXOLDAPLdifUnlink(&ldif);
    return text;
}

// Turns a variadic call into a va_list one, for the writers that share this signature. The list is
// started after fmt, the last named parameter, and is used for one call only.
int CallV(int (*fn)(VEXOLDAP_LDIF *, const char *, const char *, va_list), VEXOLDAP_LDIF *p, const char *attr,
          const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int rc = fn(p, attr, fmt, ap);
    va_end(ap);
    return rc;
}

// Separate from CallV because this writer takes an extra type argument and does not fit the
// function pointer there.
int CallVBin(VEXOLDAP_LDIF *p, const char *attr, const char *type, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int rc = VEXOLDAPLdifVAttrBin(p, attr, type, fmt, ap);
    va_end(ap);
    return rc;
}

// Each replace counts two attribute lines, the "replace:" line and the value, and the delete
// without a value counts one: 2 + 2 + 1 = 5 in total. The count per entry starts again at the
// second DN and ends at 1. A "-" stands between two changes of one record but not after the last,
// and the blank line comes only before a later record.
TEST(LdifWriter, ModifyRecordsWithSeparatorsAndCounters) {
    VEXOLDAP_LDIF after;
    std::string text = Written(
        [](VEXOLDAP_LDIF *p) {
            EXPECT_EQ(VEXOLDAPLdifTargetDN(p, "uid=x,dc=example,dc=com"), 0);
            EXPECT_EQ(VEXOLDAPLdifChangeType(p, "modify"), 0);
            EXPECT_EQ(VEXOLDAPLdifAttrReplace(p, "mail", "%s", "a"), 0);
            EXPECT_EQ(VEXOLDAPLdifAttrReplace(p, "sn", "%c", 'b'), 0);
            EXPECT_EQ(VEXOLDAPLdifTargetDN(p, "uid=y,dc=example,dc=com"), 0);
            EXPECT_EQ(VEXOLDAPLdifChangeType(p, "modify"), 0);
            // A null format is allowed for delete and removes the whole attribute: only the
            // "delete:" line is written.
            EXPECT_EQ(VEXOLDAPLdifAttrDelete(p, "description", nullptr), 0);
        },
        &after);
    EXPECT_EQ(text,
              "dn: uid=x,dc=example,dc=com\nchangetype: modify\nreplace: mail\nmail: a\n-\nreplace: sn\nsn: b\n"
              "\ndn: uid=y,dc=example,dc=com\nchangetype: modify\ndelete: description\n");
    EXPECT_EQ(after.nAttrTotal, 5);
    EXPECT_EQ(after.nAttrInEntry, 1);
    EXPECT_EQ(after.nEntry, 2);
}

TEST(LdifWriter, EveryWriterItsLine) {
    // Each row gives the exact text and the number of attribute lines. The type of a typed value
    // is compared with case, so "FILE" is not "file" and the value is written as a plain one, as
    // it is for a null type.
    struct Case {
        const char *name;
        void (*write)(VEXOLDAP_LDIF *);
        const char *text;
        int nAttr;
    } cases[] = {
        {"plain", [](VEXOLDAP_LDIF *p) { VEXOLDAPLdifAttr(p, "cn", "%s %d", "n", 4); }, "cn: n 4\n", 1},
        {"plain va_list", [](VEXOLDAP_LDIF *p) { CallV(VEXOLDAPLdifVAttr, p, "cn", "%s-%u", "v", 7u); }, "cn: v-7\n",
         1},
        {"empty value", [](VEXOLDAP_LDIF *p) { VEXOLDAPLdifAttr(p, "description", "%s", ""); }, "description: \n", 1},
        {"base64", [](VEXOLDAP_LDIF *p) { VEXOLDAPLdifAttr64(p, "userPassword", "%s", "pw"); }, "userPassword:: cHc=\n",
         1},
        {"base64 va_list", [](VEXOLDAP_LDIF *p) { CallV(VEXOLDAPLdifVAttr64, p, "cn", "%s", "abc"); }, "cn:: YWJj\n",
         1},
        {"file URL",
         [](VEXOLDAP_LDIF *p) { VEXOLDAPLdifAttrBin(p, "jpegPhoto", "file", "%s", "file:///tmp/photo.jpg"); },
         "jpegPhoto:< file:///tmp/photo.jpg\n", 1},
        {"encoded text", [](VEXOLDAP_LDIF *p) { VEXOLDAPLdifAttrBin(p, "jpegPhoto", "base64", "%s", "/9j/4A=="); },
         "jpegPhoto:: /9j/4A==\n", 1},
        {"other type", [](VEXOLDAP_LDIF *p) { VEXOLDAPLdifAttrBin(p, "cn", "FILE", "%s", "x"); }, "cn: x\n", 1},
        {"NULL type", [](VEXOLDAP_LDIF *p) { VEXOLDAPLdifAttrBin(p, "cn", nullptr, "%s", "x"); }, "cn: x\n", 1},
        {"typed va_list", [](VEXOLDAP_LDIF *p) { CallVBin(p, "jpegPhoto", "file", "file://%s", "/a"); },
         "jpegPhoto:< file:///a\n", 1},
        {"typed replace", [](VEXOLDAP_LDIF *p) { VEXOLDAPLdifAttrBinReplace(p, "jpegPhoto", "base64", "%s", "AAAA"); },
         "replace: jpegPhoto\njpegPhoto:: AAAA\n", 2},
        {"delete one value", [](VEXOLDAP_LDIF *p) { VEXOLDAPLdifAttrDelete(p, "memberUid", "%s", "bob"); },
         "delete: memberUid\nmemberUid: bob\n", 2},
        {"separator only after attributes",
         [](VEXOLDAP_LDIF *p) {
             // Nothing has been written yet, so this call adds no line; the second one, after an
             // attribute, writes the "-".
             VEXOLDAPLdifSepAttr(p);
             VEXOLDAPLdifAttr(p, "a", "1");
             VEXOLDAPLdifSepAttr(p);
         },
         "a: 1\n-\n", 1},
        {"raw line, not counted",
         [](VEXOLDAP_LDIF *p) {
             // Neither a raw line nor the change type counts as an attribute, so this row expects
             // 0.
             VEXOLDAPLdifLine(p, "%s: %d", "version", 1);
             VEXOLDAPLdifChangeType(p, "add");
         },
         "version: 1\nchangetype: add\n", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VEXOLDAP_LDIF after;
        EXPECT_EQ(Written(c.write, &after), c.text);
        EXPECT_EQ(after.nAttrTotal, c.nAttr);
        // No row starts an entry, so the count per entry is never reset and equals the total.
        EXPECT_EQ(after.nAttrInEntry, c.nAttr);
    }
}

TEST(LdifWriter, ValuesThatAreNotSafeStringsGoInBase64) {
    // Covers both line ends, the three characters that are special at the start, a trailing space,
    // and bytes above 127. The last literal is in two pieces because a hex escape takes in every
    // hex digit that follows: joined, "\x7f" would swallow the "de" of "del".
    const std::string values[] = {
        "a\nb: injected",
        "x\rdescription: y",
        " leading space",
        ":colon",
        "<angle",
        "trailing ",
        "caf\xc3\xa9",
        "\x7f"
        "del ok",
    };
    for (const std::string &v : values) {
        SCOPED_TRACE(v);
        std::string text =
            Written([&](VEXOLDAP_LDIF *p) { VEXOLDAPLdifAttrReplace(p, "description", "%s", v.c_str()); });
        // The plain form is what the DEL value must produce; the others must take the "::" form.
        const std::string safe = "replace: description\ndescription: " + v + "\n";
        if (v ==
            "\x7f"
            "del ok") {
            EXPECT_EQ(text, safe);  // DEL is below 128: safe
            continue;
        }
        const std::string prefix = "replace: description\ndescription:: ";
        // Fatal, since cutting the prefix off a shorter text would throw.
        ASSERT_EQ(text.compare(0, prefix.size(), prefix), 0) << text;
        std::string b64 = text.substr(prefix.size());
        ASSERT_EQ(b64.back(), '\n');
        // The line end belongs to the LDIF line, not to the encoded value, so it is removed before
        // decoding.
        b64.pop_back();
        EXPECT_EQ(b64.find('\n'), std::string::npos);  // one line for the value
        EXPECT_EQ(Decode64(b64), v);
    }
    // Inside a value a colon, '<' or a space is safe.
    EXPECT_EQ(Written([](VEXOLDAP_LDIF *p) { VEXOLDAPLdifAttr(p, "cn", "%s", "a: <b c"); }), "cn: a: <b c\n");
    // DNs follow the same rule.
    EXPECT_EQ(Written([](VEXOLDAP_LDIF *p) { VEXOLDAPLdifTargetDN(p, "cn=a\nb,dc=x"); }),
              "dn:: " + std::string("Y249YQpiLGRjPXg=") + "\n");
    // The leading space alone makes the DN unsafe; the encoded text is the whole DN with the space
    // included.
    EXPECT_EQ(Written([](VEXOLDAP_LDIF *p) { VEXOLDAPLdifTargetDN(p, " cn=a"); }), "dn:: IGNuPWE=\n");
}

TEST(LdifWriter, GeneratedNamesAreExclusiveAndPrivate) {
    VEXOLDAP_LDIF a, b;
    ASSERT_EQ(VEXOLDAPLdifInit(&a, nullptr), 0);
    ASSERT_EQ(VEXOLDAPLdifInit(&b, nullptr), 0);
    int pa = -1, na = -1, pb = -1, nb = -1;
    // Both numbers must be read for the checks below to mean anything: the first is the process
    // id, the second a running number.
    ASSERT_EQ(std::sscanf(a.szFileName, "/tmp/%d_%d.ldif", &pa, &na), 2);
    ASSERT_EQ(std::sscanf(b.szFileName, "/tmp/%d_%d.ldif", &pb, &nb), 2);
    EXPECT_EQ(pa, getpid());
    EXPECT_EQ(pb, getpid());
    // Consecutive calls in one process take consecutive numbers, which lets the test predict the
    // next name below.
    EXPECT_EQ(nb, na + 1);
    struct stat st {};
    ASSERT_EQ(stat(a.szFileName, &st), 0);
    // The mask removes the file type bits and keeps the permission bits, leaving read and write
    // for the owner only.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A name that already exists is never opened: the next one is taken.
    std::string next = "/tmp/" + std::to_string(getpid()) + "_" + std::to_string(nb + 1) + ".ldif";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the writer meets it.
    std::ofstream(next) << "someone else's\n";
    VEXOLDAP_LDIF c;
    ASSERT_EQ(VEXOLDAPLdifInit(&c, nullptr), 0);
    EXPECT_NE(next, c.szFileName);
    EXPECT_EQ(ReadFile(next), "someone else's\n");
    for (VEXOLDAP_LDIF *p : {&a, &b, &c}) {
        VEXOLDAPLdifClose(p);
        // The name is saved first because the unlink clears it in the record, and the check that
        // the file is gone still needs it.
        std::string name = p->szFileName;
        EXPECT_EQ(VEXOLDAPLdifUnlink(p), 0);
        EXPECT_STREQ(p->szFileName, "");
        EXPECT_NE(access(name.c_str(), F_OK), 0);
    }
    // This file was planted by the test and belongs to no record, so no unlink above removes it.
    std::remove(next.c_str());

    // A given name is created owner-only or truncated; a link is not followed.
    const char *given = "/tmp/given.ldif";
    std::ofstream(given) << "old content\n";
    VEXOLDAP_LDIF g;
    ASSERT_EQ(VEXOLDAPLdifInit(&g, given), 0);
    VEXOLDAPLdifClose(&g);
    EXPECT_EQ(ReadFile(given), "");
    std::remove(given);
    // The link's target does not exist. An open that followed the link would create it, which is
    // what the access check after the failed call looks for.
    ASSERT_EQ(symlink("/tmp/target.ldif", given), 0);
    EXPECT_EQ(VEXOLDAPLdifInit(&g, given), -1);
    EXPECT_EQ(KELBCErrGet(), KELBC_ERR_OPEN);
    EXPECT_NE(access("/tmp/target.ldif", F_OK), 0);
    std::remove(given);
    // A missing directory gives the same error code as the refused link.
    EXPECT_EQ(VEXOLDAPLdifInit(&g, "/nonexistent-dir/x.ldif"), -1);
    EXPECT_EQ(KELBCErrGet(), KELBC_ERR_OPEN);
}

TEST(LdifWriter, EmptinessAndDebugKeepsTheFile) {
    VEXOLDAP_LDIF ldif;
    ASSERT_EQ(VEXOLDAPLdifInit(&ldif, nullptr), 0);
    VEXOLDAPLdifTargetDN(&ldif, "cn=x");
    VEXOLDAPLdifChangeType(&ldif, "modify");
    // Emptiness goes by attribute lines, not by file size: the DN and change type are already
    // written and the record still counts as empty.
    EXPECT_EQ(VEXOLDAPLdifIsEmpty(&ldif), 1);
    VEXOLDAPLdifAttrDelete(&ldif, "mail", nullptr);
    EXPECT_EQ(VEXOLDAPLdifIsEmpty(&ldif), 0);
    EXPECT_EQ(VEXOLDAPLdifClose(&ldif), 0);
    EXPECT_EQ(VEXOLDAPLdifClose(&ldif), 0);  // already closed
    VEXOLDAPLdifUnlink(&ldif);

    // Debug is looked up once per thread: a new thread sees the switch file.
    std::ofstream("/tmp/vexoldap_debug") << "";
    std::string kept;
    // This thread has already opened a record and so has done its lookup; only a new thread can
    // notice the file. The join comes before kept is read, because the thread writes it by
    // reference.
    std::thread([&] {
        VEXOLDAP_LDIF d;
        // A failure here leaves only the lambda, so the cleanup after the join still runs.
        ASSERT_EQ(VEXOLDAPLdifInit(&d, nullptr), 0);
        VEXOLDAPLdifAttr(&d, "cn", "x");
        VEXOLDAPLdifClose(&d);
        // The unlink clears the name even when debug keeps the file, so it has to be saved to find
        // the file later.
        kept = d.szFileName;
        EXPECT_EQ(VEXOLDAPLdifUnlink(&d), 0);
        EXPECT_STREQ(d.szFileName, "");
        vexotest::Syslog::Clear();
        // With the name cleared the record is refused as an argument, and the refusal is reported
        // as 1, the same value as for an empty record.
        EXPECT_EQ(VEXOLDAPLdifIsEmpty(&d), 1);
        EXPECT_TRUE(vexotest::Syslog::Contains("Invaild Argument (0 != strlen(pLDIF->szFileName))=[0]"))
            << vexotest::Syslog::Dump();
    }).join();
    // Removed at once, so that threads started by later tests do not see debug switched on.
    std::remove("/tmp/vexoldap_debug");
    EXPECT_EQ(ReadFile(kept), "cn: x\n");
    std::remove(kept.c_str());
}

TEST(LdifWriter, ArgumentChecks) {
    VEXOLDAP_LDIF open;
    ASSERT_EQ(VEXOLDAPLdifInit(&open, nullptr), 0);
    // A copy of the open record with only the file pointer removed. It shares the file name with
    // the original, so only the original is closed and unlinked.
    VEXOLDAP_LDIF closed = open;
    closed.pFile = nullptr;
    const char *kNoFormat = nullptr;
    struct Case {
        const char *name;
        // Takes the open record, the closed one and a null format. The lambdas capture nothing, as
        // conversion to a plain function pointer requires, so all three have to come in as
        // parameters.
        int (*call)(VEXOLDAP_LDIF *, VEXOLDAP_LDIF *, const char *);
        const char *condition;
        // -1 for the writers, but 1 for the emptiness query, which treats a bad record as empty.
        int ret;
    } cases[] = {
        {"init NULL", [](VEXOLDAP_LDIF *, VEXOLDAP_LDIF *, const char *) { return VEXOLDAPLdifInit(nullptr, nullptr); },
         "((void *)0) != pLDIF", -1},
        {"dn on closed file",
         [](VEXOLDAP_LDIF *, VEXOLDAP_LDIF *c, const char *) { return VEXOLDAPLdifTargetDN(c, "x"); },
         "((void *)0) != pLDIF->pFile", -1},
        {"dn NULL", [](VEXOLDAP_LDIF *o, VEXOLDAP_LDIF *, const char *) { return VEXOLDAPLdifTargetDN(o, nullptr); },
         "((void *)0) != szDN", -1},
        {"change type NULL",
         [](VEXOLDAP_LDIF *o, VEXOLDAP_LDIF *, const char *) { return VEXOLDAPLdifChangeType(o, nullptr); },
         "((void *)0) != szType", -1},
        {"attr NULL", [](VEXOLDAP_LDIF *o, VEXOLDAP_LDIF *, const char *) { return VEXOLDAPLdifAttr(o, nullptr, "x"); },
         "((void *)0) != szAttr", -1},
        {"format NULL", [](VEXOLDAP_LDIF *o, VEXOLDAP_LDIF *, const char *f) { return VEXOLDAPLdifAttr(o, "cn", f); },
         "((void *)0) != szFormat", -1},
        {"attr name with a line end",
         [](VEXOLDAP_LDIF *o, VEXOLDAP_LDIF *, const char *) { return VEXOLDAPLdifAttr(o, "cn\nuid", "x"); },
         "IsAttrName(szAttr)", -1},
        {"replace without value",
         [](VEXOLDAP_LDIF *o, VEXOLDAP_LDIF *, const char *f) { return VEXOLDAPLdifAttrReplace(o, "mail", f); },
         "((void *)0) != szFormat", -1},
        {"replace name with colon",
         [](VEXOLDAP_LDIF *o, VEXOLDAP_LDIF *, const char *) { return VEXOLDAPLdifAttrReplace(o, "mail: x", "y"); },
         "IsAttrName(szAttr)", -1},
        {"URL of two lines",
         [](VEXOLDAP_LDIF *o, VEXOLDAP_LDIF *, const char *) {
             // Written as it stands, the line end would start a second line reading "uid: x". A
             // URL is refused here, whereas a plain value with a line end goes out in base64.
             return VEXOLDAPLdifAttrBin(o, "jpegPhoto", "file", "%s", "file:///a\nuid: x");
         },
         "value is one line of its type", -1},
        {"encoded text that is not base64",
         [](VEXOLDAP_LDIF *o, VEXOLDAP_LDIF *, const char *) {
             // The caller says this text is already encoded, so the writer checks it and does not
             // encode it again.
             return VEXOLDAPLdifAttrBin(o, "jpegPhoto", "base64", "%s", "AA\n-");
         },
         "value is one line of its type", -1},
        {"emptiness of NULL",
         [](VEXOLDAP_LDIF *, VEXOLDAP_LDIF *, const char *) { return VEXOLDAPLdifIsEmpty(nullptr); },
         "((void *)0) != pLDIF", 1},
        {"separator on closed file",
         [](VEXOLDAP_LDIF *, VEXOLDAP_LDIF *c, const char *) { return VEXOLDAPLdifSepAttr(c); },
         "((void *)0) != pLDIF->pFile", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vexotest::Syslog::Clear();
        // Cleared for each row, so that the error must come from the call under test.
        KELBCErrSetEx(0, "", 0);
        EXPECT_EQ(c.call(&open, &closed, kNoFormat), c.ret);
        EXPECT_EQ(KELBCErrGet(), KELBC_ERR_ARG);
        EXPECT_TRUE(vexotest::Syslog::Contains(std::string("Invaild Argument (") + c.condition + ")=[0]\n"))
            << vexotest::Syslog::Dump();
    }
    VEXOLDAPLdifClose(&open);
    // Read after the close, so text still buffered by a refused call would show up here.
    EXPECT_EQ(ReadFile(open.szFileName), "");  // no refused call wrote anything
    EXPECT_EQ(open.nAttrTotal, 0);
    VEXOLDAPLdifUnlink(&open);
}

}  // namespace
