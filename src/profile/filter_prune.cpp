#include "profile/filter_prune.h"

#include <strings.h>

#include <array>
#include <vector>

#include "foundation/vexo_log.h"

namespace vexo {
namespace {

constexpr std::string_view kObjectClassTerm = "objectClass=";

bool IsOperator(char c) { return c == '&' || c == '|' || c == '!'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The pruning state: the output, the stack of "(" and operators, and whether
// the last character emitted belongs to a term (a blank is kept only there).
class Pruner {
public:
    explicit Pruner(std::string &out) : out_(out) { out_.clear(); }

    bool Run(std::string_view v) {
        if (v.empty() || v.front() != '(') {
            if (!Open()) return false;
        }
        for (char c : v) {
            if (c == '\n' || c == '\r' || c == '\0') return false;
            if (!Step(c)) return false;
        }
        // Close what is still open; operators emit nothing.
        while (depth_ > 0) {
            if (stack_[--depth_] == '(' && !Emit(')')) return false;
        }
        return true;
    }

private:
    bool Push(char c) {
        if (depth_ == stack_.size()) return false;  // a 1025th entry
        stack_[depth_++] = c;
        return true;
    }
    char Top() const { return depth_ > 0 ? stack_[depth_ - 1] : '\0'; }
    char Last() const { return out_.empty() ? '\0' : out_.back(); }
    bool Emit(char c) {
        if (out_.size() >= kFilterMaxLen) return false;  // the pruned form would exceed 1023
        out_.push_back(c);
        return true;
    }
    bool Open() {
        inTerm_ = false;
        return Push('(') && Emit('(');
    }

    bool Step(char c) {
        if (c == '(') {
            if (Top() == '(') return true;  // doubled parentheses collapse
            return Open();
        }
        if (IsOperator(c)) {
            if (Last() == ')') return false;               // "(a=1)&(b=2)"
            if (depth_ > 0 && Top() != '(') return false;  // "(&|...", "(&a=1|b=2)"
            // Inside a term (as in "(cn=AT&T)") the operator is part of the
            // value: inTerm_ stays as it is.
            return Push(c) && Emit(c);
        }
        if (c == ')') {
            inTerm_ = false;
            if (depth_ == 0) return true;  // an unmatched ")" is dropped
            if (Top() == '(') {
                --depth_;
                return Emit(c);
            }
            // An operator sits on the "(" of its own group. (It always has one
            // below it: an operator is never pushed on an empty stack, since
            // the stack only empties right after a ")".) Emit only when a "("
            // is popped, so the output stays balanced.
            --depth_;
            if (depth_ == 0) return true;
            --depth_;
            return Emit(c);
        }
        if (IsBlank(c)) {
            // Blanks inside a term are part of its value; every other blank
            // sits between parentheses and operators and is dropped.
            return inTerm_ ? Emit(c) : true;
        }
        if (Last() == ')') {
            // A term after a closed group gets a group of its own.
            if (!Open()) return false;
        }
        inTerm_ = true;
        return Emit(c);
    }

    std::string &out_;
    std::array<char, kPruneStackMax> stack_{};
    size_t depth_ = 0;
    bool inTerm_ = false;
};

enum class Fault { kNone, kOperator, kTerm, kLevel };

const char *FaultText(Fault f) {
    switch (f) {
    case Fault::kLevel:
        return "(Incorrect objectClass level)";
    case Fault::kTerm:
        return "(Incorrect term)";
    default:
        return "(Incorrect operator)";
    }
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && ::strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

struct Span {
    size_t open;
    size_t close;
};

// Walks the groups of a balanced filter, checking their shape and finding
// the objectClass term.
class Walker {
public:
    explicit Walker(std::string_view p) : p_(p), match_(p.size(), 0) {}

    // False when p is not one balanced group beginning at 0.
    bool Match() {
        std::vector<size_t> open;
        for (size_t i = 0; i < p_.size(); ++i) {
            if (p_[i] == '(') {
                open.push_back(i);
            } else if (p_[i] == ')') {
                if (open.empty()) return false;
                match_[open.back()] = i;
                open.pop_back();
            }
        }
        return open.empty() && !p_.empty() && p_.front() == '(';
    }

    // Checks the group at [open, close] and everything inside it.
    Fault Group(size_t open, size_t close, int depth) {
        if (close == open + 1) return Fault::kTerm;  // "()"
        char first = p_[open + 1];
        if (IsOperator(first)) {
            size_t members = 0;
            for (size_t i = open + 2; i < close; ++i) {
                if (p_[i] != '(') return Fault::kOperator;  // text beside the members
                size_t end = match_[i];
                Fault f = Group(i, end, depth + 1);
                if (f != Fault::kNone) return f;
                if (depth == 0) topMembers_.push_back({i, end});
                ++members;
                i = end;
            }
            if (first == '!' && members != 1) return Fault::kOperator;
            return Fault::kNone;
        }
        std::string_view body = p_.substr(open + 1, close - open - 1);
        if (body.find('(') != std::string_view::npos) return Fault::kTerm;
        if (!termFound_ && StartsWithNoCase(body, kObjectClassTerm)) {
            termFound_ = true;
            term_ = {open, close};
            termDepth_ = depth;
        }
        return Fault::kNone;
    }

    std::string_view p_;
    std::vector<size_t> match_;
    std::vector<Span> topMembers_;
    bool termFound_ = false;
    Span term_{0, 0};
    int termDepth_ = 0;
};

Fault Analyse(std::string_view p, FilterParts &parts) {
    Walker w(p);
    if (p.size() > kFilterMaxLen || !w.Match()) return Fault::kOperator;
    // One group only: "(a=1)(b=2)" has no operator joining its groups.
    if (w.match_[0] != p.size() - 1) return Fault::kOperator;
    Fault f = w.Group(0, p.size() - 1, 0);
    if (f != Fault::kNone) return f;

    if (!w.termFound_) {
        parts.searchFilter.assign(p);
        parts.objectClass.clear();
        return Fault::kNone;
    }
    if (w.termDepth_ > 1) return Fault::kLevel;

    std::string_view body = p.substr(w.term_.open + 1, w.term_.close - w.term_.open - 1);
    std::string_view cls = TrimBlanks(body.substr(kObjectClassTerm.size()));
    if (cls.empty()) return Fault::kTerm;

    if (w.termDepth_ == 0) {
        // The whole filter is the objectClass term.
        parts.searchFilter.clear();
        parts.objectClass.assign(cls);
        return Fault::kNone;
    }
    char op = p[1];
    size_t n = w.topMembers_.size();
    if (op == '!') return Fault::kOperator;
    if (n > 1 && op != '&') return Fault::kOperator;

    std::string rest;
    for (const Span &m : w.topMembers_) {
        if (m.open == w.term_.open) continue;
        rest.append(p.substr(m.open, m.close - m.open + 1));
    }
    if (n == 1) {
        parts.searchFilter.clear();
    } else if (n == 2) {
        parts.searchFilter = std::move(rest);  // the one remaining member, without the AND
    } else {
        parts.searchFilter = "(&" + rest + ")";
    }
    parts.objectClass.assign(cls);
    return Fault::kNone;
}

}  // namespace

bool pruneFilter(std::string_view szValue, std::string &pruned) {
    Pruner pruner(pruned);
    if (szValue.size() > kFilterMaxLen || !pruner.Run(szValue)) {
        pruned.clear();
        VEXO_LOG_ERR("%s:%d Failed to prune filter [%s].", std::string(szValue).c_str());
        return false;
    }
    VEXO_LOG_DEBUG("%s:%d pruneFilter [%s].", pruned.c_str());
    return true;
}

bool AnalyseFilter(std::string_view pruned, FilterParts &parts) {
    Fault f = Analyse(pruned, parts);
    if (f == Fault::kNone) return true;
    std::string_view inner = pruned.empty() ? pruned : pruned.substr(1);
    if (!inner.empty() && inner.back() == ')') inner.remove_suffix(1);
    VEXO_LOG_ERR("%s:%d Invalid Filter [%s]. %s", std::string(inner).c_str(), FaultText(f));
    parts = FilterParts{};
    return false;
}

bool ParseProfileFilter(std::string_view szValue, FilterParts &parts) {
    std::string pruned;
    return pruneFilter(szValue, pruned) && AnalyseFilter(pruned, parts);
}

}  // namespace vexo
