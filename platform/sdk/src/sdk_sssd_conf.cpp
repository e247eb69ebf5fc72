// A small reader of SSSD's INI-style main configuration.
#include "sdk_sssd_conf.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "kelbc_error.h"
#include "vexosdk_config.h"

namespace vexosdk {
namespace {

// Finds settings of the joined domain in SSSD's configuration by scanning the file text line by
// line. The first name listed under "domains" in the [sssd] section selects the "domain/<name>"
// section, where the requested key is then looked up. Each call reads the file again, so nothing
// is cached between calls. An absent file counts as no domain rather than as an error.
std::string_view Trim(std::string_view s) {
    const char *blanks = " \t\r\f\v";
    size_t b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(blanks);
    return s.substr(b, e - b + 1);
}

// Reads the whole file. 1 read, 0 no such file, or minus a core error code.
int ReadFile(const char *path, std::string *pText) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return errno == ENOENT ? 0 : -KELBC_ERR_OPEN;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return -KELBC_ERR_READ;
        }
        if (n == 0) break;
        pText->append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return 1;
}

// The first value of key in section; 1 found, 0 not.
int Lookup(std::string_view text, std::string_view section, std::string_view key, std::string *pValue) {
    bool inSection = false;
    while (!text.empty()) {
        // Each pass takes one line off the front of text; a last line without a line end is
        // handled as well.
        size_t nl = text.find('\n');
        std::string_view line = Trim(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            size_t close = line.find(']');
            // A header without a closing bracket matches no section, so the keys after it are
            // skipped until a proper header follows.
            inSection = close != std::string_view::npos && Trim(line.substr(1, close - 1)) == section;
            continue;
        }
        if (!inSection) continue;
        // Only the first "=" separates key and value: "ldap_search_base = dc=example,dc=com" gives
        // the value "dc=example,dc=com".
        size_t eq = line.find('=');
        if (eq == std::string_view::npos || Trim(line.substr(0, eq)) != key) continue;
        pValue->assign(Trim(line.substr(eq + 1)));
        return 1;
    }
    return 0;
}

// The joined domain of an already read file.
std::string DomainOf(std::string_view text) {
    std::string domains;
    if (!Lookup(text, "sssd", "domains", &domains)) return {};
    // Without a comma, find returns npos and substr takes the whole text. "a.example, b.example"
    // gives "a.example".
    return std::string(Trim(std::string_view(domains).substr(0, domains.find(','))));
}

}  // namespace

int SssdJoinedDomain(std::string *pDomain) {
    std::string text;
    int rc = ReadFile(SDK_SSSD_CONF, &text);
    // ReadFile reports errors as negative codes, while this function returns them as positive
    // ones. For an absent file the text is empty, and so is the resulting domain.
    if (rc < 0) return -rc;
    *pDomain = DomainOf(text);
    return 0;
}

int SssdJoinedValue(const char *szKey, std::string *pValue) {
    std::string text;
    int rc = ReadFile(SDK_SSSD_CONF, &text);
    if (rc <= 0) return rc;
    std::string domain = DomainOf(text);
    if (domain.empty()) return 0;
    return Lookup(text, "domain/" + domain, szKey, pValue);
}

bool CopyOut(const std::string &value, char *szBuf, size_t cbBuf) {
    // The terminator needs room too: "example.com" has 11 characters and fits from a buffer size
    // of 12. When it does not fit, the buffer is left untouched.
    if (value.size() + 1 > cbBuf) return false;
    std::memcpy(szBuf, value.c_str(), value.size() + 1);
    return true;
}

}  // namespace vexosdk
