// What the tool prints: plain aligned text, or one JSON document per run
// (--json). Listings stream: each row is written as soon as the search
// engine delivers its entry (text tables size their columns from the first
// rows), and a progress line on standard error counts the rows while a
// listing runs, when standard error is a terminal.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "cli.h"
#include "json.h"

namespace vexocli {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The version of the JSON documents' shape (the "schema" member of each).
inline constexpr int kJsonSchema = 1;
// A dumped JSON object with "schema" as its first member.
std::string WithSchema(const std::string &dumped);

// Terminal columns of a UTF-8 text (wide characters count two, combining marks none).
size_t DisplayWidth(const std::string &s);

// "key: value" lines with the values aligned; control characters shown as "?".
std::string FormatFields(const Fields &fields);
// A directory value made safe for a terminal: control characters become "?".
std::string Printable(const std::string &s);
// "-" for NULL or "", the printable text otherwise.
std::string Cell(const char *s);

class Progress {
public:
    Progress() = default;
    ~Progress() { Clear(); }
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    void Start(const std::string &noun, const std::string &one, bool enabled);
    void Tick(long count);  // redraws at most ten times a second
    void Clear();           // removes the line when it is shown

private:
    std::string noun_, one_;
    bool enabled_ = false;
    bool shown_ = false;
    long long lastMs_ = 0;
};

class Output {
public:
    Output(bool json, bool progress, FILE *out = stdout);
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;

    bool IsJson() const { return json_; }
    // Text tables without their header row (--no-header).
    void SetNoHeader(bool noHeader) { noHeader_ = noHeader; }
    // Removes a progress line, so that what follows starts on its own line.
    void EndProgress() { progress_.Clear(); }

    // A single result: the document with --json, the text otherwise.
    void Result(const Json &doc, const std::string &text);

    // A listing: the JSON document holds the members of prefix, then the
    // array `key`, then "count" and the members of suffix. The text count
    // line names noun (one: for a single row).
    void BeginList(const std::string &key, const std::vector<std::string> &headers, const std::string &noun,
                   const std::string &one, const Json &prefix = Json::Object());
    void Item(const std::vector<std::string> &cells, const Json &item);
    void EndList(const Json &suffix = Json::Object());
    long Count() const { return count_; }

    // After a failure: an open listing is ended (its JSON document with an
    // "error" member); otherwise the JSON document is {"error": ...}.
    void Fail(const ErrorInfo &info);

    static Json ErrorJson(const ErrorInfo &info);

private:
    void FlushSample();
    void WriteRow(const std::vector<std::string> &cells);
    void FinishList(const Json *error, const Json &suffix);

    bool json_;
    bool progressWanted_;
    FILE *out_;
    bool stdoutTty_;
    // The open listing.
    bool listing_ = false;
    std::string noun_, one_;
    std::string head_;  // JSON text before the first item
    std::vector<std::string> headers_;
    std::vector<std::vector<std::string>> sample_;
    std::vector<size_t> widths_;
    bool streaming_ = false;
    bool noHeader_ = false;
    long count_ = 0;
    Progress progress_;
};

}  // namespace vexocli
