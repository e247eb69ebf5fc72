// LDIF writer round trip: arbitrary values written with the VEXOLDAPLdif...
// writers into a change file, the file read back with the search's LDIF
// parser (engine/ldif_parse.h, called directly): the same values come back,
// in the same order, however the writer chose to write them (plain or
// base64).
//
// Input: records separated by 0xFF bytes. The first byte of a record picks
// the writer and the attribute, the rest is the value (NUL bytes end it, as
// for every C string). A record whose writer is "target DN" starts a new
// entry with its value as the DN.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/ldif_parse.h"
#include "vexoldap.h"

extern "C" void syslog(int, const char *, ...) {}
extern "C" void __syslog_chk(int, int, const char *, ...) {}

namespace {

void Check(bool cond, const char *what) {
    if (!cond) {
        std::fprintf(stderr, "ldif_roundtrip_fuzz: %s\n", what);
        std::abort();
    }
}

struct Pair {
    std::string attr, value;
};
using Entry = std::vector<Pair>;

// Attribute descriptions the writers accept; "jpegPhoto" stays out, its
// values are delivered in their base64 form by design.
const char *const kAttrs[] = {"cn",          "description", "mail",    "sn",
                              "x-vexo-note", "cn;lang-de",  "2.5.4.3", "userPassword"};

std::vector<std::string> Records(const uint8_t *data, size_t size) {
    std::vector<std::string> out;
    std::string cur;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0xFF) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(static_cast<char>(data[i]));
        }
    }
    out.push_back(cur);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<std::string> records = Records(data, size);

    VEXOLDAP_LDIF ldif;
    Check(VEXOLDAPLdifInit(&ldif, nullptr) == 0, "open a generated file");
    const std::string file = ldif.szFileName;

    std::vector<Entry> want;
    for (const std::string &rec : records) {
        if (rec.empty()) continue;
        const uint8_t pick = static_cast<uint8_t>(rec[0]);
        std::string value = rec.substr(1);
        value = value.substr(0, value.find('\0'));
        const char *attr = kAttrs[(pick >> 3) % (sizeof kAttrs / sizeof kAttrs[0])];
        const int writer = pick & 0x07;
        if (writer == 0 || want.empty()) {
            Check(VEXOLDAPLdifTargetDN(&ldif, value.c_str()) == 0, "target DN written");
            want.push_back({{"dn", value}});
            if (writer == 0) continue;
        }
        Entry &e = want.back();
        switch (writer) {
        case 1:
            Check(VEXOLDAPLdifAttr(&ldif, attr, "%s", value.c_str()) == 0, "plain writer");
            e.push_back({attr, value});
            break;
        case 2: {
            // The whole value, however long: nothing is cut.
            Check(VEXOLDAPLdifAttr64(&ldif, attr, "%s", value.c_str()) == 0, "base64 writer");
            e.push_back({attr, value});
            break;
        }
        case 3:
            Check(VEXOLDAPLdifAttrReplace(&ldif, attr, "%s", value.c_str()) == 0, "replace writer");
            e.push_back({"replace", attr});  // the "-" separator has no colon: not a pair
            e.push_back({attr, value});
            break;
        case 4:
            Check(VEXOLDAPLdifAttrDelete(&ldif, attr, "%s", value.c_str()) == 0, "delete writer");
            e.push_back({"delete", attr});
            e.push_back({attr, value});
            break;
        case 5:
            Check(VEXOLDAPLdifChangeType(&ldif, "modify") == 0, "change type");
            e.push_back({"changetype", "modify"});
            break;
        case 6:
            // The typed writer with an unknown type writes the plain form.
            Check(VEXOLDAPLdifAttrBin(&ldif, attr, "text", "%s", value.c_str()) == 0, "typed writer");
            e.push_back({attr, value});
            break;
        default:
            Check(VEXOLDAPLdifAttrDelete(&ldif, attr, nullptr) == 0, "delete without value");
            e.push_back({"delete", attr});
            break;
        }
    }
    Check(VEXOLDAPLdifClose(&ldif) == 0, "close");

    // Read back with the search parser.
    VEXOLDAP_SEARCH_REQUEST req{};
    VEXOLDAP_RESULT result;
    Check(VEXOLDAPResultInit(&result) == 0, "result init");
    std::string written;
    {
        FILE *f = std::fopen(file.c_str(), "re");
        Check(f != nullptr, "reopen");
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) written.append(buf, n);
        std::fclose(f);
    }
    // As ldapsearch prints it: the last entry ends with an empty line too
    // (the parser takes an entry the output ends inside for a cut one).
    if (!written.empty()) written += "\n";
    // The file's bytes, all read, cut into lines and parsed as a search's
    // reader does it: 1 with an entry in result, 0 at the end, -1 failure.
    std::vector<char> bytes(written.begin(), written.end());
    bytes.push_back('\0');  // room for the terminator of a last line
    size_t pos = 0, scanned = 0;
    vexo::LdifParser parser;
    auto next = [&]() -> int {
        VEXOLDAPResultRemoveAll(&result);
        parser.Reset();
        for (;;) {
            char *line = nullptr;
            size_t n = 0;
            if (vexo::LdifCutLine(bytes.data(), &pos, written.size(), &scanned, true, &line, &n) !=
                vexo::LdifCut::kLine)
                return vexo::LdifParser::InEntry(result) ? -1 : 0;
            switch (parser.Line(line, n, req.nOffset, req.nLimit, false, &result)) {
            case vexo::LdifStep::kEntry:
                return 1;
            case vexo::LdifStep::kMore:
            case vexo::LdifStep::kPassed:
                continue;
            default:
                return -1;
            }
        }
    };
    for (size_t i = 0; i < want.size(); ++i) {
        Check(next() == 1, "entry read back");
        Check(result.plistAttr->nItem == static_cast<int>(want[i].size()), "number of pairs read back");
        for (size_t k = 0; k < want[i].size(); ++k) {
            if (want[i][k].attr != result.plistAttr->rgszItem[k] ||
                want[i][k].value != result.plistValue->rgszItem[k]) {
                std::fprintf(stderr, "wrote [%s]: [%s]\nread  [%s]: [%s]\n", want[i][k].attr.c_str(),
                             want[i][k].value.c_str(), result.plistAttr->rgszItem[k], result.plistValue->rgszItem[k]);
                Check(false, "value read back as written");
            }
        }
    }
    // Nothing more: the output ends after the last entry.
    Check(next() == 0, "no further entry");
    VEXOLDAPResultFree(&result);

    Check(VEXOLDAPLdifUnlink(&ldif) == 0 && ldif.szFileName[0] == '\0', "unlink");
    Check(access(file.c_str(), F_OK) != 0, "file removed");
    return 0;
}
