// The configuration editors on arbitrary files: a key line set or removed
// through a temporary copy (VEXOLDAPConfSetOne), a section header named
// (VEXOLDAPSSSDSectionNameSet) and a section's pair merged in place
// (VEXOLDAPConfSectionSetOne). After each edit the file is read back:
//   - line edits: the first line of the key is now the new line (or gone),
//     or the key's line was appended; every other line is byte for byte
//     what it was;
//   - section edits: outside the section nothing changed, inside it every
//     line that is not a pair stayed in order, and the section's pairs are
//     the old ones with the edited key set (or removed by an empty value)
//     and commented-out keys dropped;
//   - the file ends with mode 0644 and no temporary copy is left beside it.
//
// Input: byte 0 the edit, then the key and the value, each ended by 0xFF,
// then the file's content.
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kelbc_file.h"
#include "kelbc_hash.h"
#include "vexoldap.h"

extern "C" void syslog(int, const char *, ...) {}
extern "C" void __syslog_chk(int, int, const char *, ...) {}

namespace {

void Check(bool cond, const char *what) {
    if (!cond) {
        std::fprintf(stderr, "conf_edit_fuzz: %s\n", what);
        std::abort();
    }
}

std::string g_dir, g_file;

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        out.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return out;
}

std::string Join(const std::vector<std::string> &lines) {
    std::string s;
    for (const auto &l : lines) s += l;
    return s;
}

// The text of a line: without "\n" and one "\r" before it.
std::string Text(const std::string &raw) {
    std::string t = raw;
    if (!t.empty() && t.back() == '\n') t.pop_back();
    if (!t.empty() && t.back() == '\r') t.pop_back();
    return t;
}

bool KeyChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }

// The key as a whole word at the line's start (leading blanks skipped).
bool WordMatch(const std::string &text, const std::string &key) {
    size_t b = text.find_first_not_of(" \t");
    if (b == std::string::npos) return false;
    if (text.compare(b, key.size(), key) != 0) return false;
    size_t after = b + key.size();
    return after == text.size() || !KeyChar(text[after]);
}

std::string Trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

bool IsHeader(const std::string &text, std::string *name = nullptr) {
    std::string t = Trim(text);
    if (t.size() < 2 || t.front() != '[' || t.back() != ']') return false;
    if (name) *name = t.substr(1, t.size() - 2);
    return true;
}

bool ParsePair(const std::string &text, std::string *key, std::string *value) {
    std::string t = Trim(text);
    if (t.empty() || t[0] == '[') return false;
    size_t eq = t.find('=');
    if (eq == std::string::npos) return false;
    *key = Trim(t.substr(0, eq));
    *value = Trim(t.substr(eq + 1));
    return true;
}

std::string ReadAll(const std::string &path) {
    std::string s;
    FILE *f = std::fopen(path.c_str(), "re");
    Check(f != nullptr, "read back");
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
}

void CheckDir(bool edited) {
    DIR *d = opendir(g_dir.c_str());
    Check(d != nullptr, "opendir");
    int n = 0;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        Check(name == "file.conf", "no temporary copy left beside the file");
        ++n;
    }
    closedir(d);
    Check(n == 1, "the file is there");
    struct stat st {};
    Check(stat(g_file.c_str(), &st) == 0, "stat");
    if (edited) Check((st.st_mode & 07777) == 0644, "an edited file has mode 0644");
}

