// nslcd profile read: "filter" and "map" lines of an nslcd configuration
// into the filter and map hashes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "kelbc_error.h"
#include "kelbc_hash.h"
#include "kelbc_list.h"
#include "support/files.h"
#include "support/syslog_capture.h"
#include "vexoldap.h"

namespace {

using Values = std::map<std::string, std::string>;

// Every read that gets past its argument checks leaves at least these keys in the hashes, with
// empty values where no line set them. The tests compare whole hashes, so a key added to the
// defaults must be added here too.
const Values kDefaultFilters = {{"passwd", ""}, {"shadow", ""}, {"group", ""}};
const Values kDefaultMaps = {{"passwd uid", ""},      {"passwd uidNumber", ""},    {"passwd gidNumber", ""},
                             {"shadow uid", ""},      {"shadow userPassword", ""}, {"group cn", ""},
                             {"group gidNumber", ""}, {"group memberUid", ""}};

// Copies the hash into an ordered map of its own strings, so comparisons don't depend on hash
// order and the result outlives the hash. Each listed key must yield a non-null value, since a
// std::string can't be assigned from null.
Values Contents(const KELBSzHash *hash) {
    Values out;
    KELBSzList *keys = KELBCSzListAlloc(1024);
    KELBCSzHashEnumKey(hash, &keys);
    for (int i = 0; i < keys->nItem; ++i) {
        const char *k = KELBCSzListGet(keys, i);
        out[k] = KELBCSzHashGetValue(hash, k);
    }
    KELBCSzListFree(keys);
    return out;
}

// Takes the base by value, so the shared defaults stay unchanged. A change replaces a default or
// adds a key: "netgroup" on top of the three default filters gives four entries.
Values With(Values base, const Values &changes) {
    for (const auto &[k, v] : changes) base[k] = v;
    return base;
}

class NslcdProfileGet : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = vexotest::MakeTempDir("nslcd_profile");
        file_ = dir_ + "/nslcd.conf";
        filter_ = KELBCSzHashAlloc(1024);
        map_ = KELBCSzHashAlloc(1024);
        // Cleared last, so that a test counting log lines sees none from the setup.
        vexotest::Syslog::Clear();
    }
    void TearDown() override {
        KELBCSzHashFree(filter_);
        KELBCSzHashFree(map_);
        vexotest::RemoveTree(dir_);
    }
    // Replaces the file but not the hashes, so whatever a test stored in them beforehand is still
    // there when the read starts.
    int Read(const std::string &content) {
        vexotest::WriteFile(file_, content);
        return VEXOLDAPNslcdProfileGet(file_.c_str(), &filter_, &map_);
    }

    std::string dir_, file_;
    // Owned by the fixture. The read gets the address of each pointer, and TearDown frees whatever
    // the members hold by then.
    KELBSzHash *filter_ = nullptr;
    KELBSzHash *map_ = nullptr;
};

struct LinesCase {
    // Becomes the test name suffix, so it must be unique and contain only letters, digits and
    // underscores.
    const char *name;
    const char *content;
    Values filters;  // changes from the defaults
    // Also changes from the defaults; a key is the database and the attribute joined by one blank,
    // as in "passwd uid".
    Values maps;
};

class NslcdProfileLines : public NslcdProfileGet, public ::testing::WithParamInterface<LinesCase> {};

// An ignored line still gives result 0. Comparing both hashes in full also catches a stray key
// that such a line might leave behind.
TEST_P(NslcdProfileLines, Reads) {
    const LinesCase &c = GetParam();
    ASSERT_EQ(Read(c.content), 0) << vexotest::Syslog::Dump();
    EXPECT_EQ(Contents(filter_), With(kDefaultFilters, c.filters));
    EXPECT_EQ(Contents(map_), With(kDefaultMaps, c.maps));
}

