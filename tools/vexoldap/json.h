// A small JSON value for the tool's --json output: objects keep the order in
// which members were added, strings are written as valid UTF-8 (a byte that
// is not part of a valid sequence becomes U+FFFD).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vexocli {

class Json {
public:
    enum Kind { kNull, kBool, kNumber, kString, kArray, kObject };

    Json() = default;
    static Json Null() { return Json(); }
    static Json Bool(bool b);
    static Json Number(int64_t n);
    static Json String(const std::string &s);
    // A string, or null when s is NULL.
    static Json StringOrNull(const char *s);
    // The decimal number of s, or null when s is NULL or not a whole number.
    static Json NumberOrNull(const char *s);
    // A uidNumber/gidNumber: digits only, 0 to 4294967294; null otherwise
    // (the library's records take such a value as "none" too).
    static Json IdOrNull(const char *s);
    static Json Array();
    static Json Object();
    static Json StringArray(const std::vector<std::string> &items);

    // Adds a member to an object (kept in order) and returns *this.
    Json &Set(const std::string &key, Json value);
    // Appends to an array and returns *this.
    Json &Push(Json value);

    Kind kind() const { return kind_; }
    std::string Dump() const;

private:
    Kind kind_ = kNull;
    bool bool_ = false;
    int64_t number_ = 0;
    std::string string_;
    std::vector<std::string> keys_;
    std::vector<Json> items_;
};

// s as a JSON string literal, quotes included.
std::string JsonQuote(const std::string &s);

}  // namespace vexocli