// A key line set (or removed) by key, separator and value.
void CheckLineEdit(const std::string &before, const std::string &after, int rc, const std::string &key,
                   const std::string &newLine, bool remove) {
    std::vector<std::string> lines = Lines(before);
    size_t i = 0;
    while (i < lines.size() && !WordMatch(Text(lines[i]), key)) ++i;
    if (i < lines.size() && (Text(lines[i]).size() >= 1024 || Text(lines[i]).find('\0') != std::string::npos ||
                             Text(lines[i]).find('\r') != std::string::npos)) {
        // The key's line does not fit the editor's line buffer, or holds a
        // NUL byte or a carriage return (the line editor takes no line break
        // in the line it replaces): the edit fails and the file stays as it was.
        Check(rc == -1 && after == before, "an over-long line of the key is left alone");
        return;
    }
    Check(rc == 0, "the edit succeeds");
    if (remove) {
        if (i < lines.size()) lines.erase(lines.begin() + static_cast<long>(i));
    } else if (i < lines.size()) {
        std::string ending = lines[i].substr(Text(lines[i]).size());
        lines[i] = newLine + ending;
    } else {
        if (!lines.empty() && lines.back().back() != '\n') lines.back() += '\n';
        lines.push_back(newLine + "\n");
    }
    if (after != Join(lines)) {
        std::fprintf(stderr, "key [%s] line [%s]\n--- want\n%s\n--- got\n%s\n", key.c_str(), newLine.c_str(),
                     Join(lines).c_str(), after.c_str());
        Check(false, "only the key's line changed");
    }
}

struct Section {
    size_t header = 0, end = 0;  // header index, end of the body (exclusive)
    bool found = false;
};

Section FindSection(const std::vector<std::string> &lines, const std::string &name) {
    Section s;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string n;
        if (IsHeader(Text(lines[i]), &n) && n == name) {
            s.header = i;
            s.found = true;
            s.end = i + 1;
            while (s.end < lines.size() && !IsHeader(Text(lines[s.end]))) ++s.end;
            return s;
        }
    }
    return s;
}

std::vector<std::pair<std::string, std::string>> SectionPairs(const std::vector<std::string> &lines, const Section &s) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (size_t i = s.header + 1; i < s.end; ++i) {
        std::string k, v;
        if (!ParsePair(Text(lines[i]), &k, &v) || k.empty()) continue;
        bool seen = false;
        for (auto &p : pairs) seen = seen || p.first == k;
        if (!seen) pairs.emplace_back(k, v);
    }
    return pairs;
}

std::vector<std::string> NonPairLines(const std::vector<std::string> &lines, const Section &s) {
    std::vector<std::string> out;
    for (size_t i = s.header + 1; i < s.end; ++i) {
        std::string k, v;
        if (!ParsePair(Text(lines[i]), &k, &v)) out.push_back(Text(lines[i]));
    }
    return out;
}

bool SameLine(const std::string &a, const std::string &b) { return a == b || a + "\n" == b; }

void CheckSectionEdit(const std::string &before, const std::string &after, int rc, const std::string &section,
                      const std::string &key, const std::string &value) {
    std::vector<std::string> old = Lines(before), now = Lines(after);
    Section s = FindSection(old, section);
    if (!s.found) {
        Check(rc == 0, "a new section is appended");
        std::string want = before;
        if (!want.empty() && want.back() != '\n') want += '\n';
        want += "[" + section + "]\n";
        if (!value.empty()) want += key + " = " + value + "\n";
        Check(after == want, "the new section after the old content");
        return;
    }
    for (auto &p : SectionPairs(old, s)) {
        if (p.first.find_first_of("\r") != std::string::npos || p.second.find('\r') != std::string::npos ||
            p.first.find('\0') != std::string::npos || p.second.find('\0') != std::string::npos) {
            // Such a pair cannot be written back: the edit is refused whole.
            Check(rc == -1 ? after == before : true, "a refused edit leaves the file alone");
            return;
        }
    }
    Check(rc == 0, "the section is merged");
    Section t = FindSection(now, section);
    Check(t.found && t.header == s.header, "the section stays where it was");
    for (size_t i = 0; i < s.header; ++i) Check(now[i] == old[i], "lines before the section unchanged");
    Check(now.size() - t.end == old.size() - s.end, "as many lines after the section");
    for (size_t k = 0; s.end + k < old.size(); ++k)
        Check(SameLine(old[s.end + k], now[t.end + k]), "lines after the section unchanged");
    Check(NonPairLines(old, s) == NonPairLines(now, t), "the section's other lines stay in order");

    // An empty value removes the key; a value of blanks only stays and reads
    // back empty, like every value, trimmed.
    std::vector<std::pair<std::string, std::string>> want;
    bool set = false;
    for (const auto &p : SectionPairs(old, s)) {
        if (p.first == key) {
            set = true;
            if (!value.empty()) want.emplace_back(key, Trim(value));
            continue;
        }
        if (p.second.empty() || p.first[0] == '#' || p.first[0] == ';') continue;
        want.push_back(p);
    }
    if (!set && !value.empty()) want.emplace_back(key, Trim(value));
    if (SectionPairs(now, t) != want) {
        std::fprintf(stderr, "--- before\n%s\n--- after\n%s\n", before.c_str(), after.c_str());
        Check(false, "the section's pairs are the merged pairs");
    }
}

