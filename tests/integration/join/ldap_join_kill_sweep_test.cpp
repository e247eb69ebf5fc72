// A re-join killed at each of its file replacements in turn (strace injects
// SIGKILL at the Kth rename): every file is then wholly the old join's or
// wholly the new one's (the secret two lines of one password), and the next
// call first undoes the unfinished journal, so a restoring re-join that then
// fails leaves the old join byte for byte. Real files and plug-in executables; systemctl is the stateful stand-in.
#include "integration/join/join_processes.h"

namespace join = vexotest::join;

namespace {

using namespace joinproc;

// A file of a killed re-join: wholly A's or wholly B's (the secret: A's
// bytes, or the two lines of B's password).
std::string Mixed(const std::string &path, const joinstate::FileState &now, const joinstate::State &a,
                  const joinstate::State &b) {
    if (now == a.files.at(path)) return "";
    if (path == join::kSecret) {
        if (now.exists && join::Lines(now.content).size() == 2 && now.mode == 0600 &&
            joinstate::Secret() == joinstate::kB.password)
            return "";
    } else if (now == b.files.at(path)) {
        return "";
    }
    return path + " is neither A's nor B's: [" + (now.exists ? now.content : "<none>") + "]\n";
}

TEST_F(JoinProcesses, KilledAtEachReplacementLeavesWholeFilesAndIsUndoneByTheNextCall) {
    VEXOLDAP_BIND_INFO a = joinstate::kA.Info(), b = joinstate::kB.Info();
    ASSERT_EQ(0, VEXOLDAPBind(&a)) << Syslog::Dump();
    const joinstate::State stateA = Take();
    ASSERT_EQ(0, VEXOLDAPBind(&b)) << Syslog::Dump();
    const joinstate::State stateB = Take();
    ASSERT_NE("", stateA.Diff(stateB));

    int killed = 0, withNewFiles = 0, undone = 0;
    for (int k = 1; k <= 200; ++k) {
        SCOPED_TRACE("killed at rename " + std::to_string(k));
        Put(stateA);
        ::unlink(kJournal);
        vexotest::ProcessResult r = vexotest::RunProcess(ChildArgv("joinB", k));
        if (r.status == 0) break;  // the join ran past its last rename
        ASSERT_EQ(128 + SIGKILL, r.status) << r.err;
        ++killed;
        const joinstate::State now = Take();
        std::string mixed;
        for (const auto &[path, f] : now.files) mixed += Mixed(path, f, stateA, stateB);
        EXPECT_EQ("", mixed);
        if (stateA.Diff(now) != "") ++withNewFiles;
        // The next call undoes the journal first; this restoring re-join
        // then fails (sssd cannot start) and puts that state back: A's.
        app_->systemctl.Fail("start", "sssd");
        Syslog::Clear();
        EXPECT_EQ(-1, VEXOLDAPBindOrRestore(&b));
        if (Syslog::Contains("Undoing the unfinished transaction")) ++undone;
        app_->systemctl.Heal("start", "sssd");
        EXPECT_EQ("", stateA.Diff(Take())) << Syslog::Dump();
        EXPECT_EQ(joinstate::kA.password, joinstate::Secret());
        EXPECT_EQ(1, VEXOLDAPIsBinded(0));
        EXPECT_FALSE(PathExists(kJournal));
        if (HasFailure()) break;
    }
    // A join replaces SSSD's configuration, the profile, the name-service
    // switch, Samba's configuration and the secret, and writes its journal.
    EXPECT_GE(killed, 5);
    EXPECT_GT(withNewFiles, 0) << "no kill came after a replacement";
    EXPECT_GT(undone, 0) << "no journal was left to undo";
    std::printf("re-join killed at each of its %d renames: %d left new files beside old ones, %d journals undone\n",
                killed, withNewFiles, undone);
}

}  // namespace
