// The attribute profile written as SSSD options and read back: every filter
// the write accepts comes back with the same terms under the same operators,
// and selects the same entries of a real directory as the one written.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kelbc_hash.h"
#include "support/files.h"
#include "support/slapd_fixture.h"
#include "support/syslog_capture.h"
#include "vexoldap.h"

namespace {

// A filter as a tree: "&", "|", "!" with members, or a term. The canonical
// form flattens an AND inside an AND and orders the members of "&" and "|",
// so filters that differ only in that compare equal.
struct Node {
    char op = 0;  // 0 for a term
    std::string term;
    std::vector<Node> members;
};

// Recursive descent over one parenthesised filter. On entry i must stand on its '('; on return it
// stands just past the matching ')', which is how the member loop finds the next sibling. Spaces
// are not skipped: a blank between members ends the loop and then fails the check for ')'.
Node Parse(const std::string &s, size_t &i) {
    Node n;
    if (i >= s.size() || s[i] != '(') throw std::runtime_error("no '(' at " + std::to_string(i) + " in " + s);
    ++i;
    if (s[i] == '&' || s[i] == '|' || s[i] == '!') {
        n.op = s[i++];
        while (i < s.size() && s[i] == '(') n.members.push_back(Parse(s, i));
    } else {
        // A term runs to the next ')', so a parenthesis inside a value has to be escaped, as in
        // \28 and \29. If there is no ')', end is npos, the term takes the rest of the text, and
        // the bounds check below throws.
        size_t end = s.find(')', i);
        n.term = s.substr(i, end - i);
        i = end;
    }
    if (i >= s.size() || s[i] != ')') throw std::runtime_error("no ')' at " + std::to_string(i) + " in " + s);
    ++i;
    return n;
}

// Renders the tree as text and lifts the members of an AND directly inside an AND by one level per
// call. Example: (&(a)(&(b)(&(c)(d)))) gives (&(&(c)(d))(a)(b)), with one nested AND left for
// another pass.
std::string Canonical(const Node &n) {
    if (n.op == 0) return "(" + n.term + ")";
    std::vector<std::string> parts;
    for (const Node &m : n.members) {
        if (n.op == '&' && m.op == '&') {
            for (const Node &mm : m.members) parts.push_back(Canonical(mm));
        } else {
            parts.push_back(Canonical(m));
        }
    }
    // An AND of one member means the same as that member, so (&(uid=bob)) equals (uid=bob). An OR
    // of one is kept as it is.
    if (n.op == '&' && parts.size() == 1) return parts[0];
    // Sorting the rendered text makes (|(cn=staff)(cn=dev)) into (|(cn=dev)(cn=staff)). Duplicates
    // stay, so a term that comes back twice counts as a difference.
    if (n.op != '!') std::sort(parts.begin(), parts.end());
    std::string out = std::string("(") + n.op;
    for (const auto &p : parts) out += p;
    return out + ")";
}

// Takes a bare term too, by adding the parentheses. The filter must not be empty, because front()
// needs a character.
std::string Canonical(const std::string &filter) {
    size_t i = 0;
    std::string f = filter.front() == '(' ? filter : "(" + filter + ")";
    Node n = Parse(f, i);
    // Parse stops after the first complete filter; without this check (a)(b) would pass as (a).
    if (i != f.size()) throw std::runtime_error("text after the filter: " + f);
    // Flattening may expose nested ANDs again; repeat until stable.
    std::string c = Canonical(n), prev;
    // prev starts empty, so at least one more pass runs. The (&(&(c)(d))(a)(b)) from above becomes
    // (&(a)(b)(c)(d)), and the pass after that changes nothing and ends the loop.
    while (c != prev) {
        prev = c;
        i = 0;
        c = Canonical(Parse(prev, i));
    }
    return c;
}

// The entries are compared by their dn lines alone; the attribute list "1.1" asks the server for
// no attributes. A set makes the order of the results irrelevant.
std::set<std::string> Selected(const vexotest::Slapd &ldap, const std::string &filter) {
    std::string base = ldap.BaseDN();
    std::string f = filter.front() == '(' ? filter : "(" + filter + ")";
    std::istringstream out(ldap.Search(base, f, {"1.1"}));
    std::set<std::string> dns;
    for (std::string line; std::getline(out, line);) {
        // The prefix also matches "dn::", the form LDIF uses for a base64-encoded DN.
        if (line.rfind("dn:", 0) == 0) dns.insert(line);
    }
    return dns;
}

struct RoundTrip {
    const char *map;              // "passwd" or "group"
    const char *filter;           // as the caller writes it
    const char *meant = nullptr;  // the well-formed filter it stands for, when it is not one itself
};

class SSSDProfileRoundTrip : public ::testing::TestWithParam<RoundTrip> {
protected:
    void SetUp() override {
        dir_ = vexotest::MakeTempDir("profile_round_trip");
        file_ = dir_ + "/profile.conf";
    }
    // Runs also when an ASSERT ends the test body early, so a failed case still removes its
    // directory.
    void TearDown() override { vexotest::RemoveTree(dir_); }
    std::string dir_, file_;
};

TEST_P(SSSDProfileRoundTrip, SameTermsAndSameEntries) {
    const RoundTrip &c = GetParam();
    vexotest::Syslog::Clear();
    KELBSzHash *filters = KELBCSzHashAlloc(1024);
    KELBSzHash *maps = KELBCSzHashAlloc(1024);
    KELBCSzHashSetValue(&filters, c.map, c.filter);
    ASSERT_EQ(VEXOLDAPSSSDProfileSet(file_.c_str(), filters, maps), 0) << vexotest::Syslog::Dump();
    KELBCSzHashFree(filters);
    KELBCSzHashFree(maps);

    KELBSzHash *readFilters = KELBCSzHashAlloc(1024);
    KELBSzHash *readMaps = KELBCSzHashAlloc(1024);
    ASSERT_EQ(VEXOLDAPSSSDProfileGet(file_.c_str(), &readFilters, &readMaps), 0) << vexotest::Syslog::Dump();
    // Copied into a std::string because the table it was read from is freed just below.
    std::string back = KELBCSzHashGetValue(readFilters, c.map);
    KELBCSzHashFree(readFilters);
    KELBCSzHashFree(readMaps);

    const std::string meant = c.meant ? c.meant : c.filter;
    SCOPED_TRACE("written " + std::string(c.filter) + "\nprofile:\n" + vexotest::ReadFile(file_) + "read back " + back);
    // Fatal, since Canonical and Selected both look at the first character of the filter.
    ASSERT_FALSE(back.empty());
    EXPECT_EQ(Canonical(back), Canonical(meant));

    vexotest::Slapd &ldap = vexotest::Slapd::Shared();
    // Searches with the well-formed filter, as the text the caller wrote may be one that Parse and
    // the server would not accept.
    std::set<std::string> want = Selected(ldap, meant);
    // Two empty sets would be equal and let the next check pass for nothing.
    EXPECT_FALSE(want.empty()) << "a case that selects nothing shows little";
    EXPECT_EQ(Selected(ldap, back), want);
}

// Cases with a third string are malformed or loosely written: no outer parentheses, blanks,
// doubled parentheses, a missing ')' or a bare term in an AND. The escape \2a must survive, or
// st\2ar would turn into a wildcard match. In the accented name, \x65 stands for a plain "e",
// which is a hex digit and would otherwise be read as part of the escape before it.
INSTANTIATE_TEST_SUITE_P(
    Filters, SSSDProfileRoundTrip,
    ::testing::Values(
        RoundTrip{"passwd", "(&(objectClass=posixAccount)(uid=*))"},
        RoundTrip{"passwd", "(&(objectClass=posixAccount)(uid=*)(mail=*))"},
        RoundTrip{"passwd", "(&(uid=*)(objectClass=posixAccount))"}, RoundTrip{"passwd", "(objectClass=posixAccount)"},
        RoundTrip{"passwd", "objectClass=shadowAccount", "(objectClass=shadowAccount)"},
        RoundTrip{"passwd", "(|(uid=alice)(uid=bob))"}, RoundTrip{"passwd", "(!(uid=alice))"},
        RoundTrip{"passwd", "(& (objectClass=inetOrgPerson) (cn=User 0001))",
                  "(&(objectClass=inetOrgPerson)(cn=User 0001))"},
        RoundTrip{"passwd", "(&(objectClass=inetOrgPerson)(cn=Jos\xc3\xa9 N\xc3\xba\xc3\xb1\x65z))"},
        RoundTrip{"passwd", "(&(objectClass=posixAccount)(|(gidNumber=200)(uid=dave)))"},
        RoundTrip{"passwd", "(&(objectClass=posixAccount)(!(gidNumber=100))(uidNumber<=1010))"},
        RoundTrip{"passwd", "((&(objectClass=posixAccount)(uidNumber>=1005)(uidNumber<=1008)))",
                  "(&(objectClass=posixAccount)(uidNumber>=1005)(uidNumber<=1008))"},
        RoundTrip{"passwd", "(&(objectClass=posixAccount)(uid=st\\2ar))"},
        RoundTrip{"passwd", "(&(objectClass=posixAccount)(objectClass=sambaSamAccount))"},
        RoundTrip{"passwd", "(&(uid=bob)(objectClass=posixAccount)(gecos=Bob)(mail=*)",
                  "(&(uid=bob)(objectClass=posixAccount)(gecos=Bob)(mail=*))"},
        RoundTrip{"passwd", "(&(objectClass=posixAccount)(uid=bob)", "(&(objectClass=posixAccount)(uid=bob))"},
        RoundTrip{"passwd", "(&(objectClass=posixAccount)uid=carol)", "(&(objectClass=posixAccount)(uid=carol))"},
        RoundTrip{"group", "(objectClass=posixGroup)"},
        RoundTrip{"group", "(&(objectClass=posixGroup)(memberUid=bob))"},
        RoundTrip{"group", "(&(objectClass=posixGroup)(cn=\\28paren\\29 group))"},
        RoundTrip{"group", "(&(objectClass=posixGroup)(objectClass=sambaGroupMapping))"},
        RoundTrip{"group", "(|(cn=staff)(cn=dev))"},
        RoundTrip{"group", "(&(objectClass=posixGroup)(gidNumber>=2001)(!(cn=team05)))"}));

TEST(SSSDProfileRoundTripMaps, AttributesComeBack) {
    std::string dir = vexotest::MakeTempDir("profile_round_trip");
    std::string file = dir + "/profile.conf";
    // Each key is the map name, a blank and the attribute; the value is the directory's own name
    // for it.
    const std::vector<std::pair<const char *, const char *>> maps = {{"passwd uid", "sAMAccountName"},
                                                                     {"passwd userPassword", "unicodePwd"},
                                                                     {"passwd uidNumber", "uidNum"},
                                                                     {"passwd gidNumber", "gidNum"},
                                                                     {"group cn", "name"},
                                                                     {"group gidNumber", "gid"},
                                                                     {"group memberUid", "member"}};
    KELBSzHash *filters = KELBCSzHashAlloc(1024);
    KELBSzHash *in = KELBCSzHashAlloc(1024);
    for (const auto &[k, v] : maps) KELBCSzHashSetValue(&in, k, v);
    ASSERT_EQ(VEXOLDAPSSSDProfileSet(file.c_str(), filters, in), 0) << vexotest::Syslog::Dump();
    KELBSzHash *readFilters = KELBCSzHashAlloc(1024);
    KELBSzHash *readMaps = KELBCSzHashAlloc(1024);
    ASSERT_EQ(VEXOLDAPSSSDProfileGet(file.c_str(), &readFilters, &readMaps), 0);
    for (const auto &[k, v] : maps) EXPECT_STREQ(KELBCSzHashGetValue(readMaps, k), v) << k;
    // No filter was written, and the read must give an empty string here: EXPECT_STREQ would fail
    // on a null pointer.
    EXPECT_STREQ(KELBCSzHashGetValue(readFilters, "passwd"), "");
    EXPECT_STREQ(KELBCSzHashGetValue(readFilters, "group"), "");
    for (KELBSzHash *h : {filters, in, readFilters, readMaps}) KELBCSzHashFree(h);
    vexotest::RemoveTree(dir);
}

}  // namespace
