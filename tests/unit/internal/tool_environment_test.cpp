// The environment the library's children start with. OpenLDAP's tools get
// SASL_PATH naming the installed empty directory, and only while that
// directory is safe to hand them (a directory, no link, owned by root or
// us, writable by nobody else, empty); any other state of it, and any other
// tool, leaves the caller's environment as it is. With the real tools
// against a real slapd, no SASL plugin is opened and the reads still work
// over plain LDAP, StartTLS and LDAPS, bound and anonymous.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "foundation/system_paths.h"
#include "integration/engine/search_test_util.h"
#include "internal/child_process.h"
#include "internal/tool_environment.h"
#include "kelbc_error.h"
#include "support/fake_tool.h"
#include "support/files.h"
#include "support/slapd_fixture.h"
#include "vexoldap.h"

namespace {

constexpr char kDir[] = VEXO_PATH_EMPTY_SASL_DIR;

// What a fake tool at `path` sees as SASL_PATH when the library starts it.
std::string SaslPathSeenBy(const std::string &path) {
    vexotest::FakeTool fake(path, "#!/bin/sh\nprintf '%s' \"${SASL_PATH-unset}\"\n");
    vexo::ToolRun run;
    if (!vexo::RunTool(path, {path}, {}, 10, &run)) return "not started";
    return run.output;
}

// Puts the directory back as the installation makes it.
void Reinstall() {
    std::string cmd = std::string("rm -rf ") + kDir + " && mkdir -p " + kDir + " && chmod 0755 " + kDir;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}

class ToolEnvironment : public ::testing::Test {
protected:
    void SetUp() override {
        Reinstall();
        ::unsetenv("SASL_PATH");
    }
    void TearDown() override {
        Reinstall();
        ::unsetenv("SASL_PATH");
    }
};

TEST_F(ToolEnvironment, OpenLdapToolsGetTheEmptyDirectoryOnlyWhileItIsSafe) {
    const std::string dir = kDir;
    struct Case {
        const char *name;
        std::function<void()> arrange;
        bool used;
    } cases[] = {
        {"as installed", [] {}, true},
        {"missing", [&] { ASSERT_EQ(::rmdir(kDir), 0); }, false},
        {"holding a plugin", [&] { vexotest::WriteFile(dir + "/libevil.so", "x", 0644); }, false},
        {"holding any file", [&] { vexotest::WriteFile(dir + "/README", "x", 0644); }, false},
        {"holding a directory", [&] { ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0755), 0); }, false},
        {"writable by the group", [&] { ASSERT_EQ(::chmod(kDir, 0775), 0); }, false},
        {"writable by everyone", [&] { ASSERT_EQ(::chmod(kDir, 01777), 0); }, false},
        {"another user's", [&] { ASSERT_EQ(::chown(kDir, 65534, 65534), 0); }, false},
        {"a link to an empty directory",
         [&] {
             ASSERT_EQ(::rmdir(kDir), 0);
             ASSERT_EQ(::mkdir((dir + ".real").c_str(), 0755), 0);
             ASSERT_EQ(::symlink((dir + ".real").c_str(), kDir), 0);
         },
         false},
        {"a file",
         [&] {
             ASSERT_EQ(::rmdir(kDir), 0);
             vexotest::WriteFile(dir, "", 0644);
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(kDir);
        std::system((std::string("rm -rf ") + kDir + " " + kDir + ".real").c_str());
        Reinstall();
        c.arrange();
        EXPECT_EQ(vexo::EmptySaslDirUsable(), c.used);
        for (const char *tool : {VEXO_PATH_LDAPSEARCH, VEXO_PATH_LDAPMODIFY, VEXO_PATH_LDAPPASSWD}) {
            SCOPED_TRACE(tool);
            EXPECT_EQ(SaslPathSeenBy(tool), c.used ? dir : "unset");
        }
    }
    ::unlink(kDir);
    std::system((std::string("rm -rf ") + kDir + ".real").c_str());
}

TEST_F(ToolEnvironment, TheCallersSaslPathIsReplacedForOpenLdapToolsOnly) {
    ASSERT_EQ(::setenv("SASL_PATH", "/usr/lib/x86_64-linux-gnu/sasl2", 1), 0);
    EXPECT_EQ(SaslPathSeenBy(VEXO_PATH_LDAPSEARCH), kDir);
    // Other tools keep the caller's environment whole.
    EXPECT_EQ(SaslPathSeenBy(VEXO_PATH_DATE), "/usr/lib/x86_64-linux-gnu/sasl2");
    ASSERT_EQ(::rmdir(kDir), 0);
    EXPECT_EQ(SaslPathSeenBy(VEXO_PATH_LDAPSEARCH), "/usr/lib/x86_64-linux-gnu/sasl2");
}

// The real ldapsearch, run by the library through a wrapper that traces the
// files it opens: no SASL mechanism is loaded, and the entry arrives.
TEST_F(ToolEnvironment, RealSearchesLoadNoSaslPluginAndStillRead) {
    vexotest::Slapd &ldap = vexotest::Slapd::Shared();
    const std::string trace = "/tmp/vexotest-sasl-trace";
    vexotest::FakeTool wrapper(VEXO_PATH_LDAPSEARCH, "");
    vexotest::WriteFile(
        VEXO_PATH_LDAPSEARCH,
        "#!/bin/sh\nexec strace -f -qq -e trace=openat -o " + trace + " " + wrapper.RealPath() + " \"$@\"\n", 0755);
    enginetest::Host plain(ldap.HostPort(), ldap.BaseDN(), vexotest::kAdminDN, vexotest::kAdminPassword);
    enginetest::Host starttls(ldap.HostPort(), ldap.BaseDN(), vexotest::kAdminDN, vexotest::kAdminPassword,
                              LDAP_SSL_START_TLS);
    enginetest::Host ldaps(ldap.LdapsHostPort(), ldap.BaseDN(), nullptr, nullptr, LDAP_SSL_LDAPS);
    struct Case {
        const char *name;
        enginetest::Host *host;
        bool emptyDir;
    } cases[] = {
        {"plain, bound", &plain, true},
        {"StartTLS, bound", &starttls, true},
        {"LDAPS, anonymous", &ldaps, true},
        // Without the directory the tool loads the plugins as before and reads the same.
        {"plain, bound, directory missing", &plain, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.emptyDir) {
            ASSERT_EQ(::rmdir(kDir), 0);
        }
        ::unlink(trace.c_str());
        VEXOLDAP_SEARCH_REQUEST req{};
        VEXOLDAPSearchRequestInit(&req, 1);
        req.szFilter = "(uid=user0001)";
        KELBCSzListPush(&req.plistAttrs, "uid");
        enginetest::Outcome o = enginetest::RunSearch(c.host->h, req);
        VEXOLDAPSearchRequestFree(&req);
        EXPECT_EQ(o.init, 0);
        EXPECT_EQ(o.last, 0);
        ASSERT_EQ(o.entries.size(), 1u);
        EXPECT_EQ(o.entries[0][1].second, "user0001");
        ASSERT_EQ(::access(trace.c_str(), R_OK), 0) << "the wrapper did not run";
        const std::string opened = vexotest::ReadFile(trace);
        ASSERT_NE(opened.find("ldap.conf"), std::string::npos) << "the trace holds no run of the tool";
        EXPECT_EQ(opened.find("/sasl2/lib") == std::string::npos, c.emptyDir) << opened;
        if (!c.emptyDir) Reinstall();
    }
}

}  // namespace
