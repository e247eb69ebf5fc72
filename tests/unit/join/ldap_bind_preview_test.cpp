// The preview and the join cannot drift: for a table of join options and
// starting states, what VEXOLDAPBindPreview lists is exactly what the
// VEXOLDAPBind that follows does in the sandbox: the files it changes (with
// their new content) and no other, the files it removes, the secret, every
// service call and every plug-in run. Real files and plug-in executables;
// systemctl is the stateful stand-in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kelbc_error.h"
#include "kelbc_hash.h"
#include "kelbc_list.h"
#include "support/files.h"
#include "support/joined_appliance.h"
#include "support/syslog_capture.h"
#include "unit/join/join_state.h"
#include "vexoldap.h"
#include "vexosdk_join.h"

namespace join = vexotest::join;

namespace {

using vexotest::Syslog;
using vexotest::WriteFile;
using Strings = std::vector<std::string>;

// Every file a join may write or remove.
const Strings &Watched() {
    // The lambda fills the list once, on the first call. Its entries must match the preview's
    // paths byte for byte, double slash included, because they are used as lookup keys.
    static const Strings files = [] {
        Strings f = joinstate::Files();
        f.push_back("/usr/vexo/etc/private/vexoldap//db.ldap_user");
        f.push_back("/usr/vexo/etc/private/vexoldap//db.ldap_group");
        return f;
    }();
    return files;
}

std::map<std::string, joinstate::FileState> TakeFiles() {
    std::map<std::string, joinstate::FileState> out;
    // A missing file gets an entry too, with exists false, so the later at() finds every watched
    // path.
    for (const std::string &p : Watched()) out[p] = joinstate::Read(p);
    return out;
}

// The preview's lines of one kind ("remove", "service", ...), without the kind.
Strings Kind(const Strings &actions, const std::string &kind) {
    // The kind must stand at the very start and be followed by a blank: for the kind "remove",
    // "remove /a/b" gives "/a/b", while a line that has the word further in is passed over.
    Strings out;
    for (const std::string &a : actions)
        if (a.rfind(kind + " ", 0) == 0) out.push_back(a.substr(kind.size() + 1));
    return out;
}

bool Has(const Strings &list, const std::string &s) { return std::find(list.begin(), list.end(), s) != list.end(); }

// "plugin /usr/vexo/plugin/dirsvs/10-first dirsvs_join before" as the plug-in logs it.
Strings PluginRuns(const Strings &actions) {
    // The search for the slash runs backwards from the first blank, so it finds the last one of
    // the path and ignores slashes in the arguments. "/usr/vexo/plugin/dirsvs/10-first dirsvs_join
    // before" becomes "10-first dirsvs_join before".
    Strings out;
    for (const std::string &rest : Kind(actions, "plugin"))
        out.push_back(rest.substr(rest.rfind('/', rest.find(' ')) + 1));
    return out;
}

Strings LoggedRuns(const Strings &lines) {
    Strings out;
    // The nested finds reach the third blank and cut there, so "10-first dirsvs_join before x"
    // gives "10-first dirsvs_join before". A line of just three words is kept whole, since the
    // last find then gives npos.
    for (const std::string &l : lines) out.push_back(l.substr(0, l.find(' ', l.find(' ', l.find(' ') + 1) + 1)));
    return out;
}

class PreviewDrift : public ::testing::Test {
protected:
    void SetUp() override { KELBCErrSetEx(0, nullptr, 0); }
    void TearDown() override { app_.reset(); }
    std::unique_ptr<join::Appliance> app_;
};

// The options change a record that starts as domain B's. The refusal test leaves world empty and
// must not call it, because calling an empty std::function throws.
struct Case {
    const char *name;
    std::function<void(VEXOLDAP_BIND_INFO &)> options;
    std::function<void()> world;  // the appliance before the preview
};

TEST_F(PreviewDrift, WhatTheDryRunListsIsWhatTheJoinDoes) {
    auto joinOther = [] {
        VEXOLDAP_BIND_INFO a = joinstate::kA.Info();
        ASSERT_EQ(0, VEXOLDAPBind(&a)) << Syslog::Dump();
    };
    const Case cases[] = {
        {"StartTLS with a password, fresh", [](VEXOLDAP_BIND_INFO &) {}, [] {}},
        {"LDAPS, client certificate, no nesting",
         [](VEXOLDAP_BIND_INFO &i) {
             i.szSSL = "yes";
             i.blClientCert = 1;
             i.nNestedGroupLevel = 0;
         },
         [] {}},
        {"anonymous while a secret is stored",
         [](VEXOLDAP_BIND_INFO &i) {
             // Without a DN and password there is nothing to store, so the secret put there by the
             // world step has to be listed as removed.
             i.szBindDN = nullptr;
             i.szBindPW = nullptr;
             i.szSSL = "no";
         },
         [] { ASSERT_EQ(0, VEXOLDAPSecretSet("an old secret")); }},
        // Nothing of Samba to undo: no Samba restart either.
        {"no Samba configuration", [](VEXOLDAP_BIND_INFO &) {}, [] { join::Remove(join::kSmbConf); }},
        {"no profile, no name-service switch, no directory user files", [](VEXOLDAP_BIND_INFO &) {},
         [] {
             // Takes away the stored secret and the sssd configuration as well, so each file the
             // join writes here is a new one.
             for (const std::string &p : Watched()) join::Remove(p);
         }},
        {"joined to the same domain", [](VEXOLDAP_BIND_INFO &) {},
         [] {
             // The same record is joined twice, so files whose content comes out the same must be
             // absent from the preview.
             VEXOLDAP_BIND_INFO b = joinstate::kB.Info();
             ASSERT_EQ(0, VEXOLDAPBind(&b)) << Syslog::Dump();
         }},
        {"joined to another domain", [](VEXOLDAP_BIND_INFO &) {}, joinOther},
        {"joined to another domain, anonymous, without Samba",
         [](VEXOLDAP_BIND_INFO &i) {
             i.szBindDN = nullptr;
             i.szBindPW = nullptr;
         },
         [&] {
             joinOther();
             join::Remove(join::kSmbConf);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The old appliance has to be gone before the next one is built. With the assignment
        // alone, the new one would be constructed first and the old one's destructor would run
        // after it.
        app_.reset();
        app_ = std::make_unique<join::Appliance>();
        c.world();
        VEXOLDAP_BIND_INFO info = joinstate::kB.Info();
        c.options(info);
        // The world step may itself have joined a domain; its service calls and plug-in runs must
        // not count as those of the join under test.
        app_->systemctl.Clear();
        app_->plugins.Clear();
        // Taken before the preview and not just before the join, so an unlisted file that the
        // preview itself altered fails the comparison as well.
        const auto before = TakeFiles();

        KELBSzHash *files = nullptr;
        KELBSzList *list = nullptr;
        ASSERT_EQ(0, VEXOLDAPBindPreview(&info, &files, &list)) << Syslog::Dump();
        Strings actions;
        for (int i = 0; i < list->nItem; ++i) actions.push_back(KELBCSzListGet(list, i));
        // The preview may only describe. This also makes sure that what is logged further down
        // comes from the join alone.
        ASSERT_TRUE(app_->systemctl.Calls().empty());
        ASSERT_TRUE(app_->plugins.Lines().empty());

        ASSERT_EQ(0, VEXOLDAPBind(&info)) << Syslog::Dump();
        const auto after = TakeFiles();
        const Strings removed = Kind(actions, "remove"), secret = Kind(actions, "secret");
        for (const std::string &path : Watched()) {
            SCOPED_TRACE(path);
            const joinstate::FileState &was = before.at(path), &now = after.at(path);
            const char *next = KELBCSzHashGetValue(files, path.c_str());
            // The secret goes first because it follows other rules: the preview reports it by its
            // own kind of line and not through the hash, and its value is compared decrypted.
            if (path == join::kSecret) {
                EXPECT_EQ(nullptr, next) << "the secret's content is never shown";
                if (info.szBindPW) {
                    // Comparing the whole list also catches a second line about the secret.
                    EXPECT_EQ(Strings{path + " replace"}, secret);
                    EXPECT_EQ(info.szBindPW, joinstate::Secret());
                } else if (was.exists) {
                    EXPECT_EQ(Strings{path + " remove"}, secret);
                    EXPECT_FALSE(now.exists);
                } else {
                    // No password given and none stored: there is nothing to remove, so the
                    // preview must not mention it.
                    EXPECT_TRUE(secret.empty());
                    EXPECT_FALSE(now.exists);
                }
            } else if (next) {
                EXPECT_TRUE(now.exists);
                EXPECT_EQ(next, now.content);
                // A listed file must be new or have new content. One that the join would write
                // again with the same bytes does not belong in the preview.
                EXPECT_FALSE(was.exists && was.content == now.content) << "listed, but the join left it as it was";
            } else if (Has(removed, path)) {
                EXPECT_TRUE(was.exists);
                EXPECT_FALSE(now.exists);
            } else {
                // Compares existence, content, mode, owner and group but not the modification
                // time, so a rewrite with equal bytes and rights passes.
                EXPECT_TRUE(was == now) << "changed by the join, but not in the preview";
            }
        }
        // Every line names a file the join really removed.
        for (const std::string &path : removed) EXPECT_TRUE(Has(Watched(), path)) << path;
        // Both sides are ordered lists, so a call that is missing, repeated or out of order fails.
        EXPECT_EQ(Kind(actions, "service"), app_->systemctl.Calls());
        EXPECT_EQ(PluginRuns(actions), LoggedRuns(app_->plugins.Lines()));
        KELBCSzHashFree(files);
        KELBCSzListFree(list);
    }
}

// One check for both: a record the join refuses, the preview refuses with the
// same logged line, before anything is read or changed.
TEST_F(PreviewDrift, RefusesWhatTheJoinRefuses) {
    // One appliance serves all the cases, because a refusal must leave it as it was. Its logs are
    // not cleared in between, so the two checks after the loop cover every case.
    app_ = std::make_unique<join::Appliance>();
    const Case cases[] = {
        {"no host", [](VEXOLDAP_BIND_INFO &i) { i.szHost = nullptr; }},
        {"a DN without its password", [](VEXOLDAP_BIND_INFO &i) { i.szBindPW = nullptr; }},
        {"an empty password", [](VEXOLDAP_BIND_INFO &i) { i.szBindPW = ""; }},
        {"a line feed in the base DN", [](VEXOLDAP_BIND_INFO &i) { i.szBaseDN = "dc=beta,dc=test\nid_provider = x"; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VEXOLDAP_BIND_INFO info = joinstate::kB.Info();
        c.options(info);
        Syslog::Clear();
        KELBSzHash *files = nullptr;
        KELBSzList *list = nullptr;
        EXPECT_EQ(-1, VEXOLDAPBindPreview(&info, &files, &list));
        EXPECT_EQ(KELBC_ERR_ARG, KELBCErrGet());
        // The outputs stay null on refusal, so the caller has nothing to free.
        EXPECT_EQ(nullptr, files);
        EXPECT_EQ(nullptr, list);
        const auto previewed = Syslog::Lines();
        // Clearing between the two calls leaves each capture with the lines of one call, which the
        // counts of one below depend on.
        Syslog::Clear();
        EXPECT_EQ(-1, VEXOLDAPBind(&info));
        const auto joined = Syslog::Lines();
        ASSERT_EQ(1u, previewed.size());
        ASSERT_EQ(1u, joined.size());
        // The spelling is part of the logged text; changing it here alone would make the search
        // fail.
        EXPECT_NE(std::string::npos, previewed[0].text.find(" Invaild Argument (")) << previewed[0].text;
        EXPECT_EQ(joined[0].text, previewed[0].text);
    }
    EXPECT_TRUE(app_->systemctl.Calls().empty());
    EXPECT_TRUE(app_->plugins.Lines().empty());
}

}  // namespace
