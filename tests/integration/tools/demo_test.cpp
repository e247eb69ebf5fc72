// scripts/demo's steps run to their end: the embedded directory around
// scripts/demo-steps, which drives the vexoldap tool through a join, the
// listings, the policy, a password change and the leave, with the real SSSD,
// PAM and Samba on what the library wrote.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "support/process.h"

namespace {

TEST(Demo, StepsRunToTheEnd) {
    ::setenv("VEXO_BUILD_DIR", VEXO_BINARY_DIR, 1);
    vexotest::ProcessResult r = vexotest::RunProcess(
        {VEXO_BINARY_DIR "/tests/embedded_directory", "--", VEXO_SOURCE_DIR "/scripts/demo-steps"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    // Each step prints its command before the output.
    for (const char *expected : {
             "ADAPTER (the only one)",
             "$ vexoldap suggest-base --host ",
             "bind information check passed: ",
             "$ vexoldap join --host ",
             "joined example.com: ",
             "joined:         yes, to example.com\n",
             "directory users resolve: yes",
             "$ getent passwd alice\nalice:*:1001:100:",
             "$ pamtester vexo-login alice authenticate < /tmp/vexo-demo/alice-old.pw 2>&1\n"
             "Password: pamtester: successfully authenticated\n",
             "old password refused\n",
             "-c ls 2>/dev/null | grep readme\n  readme.txt",
             "\n310 users\n",
             "\n15 groups\n",
             "$ vexoldap members staff\nUSER\nalice\nbob\n2 members\n",
             "$ vexoldap policy\n",
             "pwdMinLength:            8\n",
             "password of alice changed",
             "mail of uid=alice,",
             "alice: no expiry notice due at login: the password expires in 90 days\n",
             "{\"schema\":1,\"samba\":\"ldapsam\",\"mode\":2}\n",
             "left example.com\n",
             "joined:         no\n",
             "== Summary\n",
             "alice: not found\n",
         })
        EXPECT_NE(r.out.find(expected), std::string::npos) << expected << "\n" << r.out;
    // No step failed on the way.
    EXPECT_EQ(r.out.find(": cannot "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("failed"), std::string::npos) << r.out;
}

// scripts/try: the same set-up, then a shell in the sandbox; what is typed
// there runs against the embedded directory, before any join.
TEST(Demo, TryOpensAShellBeforeTheFirstStep) {
    ::setenv("VEXO_BUILD_DIR", VEXO_BINARY_DIR, 1);
    vexotest::ProcessResult r = vexotest::RunProcess(
        {"env", "VEXO_TRY=1", VEXO_BINARY_DIR "/tests/embedded_directory", "--", VEXO_SOURCE_DIR "/scripts/demo-steps"},
        "vexoldap suggest-base --host \"$VEXO_DEMO_HOST\"\nvexoldap status\nexit\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("== A shell inside the sandbox (scripts/try)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Type first"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("dc=example,dc=com\ncn=shell\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("joined:         no\n"), std::string::npos) << r.out;
    // Stopped before the demo's first step.
    EXPECT_EQ(r.out.find("== 1. "), std::string::npos) << r.out;
}

TEST(Demo, StepsRefuseToRunOutsideTheSandbox) {
    vexotest::ProcessResult r = vexotest::RunProcess({"env", "VEXO_SANDBOX=0", VEXO_SOURCE_DIR "/scripts/demo-steps"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("run it through scripts/demo"), std::string::npos) << r.err;
}

}  // namespace