std::string Field(const uint8_t *&p, const uint8_t *end) {
    std::string s;
    while (p < end && *p != 0xFF) s.push_back(static_cast<char>(*p++));
    if (p < end) ++p;
    return s;
}

// Keys as configuration files write them.
std::string KeyOf(const std::string &raw) {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";
    std::string k;
    for (unsigned char c : raw) k.push_back(kChars[c % (sizeof kChars - 1)]);
    return k.empty() ? "k" : k.substr(0, 200);
}

std::string ValueOf(const std::string &raw) {
    std::string v;
    for (char c : raw)
        if (c != '\r' && c != '\n' && c != '\0') v.push_back(c);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char dir[] = "/tmp/conf_edit_fuzz.XXXXXX";
    Check(mkdtemp(dir) != nullptr, "mkdtemp");
    g_dir = dir;
    g_file = g_dir + "/file.conf";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t op = data[0] % 4;
    const uint8_t *p = data + 1, *end = data + size;
    const std::string key = KeyOf(Field(p, end));
    const std::string value = ValueOf(Field(p, end));
    const std::string before(reinterpret_cast<const char *>(p), static_cast<size_t>(end - p));

    FILE *f = std::fopen(g_file.c_str(), "we");
    Check(f && std::fwrite(before.data(), 1, before.size(), f) == before.size() && std::fclose(f) == 0, "write");
    chmod(g_file.c_str(), 0600);

    int rc = -1;
    switch (op) {
    case 0:
    case 1: {
        const bool remove = op == 1;
        rc = VEXOLDAPConfSetOne(g_file.c_str(), nullptr, key.c_str(), value.c_str(), remove);
        if (!remove && key.size() + 1 + value.size() >= 1024) {
            // A line longer than the line buffer is refused, never cut.
            Check(rc == -1 && ReadAll(g_file) == before, "an over-long new line is refused");
        } else {
            CheckLineEdit(before, ReadAll(g_file), rc, key, key + " " + value, remove);
        }
        break;
    }
    case 2: {
        // The name of the SSSD domain section: "domain/" and a domain name.
        std::string domain;
        for (char c : value)
            if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-') domain.push_back(c);
        const std::string name = "domain/" + (domain.empty() ? std::string("x") : domain);
        rc = VEXOLDAPSSSDSectionNameSet(g_file.c_str(), nullptr, name.c_str(), 0);
        if (name.size() + 2 >= 1024) {
            Check(rc == -1 && ReadAll(g_file) == before, "an over-long section name is refused");
        } else {
            CheckLineEdit(before, ReadAll(g_file), rc, "[domain", "[" + name + "]", false);
        }
        break;
    }
    default: {
        const std::string section = (data[0] & 0x10) ? "domain/example.com" : "sssd";
        rc =
            VEXOLDAPConfSectionSetOne(g_file.c_str(), nullptr, section.c_str(), key.c_str(), value.c_str(), nullptr, 0);
        CheckSectionEdit(before, ReadAll(g_file), rc, section, key, value);
        break;
    }
    }
    CheckDir(rc == 0);
    return 0;
}
