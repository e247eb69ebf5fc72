// Two joins and a leave started at once, in separate processes, round after
// round: each call ends (succeeds or fails cleanly, never dies), no journal
// is left, and the state is always one complete join (every file of that
// join, its secret decrypting to its password, sssd enabled and running) or
// none (no secret, SSSD's configuration the template's, sssd stopped).
// Real files and plug-in executables; systemctl is the stateful stand-in.
#include "integration/join/join_processes.h"

namespace join = vexotest::join;

namespace {

using namespace joinproc;

TEST_F(JoinProcesses, TwoJoinsAndALeaveAtOnceLeaveOneWholeJoinOrNone) {
    VEXOLDAP_BIND_INFO a = joinstate::kA.Info(), b = joinstate::kB.Info();
    ASSERT_EQ(0, VEXOLDAPBind(&a));
    const joinstate::State stateA = Take();
    ASSERT_EQ(0, VEXOLDAPBind(&b));
    const joinstate::State stateB = Take();
    const int rounds = 20;
    int joined = 0, left = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<pid_t> pids;
        for (const char *what : {"joinA", "leave", "joinB"}) {
            std::string log = "/tmp/join-child.log";
            pids.push_back(vexotest::SpawnProcess(ChildArgv(what, 0), log));
        }
        for (pid_t pid : pids) {
            int status = 0;
            ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
            EXPECT_TRUE(WIFEXITED(status)) << "a call died";
        }
        EXPECT_FALSE(PathExists(kJournal));
        const joinstate::State now = Take();
        if (VEXOLDAPIsBinded(0)) {
            ++joined;
            char domain[64] = "";
            ASSERT_EQ(0, VEXOLDAPDomainName(domain, sizeof domain));
            bool isA = std::string(domain) == "alpha.test";
            const joinstate::State &want = isA ? stateA : stateB;
            for (const char *path : {join::kSssdConf, join::kProfile, join::kNsswitch, join::kSmbConf})
                EXPECT_TRUE(now.files.at(path) == want.files.at(path)) << path << ":\n" << now.files.at(path).content;
            EXPECT_EQ((isA ? joinstate::kA : joinstate::kB).password, joinstate::Secret());
            EXPECT_EQ(2u, join::Lines(ReadFile(join::kSecret)).size());
            EXPECT_TRUE(now.sssdActive && now.sssdEnabled);
        } else {
            ++left;
            EXPECT_FALSE(PathExists(join::kSecret));
            EXPECT_EQ(join::kTemplateText, ReadFile(join::kSssdConf));
            EXPECT_FALSE(now.sssdActive || now.sssdEnabled);
        }
        if (HasFailure()) break;
    }
    std::printf("%d rounds: %d ended joined, %d ended left\n", rounds, joined, left);
}

}  // namespace