// Blanks split a line into tokens and the third one is the filter. "(cn=John Smith)" therefore
// yields "(cn=John", whose parentheses don't balance, and the default stays. "(cn=*) x" yields the
// balanced "(cn=*)" and the rest is dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, NslcdProfileLines,
    ::testing::Values(
        LinesCase{"FilterAndMap",
                  "uri ldap://127.0.0.1/\nfilter passwd (objectClass=posixAccount)\nmap passwd uid sAMAccountName\n",
                  {{"passwd", "(objectClass=posixAccount)"}},
                  {{"passwd uid", "sAMAccountName"}}},
        LinesCase{"KeywordsInAnyCase",
                  "FILTER group (objectClass=posixGroup)\nMaP group memberUid member\n",
                  {{"group", "(objectClass=posixGroup)"}},
                  {{"group memberUid", "member"}}},
        LinesCase{"FilterWithBlanksIsIgnored", "filter passwd (&(objectClass=user) (uid=*))\n", {}, {}},
        LinesCase{"FilterWithBlankInValueIsIgnored", "filter passwd (cn=John Smith)\n", {}, {}},
        LinesCase{"UnbalancedFilterIsIgnored", "filter passwd (uid=*))\nfilter group (&(cn=*)\n", {}, {}},
        LinesCase{"FilterWithoutParenthesesIsIgnored", "filter passwd objectClass=user\n", {}, {}},
        LinesCase{"TooFewTokensAreIgnored", "map passwd uid\nfilter passwd\nfilter\nmap\n", {}, {}},
        LinesCase{"CommentIsSkipped", "# filter passwd (uid=*)\n", {}, {}},
        LinesCase{"IndentedCommentIsNoKeyword", " # filter passwd (uid=*)\n", {}, {}},
        LinesCase{"IndentedLineIsSplitAlike", "\t filter\tpasswd  (uid=*)\n", {{"passwd", "(uid=*)"}}, {}},
        LinesCase{"BlankAndEmptyLines", "\n\n   \n\t\nfilter shadow (uid=*)", {{"shadow", "(uid=*)"}}, {}},
        LinesCase{"ExtraTokensAreIgnored",
                  "map shadow userPassword unicodePwd extra\nfilter group (cn=*) x\n",
                  {{"group", "(cn=*)"}},
                  {{"shadow userPassword", "unicodePwd"}}},
        LinesCase{"ExtraMapsAreKept",
                  "filter netgroup (objectClass=nisNetgroup)\nmap passwd gecos displayName\n",
                  {{"netgroup", "(objectClass=nisNetgroup)"}},
                  {{"passwd gecos", "displayName"}}},
        LinesCase{"LaterLineWins", "filter passwd (uid=a)\nfilter passwd (uid=b)\n", {{"passwd", "(uid=b)"}}, {}},
        LinesCase{"NoProfileLines", "base dc=example,dc=com\nbinddn cn=admin\n", {}, {}},
        LinesCase{"EmptyFile", "", {}, {}}),
    [](const ::testing::TestParamInfo<LinesCase> &info) { return std::string(info.param.name); });

TEST_F(NslcdProfileGet, LongLinesAndLongMapKeys) {
    // Lines of any length are read; a map key is cut to 127 characters.
    std::string attr(200, 'a');
    // Gives a filter of 5,005 characters, which must come back whole.
    std::string filter = "(cn=" + std::string(5000, 'x') + ")";
    ASSERT_EQ(Read("filter passwd " + filter + "\nmap passwd " + attr + " v\n"), 0);
    EXPECT_STREQ(KELBCSzHashGetValue(filter_, "passwd"), filter.c_str());
    // "passwd " takes 7 characters, so 120 of the 200 in the attribute survive the cut. Longer
    // attributes that differ only after that point share one key.
    std::string key = ("passwd " + attr).substr(0, 127);
    EXPECT_STREQ(KELBCSzHashGetValue(map_, key.c_str()), "v");
}

// The read resets the default keys one by one instead of emptying the hashes, so "automount"
// survives while "passwd uid" loses its old value although no line mentions it.
TEST_F(NslcdProfileGet, OtherKeysOfTheHashesStay) {
    KELBCSzHashSetValue(&filter_, "automount", "(x=y)");
    KELBCSzHashSetValue(&map_, "passwd uid", "old");
    ASSERT_EQ(Read("map group cn ou\n"), 0);
    EXPECT_STREQ(KELBCSzHashGetValue(filter_, "automount"), "(x=y)");
    EXPECT_STREQ(KELBCSzHashGetValue(map_, "passwd uid"), "");  // reset to its default
    EXPECT_STREQ(KELBCSzHashGetValue(map_, "group cn"), "ou");
}

