// Helpers of the vexoldap tool's tests: running the built tool as a user
// would, a strict JSON reader for its --json output, owner-only password
// files and the appliance state a join needs inside the sandbox.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/files.h"
#include "support/process.h"
#include "support/slapd_fixture.h"

namespace clitest {

// Runs the built binary and takes apart what it prints. Cat and At put together the argument
// lists, Tool sets the binary's path in front of them, and ParseJson turns captured output into a
// tree of JValue in a single pass of JsonReader. The reader and the typed accessors of JValue
// report trouble by throwing std::runtime_error, so a test that asks for an absent member or the
// wrong kind gets a message and not a default value.
inline const std::string kTool = VEXO_BINARY_DIR "/tools/vexoldap/vexoldap";

// Runs the tool with args (and input on standard input).
inline vexotest::ProcessResult Tool(const std::vector<std::string> &args, const std::string &input = "") {
    std::vector<std::string> argv = {kTool};
    argv.insert(argv.end(), args.begin(), args.end());
    return vexotest::RunProcess(argv, input);
}

// args followed by more.
inline std::vector<std::string> Cat(std::vector<std::string> args, const std::vector<std::string> &more) {
    // args is the function's own copy, so the caller's list stays as it was and calls can nest, as
    // in Cat(Cat({"join"}, At(s)), extra).
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// The options naming the shared test directory.
inline std::vector<std::string> At(const vexotest::Slapd &ldap) {
    return {"--host", ldap.HostPort(), "--base", ldap.BaseDN()};
}

// A newline at the end of the text adds no empty last line, but blank lines within it are kept:
// "a\n\nb\n" gives "a", "" and "b". Empty text gives no lines.
inline std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// A file with content and mode in a private directory of the test.
inline std::string PasswordFile(const std::string &name, const std::string &content, mode_t mode = 0600) {
    // Made by the first call and shared by the later ones in the process, so the same name means
    // the same path; a caller that needs separate files must vary the name, as servertest::At does
    // with its counter.
    static const std::string dir = vexotest::MakeTempDir("vexotest-cli.");
    std::string path = dir + "/" + name;
    // The content goes in under the owner-only mode; the chmod after it then sets the mode asked
    // for, which the umask does not narrow.
    vexotest::WriteFile(path, content, 0600);
    ::chmod(path.c_str(), mode);
    return path;
}

// ---- A strict JSON reader ---------------------------------------------------

class JValue {
public:
    enum Kind { kNull, kBool, kNumber, kString, kArray, kObject };

    // Tells which of the fields below counts; the others keep their defaults. The reader relies on
    // kNull being the default when it meets null.
    Kind kind = kNull;
    bool boolean = false;
    double number = 0;
    std::string string;
    std::vector<JValue> items;      // array items, or object values
    std::vector<std::string> keys;  // object keys, parallel to items

    bool IsNull() const { return kind == kNull; }
    // Does not throw on a value that is no object: its keys are empty, so the answer is false.
    bool Has(const std::string &key) const {
        for (const std::string &k : keys)
            if (k == key) return true;
        return false;
    }
    // The reference points into this value and lives no longer than it does. The key's position in
    // keys is the position of its value in items.
    const JValue &operator[](const std::string &key) const {
        if (kind != kObject) throw std::runtime_error("not an object (looking for \"" + key + "\")");
        for (size_t i = 0; i < keys.size(); ++i)
            if (keys[i] == key) return items[i];
        throw std::runtime_error("no member \"" + key + "\"");
    }
    const JValue &operator[](size_t i) const {
        if (kind != kArray || i >= items.size()) throw std::runtime_error("no item " + std::to_string(i));
        return items[i];
    }
    // Counts an object's members as well as an array's items; a scalar gives 0.
    size_t size() const { return items.size(); }
    const std::string &Str() const {
        if (kind != kString) throw std::runtime_error("not a string");
        return string;
    }
    // Drops any fraction: 2.9 gives 2.
    int64_t Int() const {
        if (kind != kNumber) throw std::runtime_error("not a number");
        return static_cast<int64_t>(number);
    }
    bool Bool() const {
        if (kind != kBool) throw std::runtime_error("not a boolean");
        return boolean;
    }
    // One item that is not a string makes the whole call throw, through Str.
    std::vector<std::string> Strings() const {
        std::vector<std::string> out;
        if (kind != kArray) throw std::runtime_error("not an array");
        for (const JValue &v : items) out.push_back(v.Str());
        return out;
    }
};

// Recursive descent with one cursor, p_: each method starts at it and leaves it behind what it has
// read. There is no backtracking, as the first failure throws.
class JsonReader {
public:
    // Keeps a reference, so the text must outlive the reader; ParseJson uses it up within one
    // expression.
    explicit JsonReader(const std::string &text) : s_(text) {}

    JValue Document() {
        JValue v = Value();
        Blank();
        if (p_ != s_.size()) Fail("text after the document");
        return v;
    }

private:
    // The offset is the cursor's, which may already be one past the offending character, since
    // String and Hex4 step on before they check.
    [[noreturn]] void Fail(const std::string &why) {
        throw std::runtime_error("JSON: " + why + " at offset " + std::to_string(p_) + " in: " + s_);
    }
    void Blank() {
        while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\n' || s_[p_] == '\r' || s_[p_] == '\t')) ++p_;
    }
    // Skips blanks even when it then returns false, which is harmless between tokens but would
    // lose characters inside a string.
    bool Eat(char c) {
        Blank();
        if (p_ < s_.size() && s_[p_] == c) {
            ++p_;
            return true;
        }
        return false;
    }
    void Expect(char c) {
        if (!Eat(c)) Fail(std::string("expected '") + c + "'");
    }
    // Does not look at what follows the word: in "truex" the x is left for the caller, which finds
    // no comma, bracket or end there and fails.
    void Word(const char *w) {
        for (const char *c = w; *c; ++c, ++p_)
            if (p_ >= s_.size() || s_[p_] != *c) Fail(std::string("expected ") + w);
    }
    // Appends one code point as one to four bytes: 0xE9 becomes 0xC3 0xA9. Surrogates do not get
    // here, as String has joined or refused them.
    void Utf8(uint32_t cp, std::string &out) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    // The length is checked once up front, so the loop can read four characters unguarded.
    uint32_t Hex4() {
        if (p_ + 4 > s_.size()) Fail("short \\u escape");
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = s_[p_++];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= static_cast<uint32_t>(c - 'A' + 10);
            else
                Fail("bad \\u escape");
        }
        return v;
    }
    std::string String() {
        Expect('"');
        std::string out;
        for (;;) {
            if (p_ >= s_.size()) Fail("unterminated string");
            // Unsigned, or bytes from 0x80 up could turn negative and be taken for control
            // characters below.
            unsigned char c = static_cast<unsigned char>(s_[p_++]);
            if (c == '"') return out;
            if (c < 0x20) Fail("control character in a string");
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (p_ >= s_.size()) Fail("unterminated escape");
            char e = s_[p_++];
            switch (e) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                uint32_t cp = Hex4();
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (p_ + 2 > s_.size() || s_[p_] != '\\' || s_[p_ + 1] != 'u') Fail("lone surrogate");
                    p_ += 2;
                    uint32_t lo = Hex4();
                    if (lo < 0xDC00 || lo > 0xDFFF) Fail("bad surrogate pair");
                    // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
                    // 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    Fail("lone surrogate");
                }
                Utf8(cp, out);
                break;
            }
            default:
                Fail("bad escape");
            }
        }
    }
    // The first character after the blanks decides the kind; arrays and objects call back here for
    // what they hold.
    JValue Value() {
        Blank();
        if (p_ >= s_.size()) Fail("unexpected end");
        JValue v;
        char c = s_[p_];
        if (c == '{') {
            ++p_;
            v.kind = JValue::kObject;
            // The empty object is settled here because the loop insists on a member; so a trailing
            // comma, as in {"a":1,}, fails when String finds no quote.
            if (Eat('}')) return v;
            do {
                Blank();
                std::string key = String();
                // Refused before it is stored, so a lookup by key has just one possible answer.
                if (v.Has(key)) Fail("duplicate key " + key);
                Expect(':');
                v.keys.push_back(key);
                v.items.push_back(Value());
            } while (Eat(','));
            Expect('}');
        } else if (c == '[') {
            ++p_;
            v.kind = JValue::kArray;
            // As with objects, [] ends here and [1,] fails, since Value cannot start with a
            // closing bracket.
            if (Eat(']')) return v;
            do {
                v.items.push_back(Value());
            } while (Eat(','));
            Expect(']');
        } else if (c == '"') {
            v.kind = JValue::kString;
            v.string = String();
        } else if (c == 't') {
            Word("true");
            v.kind = JValue::kBool;
            v.boolean = true;
        } else if (c == 'f') {
            Word("false");
            v.kind = JValue::kBool;
        } else if (c == 'n') {
            Word("null");
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            size_t start = p_;
            if (s_[p_] == '-') ++p_;
            if (p_ >= s_.size() || s_[p_] < '0' || s_[p_] > '9') Fail("bad number");
            // Refuses 01 and -01, while 0, -0 and 0.5 pass.
            if (s_[p_] == '0' && p_ + 1 < s_.size() && s_[p_ + 1] >= '0' && s_[p_ + 1] <= '9') Fail("leading zero");
            while (p_ < s_.size() && ((s_[p_] >= '0' && s_[p_] <= '9') || s_[p_] == '.' || s_[p_] == 'e' ||
                                      s_[p_] == 'E' || s_[p_] == '+' || s_[p_] == '-'))
                ++p_;
            v.kind = JValue::kNumber;
            v.number = std::strtod(s_.substr(start, p_ - start).c_str(), nullptr);
        } else {
            Fail(std::string("unexpected '") + c + "'");
        }
        return v;
    }

    const std::string &s_;
    size_t p_ = 0;
};

inline JValue ParseJson(const std::string &text) { return JsonReader(text).Document(); }

}  // namespace clitest
