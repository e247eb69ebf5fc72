// The LDIF parser of search output: pure functions over buffers and lines.
#include "engine/ldif_parse.h"

#include <strings.h>

#include <cstring>
#include <new>

#include "engine/ldap_result.h"
#include "foundation/ldap_debug.h"
#include "foundation/vexo_log.h"
#include "kelbc_base64.h"
#include "kelbc_list.h"

#ifndef VEXO_MAX_ENTRY_BYTES
#define VEXO_MAX_ENTRY_BYTES (16 * 1024 * 1024)
#endif

namespace vexo {

const size_t kLdifMaxEntryBytes = VEXO_MAX_ENTRY_BYTES;

namespace {

constexpr size_t kDecodeStart = 1024;

enum class Finish { kDone, kSkipped, kFailed };

// Finishes the entry just read: decodes its base64 values (except
// "jpegPhoto", which stays in its base64 text) and counts it.
//
// A decoded value holding a NUL byte can never pass for the shorter text
// before it ("cm9vdAB4" is not the user "root"): the value is dropped with a
// log line, and an entry whose DN holds one is skipped whole. Skipping, not
// failing, keeps one hostile entry from ending every listing it is part of.
Finish FinishEntry(VEXOLDAP_RESULT *pResult, std::vector<bool> &base64) {
    int nValues = pResult->plistValue->nItem;
    if (static_cast<size_t>(nValues) != base64.size()) {
        VEXO_LOG_ERR("%s:%d mismatch %d and %d", nValues, static_cast<int>(base64.size()));
        return Finish::kFailed;
    }
    // The decode buffer is made for the first base64 value of the entry and
    // released with the entry.
    std::vector<unsigned char> buf;
    bool skip = false;
    for (int i = 0; i < pResult->plistValue->nItem; ++i) {
        if (!base64[static_cast<size_t>(i)] || std::strcmp(pResult->plistAttr->rgszItem[i], "jpegPhoto") == 0) continue;
        const char *value = pResult->plistValue->rgszItem[i];
        size_t len = std::strlen(value);
        try {
            if (buf.empty()) buf.resize(kDecodeStart);
            if (len + 1 > buf.size()) buf.resize(len + 1);
        } catch (const std::bad_alloc &) {
            KELBC_ERR_SET(KELBC_ERR_ALLOC);
            VEXO_LOG_ERR("%s:%d out of memory");
            return Finish::kFailed;
        }
        std::memset(buf.data(), 0, len + 1);
        size_t cb = len + 1;
        if (!KELBCBase64Decode(value, len, buf.data(), &cb)) {
            VEXO_LOG_ERR("%s:%d base64 decode failed: [%s], [0x%04X %s:%d]", value, VEXO_CORE_ERR_ARGS);
            return Finish::kFailed;
        }
        if (std::memchr(buf.data(), 0, cb)) {
            const char *attr = pResult->plistAttr->rgszItem[i];
            if (std::strcmp(attr, "dn") == 0) {
                VEXO_LOG_ERR("%s:%d entry %d skipped: its DN holds a NUL byte", pResult->nEntry);
                skip = true;
                break;
            }
            VEXO_LOG_ERR("%s:%d value of %s dropped: it holds a NUL byte", attr);
            KELBCSzListRemove(pResult->plistAttr, i);
            KELBCSzListRemove(pResult->plistValue, i);
            base64.erase(base64.begin() + i);
            --i;
            continue;
        }
        if (KELBCSzListSet(&pResult->plistValue, i, reinterpret_cast<const char *>(buf.data())) < 0)
            return Finish::kFailed;
    }
    base64.clear();
    ++pResult->nEntry;
    return skip ? Finish::kSkipped : Finish::kDone;
}

// Stores "name: value" / "name:: base64" as a pair. 0, 1 (no colon: dropped) or -1.
int StorePair(VEXOLDAP_RESULT *pResult, char *line, std::vector<bool> &base64) {
    char *colon = std::strchr(line, ':');
    if (!colon) return 1;
    *colon = '\0';
    char *value = colon + 1;
    bool isBase64 = false;
    if (*value == ':') {
        isBase64 = true;
        ++value;
    }
    while (*value == ' ' || *value == '\t' || *value == '\n' || *value == '\v' || *value == '\f' || *value == '\r')
        ++value;
    base64.push_back(isBase64);
    if (ResultSet(pResult, line, value) < 0) {
        base64.pop_back();
        return -1;
    }
    return 0;
}

}  // namespace

LdifCut LdifCutLine(char *buf, size_t *pos, size_t end, size_t *scanned, bool atEnd, char **line, size_t *len) {
    if (*pos >= end) return atEnd ? LdifCut::kEnd : LdifCut::kNeedMore;
    char *start = buf + *pos;
    char *nl = static_cast<char *>(std::memchr(start + *scanned, '\n', end - *pos - *scanned));
    if (nl) {
        *nl = '\0';
        *line = start;
        *len = static_cast<size_t>(nl - start);
        *pos = static_cast<size_t>(nl - buf) + 1;
        *scanned = 0;
        return LdifCut::kLine;
    }
    *scanned = end - *pos;
    if (atEnd) {
        buf[end] = '\0';
        *line = start;
        *len = end - *pos;
        *pos = end;
        *scanned = 0;
        return LdifCut::kLine;
    }
    return end - *pos > kLdifMaxEntryBytes ? LdifCut::kTooLarge : LdifCut::kNeedMore;
}

bool LdifInWindow(int nOffset, int nLimit, int nEntry) {
    if (nEntry < nOffset) return false;
    bool bounded = !(nOffset == 0 && nLimit == 0);
    return !(bounded && static_cast<long>(nEntry) >= static_cast<long>(nOffset) + nLimit);
}

bool LdifIsDnLine(const char *line) { return strncasecmp(line, "dn:", 3) == 0; }

bool LdifParser::InEntry(const VEXOLDAP_RESULT &out) { return out.plistAttr->nItem > 0; }

void LdifParser::Reset() {
    base64_.clear();
    comment_ = false;
    hasDn_ = false;
    reference_.clear();
    entryBytes_ = 0;
    tail_.clear();
}

int LdifParser::JoinTail(VEXOLDAP_RESULT *out) {
    if (tail_.empty()) return 0;
    const int rc = ResultConcateAttr(out, tail_.c_str());
    tail_.clear();
    return rc;
}

// A block of the output without a "dn:" line is no entry: above all a search
// continuation reference, which ldapsearch -LLL prints as a comment
// ("# refldap://...") and an empty line. It is dropped, counted nowhere, and
// shown in the debug log only.
void LdifParser::SkipBlock(VEXOLDAP_RESULT *out) {
    if (DebugEnabled()) {
        if (!reference_.empty())
            VEXO_LOG_DEBUG("%s:%d search reference skipped: %s", reference_.c_str());
        else if (out->plistAttr->nItem > 0)
            VEXO_LOG_DEBUG("%s:%d a block of %d values without a DN skipped", out->plistAttr->nItem);
    }
    ResultRemoveAll(out);
    base64_.clear();
}

LdifStep LdifParser::Line(char *line, size_t len, int nOffset, int nLimit, bool replaying, VEXOLDAP_RESULT *out) {
    entryBytes_ += len + 1;
    if (entryBytes_ > kLdifMaxEntryBytes) return LdifStep::kTooLarge;
    if (line[0] != ' ' && JoinTail(out) < 0) return LdifStep::kFailed;
    if (line[0] == '#') {
        comment_ = true;
        if (!hasDn_ && reference_.empty() && std::strncmp(line, "# ref", 5) == 0) reference_.assign(line + 2);
        return LdifStep::kMore;
    }
    // The entries a restarted run repeats are passed over, uncounted.
    const bool inside = !replaying && LdifInWindow(nOffset, nLimit, out->nEntry);
    if (len == 0) {
        // An empty line ends the entry, delivered only inside the window.
        entryBytes_ = 0;
        comment_ = false;
        if (!hasDn_) {
            SkipBlock(out);
            reference_.clear();
            return LdifStep::kMore;
        }
        hasDn_ = false;
        reference_.clear();
        if (replaying) {
            ResultRemoveAll(out);
            base64_.clear();
            return LdifStep::kReplayed;
        }
        const Finish f = FinishEntry(out, base64_);
        if (f == Finish::kFailed) return LdifStep::kFailed;
        if (inside && f == Finish::kDone) return LdifStep::kEntry;
        ResultRemoveAll(out);
        return LdifStep::kPassed;
    }
    if (line[0] != ' ' && LdifIsDnLine(line)) hasDn_ = true;
    if (!inside) return LdifStep::kMore;
    if (line[0] == ' ') {
        if (!comment_) {
            // A continuation with no value before it fails as joining it would.
            if (out->plistValue->nItem < 1) return LdifStep::kFailed;
            tail_.append(line + 1);
        }
        return LdifStep::kMore;
    }
    if (StorePair(out, line, base64_) < 0) return LdifStep::kFailed;
    comment_ = false;
    return LdifStep::kMore;
}

}  // namespace vexo