// The defaults are in place even though the read returns -1, so they are set whether or not the
// file opens. An absent file sets an error code but logs nothing.
TEST_F(NslcdProfileGet, MissingFileKeepsDefaults) {
    KELBCErrSetEx(0, "", 0);
    std::string missing = dir_ + "/absent.conf";
    EXPECT_EQ(VEXOLDAPNslcdProfileGet(missing.c_str(), &filter_, &map_), -1);
    EXPECT_EQ(KELBCErrGet(), 0x0900);
    EXPECT_EQ(Contents(filter_), kDefaultFilters);
    EXPECT_EQ(Contents(map_), kDefaultMaps);
    EXPECT_TRUE(vexotest::Syslog::Lines().empty()) << vexotest::Syslog::Dump();
}

TEST_F(NslcdProfileGet, UnreadableFileFails) {
    // A directory opens but cannot be read: no half-read profile counts as read.
    EXPECT_EQ(VEXOLDAPNslcdProfileGet(dir_.c_str(), &filter_, &map_), -1);
    EXPECT_NE(KELBCErrGet(), 0);
}

// One flag per argument, true for a usable one. When an address flag is false, the flag for the
// hash behind it has no effect.
struct ArgCase {
    const char *condition;
    bool file, filterAddr, filter, mapAddr, map;
};

class NslcdProfileArgs : public NslcdProfileGet, public ::testing::WithParamInterface<ArgCase> {};

TEST_P(NslcdProfileArgs, RefusedBeforeAnythingChanges) {
    const ArgCase &c = GetParam();
    // The file holds a valid line, so a read that went ahead despite the bad argument would show
    // up in the hashes.
    vexotest::WriteFile(file_, "filter passwd (uid=*)\n");
    KELBSzHash *noFilter = nullptr;
    KELBSzHash *noMap = nullptr;
    // Three states: a null address, the address of a null pointer, or the address of the fixture's
    // hash.
    KELBSzHash **ppFilter = c.filterAddr ? (c.filter ? &filter_ : &noFilter) : nullptr;
    KELBSzHash **ppMap = c.mapAddr ? (c.map ? &map_ : &noMap) : nullptr;
    KELBCErrSetEx(0, "", 0);
    EXPECT_EQ(VEXOLDAPNslcdProfileGet(c.file ? file_.c_str() : nullptr, ppFilter, ppMap), -1);
    EXPECT_EQ(KELBCErrGet(), 0x0D00);
    // Not even the defaults may be written, unlike with a missing file.
    EXPECT_EQ(filter_->nPair, 0);
    EXPECT_EQ(map_->nPair, 0);
    auto lines = vexotest::Syslog::Lines();
    // A single line shows that checking stops at the first bad argument.
    ASSERT_EQ(lines.size(), 1u) << vexotest::Syslog::Dump();
    // The text is matched character for character, including the spelling "Invaild" and the two
    // ways the conditions write the null pointer.
    EXPECT_NE(lines[0].text.find(std::string("Invaild Argument (") + c.condition + ")=[0]\n"), std::string::npos)
        << lines[0].text;
}

// Each row breaks one argument, so the logged condition shows which check refused the call.
INSTANTIATE_TEST_SUITE_P(Cases, NslcdProfileArgs,
                         ::testing::Values(ArgCase{"((void *)0) != szFile", false, true, true, true, true},
                                           ArgCase{"((void *)0) != ppshFilter", true, false, false, true, true},
                                           ArgCase{"((void *)0) != *ppshFilter", true, true, false, true, true},
                                           ArgCase{"((void *)0) != ppshMap", true, true, true, false, false},
                                           ArgCase{"NULL != *ppshMap", true, true, true, true, false}));

}  // namespace
