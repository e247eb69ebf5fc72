// modify_batch: one LDIF file of 10,000 replace changes applied with
// VEXOLDAPModify, against ldapmodify alone on the same file, in the same
// run. Target: within 2%. Run inside the sandbox:
//   tests/sandbox/run build/bench/bench_modify_batch [CHANGES]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "loaded_directory.h"
#include "support/slapd_fixture.h"
#include "vexoldap.h"

// Stays at global scope: declared inside the unnamed namespace below, the name would refer to a
// separate internal variable instead of the process environment that the spawned ldapmodify is
// given.
extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Writes the batch (round number in every value) with the LDIF writer; the record stays open.
bool WriteBatch(VEXOLDAP_LDIF *ldif, const vexotest::Slapd &ldap, int changes, int round) {
    if (VEXOLDAPLdifInit(ldif, nullptr) != 0) return false;
    for (int n = 1; n <= changes; ++n) {
        // Numbering starts at 1 and ends at changes, the same count main loads as users, so each
        // record targets a different user.
        std::string dn = ldap.UserDN(vexotest::GeneratedUid(n));
        VEXOLDAPLdifTargetDN(ldif, dn.c_str());
        VEXOLDAPLdifChangeType(ldif, "modify");
        VEXOLDAPLdifAttrReplace(ldif, "description", "batch round %d entry %d", round, n);
    }
    return true;
}

// Returns the raw wait status, not an exit code: 0 means ldapmodify exited normally with code 0.
// If the spawn fails, status keeps its initial -1, so callers need only compare with 0.
int ToolModify(const vexotest::Slapd &ldap, const std::string &file, const std::string &pwFile) {
    std::string uri = "ldap://" + ldap.HostPort(), dn = ldap.AdminDN();
    std::vector<std::string> args = {"/usr/bin/ldapmodify", "-x", "-H", uri, "-D", dn, "-f", file, "-y", pwFile};
    std::vector<char *> argv;
    // The pointers refer to the strings held in args, so args must not change or go out of scope
    // before the spawn.
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int status = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&fa);
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    int changes = argc > 1 ? std::atoi(argv[1]) : 10000;
    // The size limit is kept 1,000 above the number of users, 11,000 for the default 10,000.
    benchtool::LoadedDirectory directory(changes, {.size_limit = changes + 1000, .users = changes});
    const vexotest::Slapd &ldap = directory.ldap;
    const std::string &pwFile = directory.pwFile;
    VEXOLDAP_HOST host{};
    VEXOLDAPHostInit(&host);
    VEXOLDAPHostSet(&host, LDAP_HOST_ATTR_URI, ldap.HostPort().c_str());
    VEXOLDAPHostSet(&host, LDAP_HOST_ATTR_BASE_DN, ldap.BaseDN().c_str());
    VEXOLDAPHostSet(&host, LDAP_HOST_ATTR_BIND_DN, ldap.AdminDN().c_str());
    VEXOLDAPHostSet(&host, LDAP_HOST_ATTR_BIND_PW, ldap.AdminPassword().c_str());

    const int rounds = 5;
    double bestLib = 1e9, bestTool = 1e9;
    bool ok = true;
    for (int i = 0; i < rounds; ++i) {
        // The tool alone on a copy of exactly the file the library applies.
        VEXOLDAP_LDIF ldif;
        // The tool gets even round numbers and the library odd ones: 0 and 1 in the first pass, 8
        // and 9 in the last. Each batch therefore writes values that differ from those already
        // stored.
        if (!WriteBatch(&ldif, ldap, changes, 2 * i)) return 1;
        VEXOLDAPLdifClose(&ldif);
        const std::string copy = ldap.Dir() + "/batch.ldif";
        // The path is the same in each round, so without overwrite_existing the second copy would
        // fail.
        std::filesystem::copy_file(ldif.szFileName, copy, std::filesystem::copy_options::overwrite_existing);
        VEXOLDAPLdifUnlink(&ldif);
        auto t0 = Clock::now();
        // The call stands before "&& ok" so that the tool still runs, and is timed, after an
        // earlier failure.
        ok = ToolModify(ldap, copy, pwFile) == 0 && ok;
        auto t1 = Clock::now();

        if (!WriteBatch(&ldif, ldap, changes, 2 * i + 1)) return 1;
        // The clock starts after the batch is written, which keeps file generation out of the
        // library's time, as it is for the tool.
        auto t2 = Clock::now();
        ok = VEXOLDAPModify(&host, &ldif, 0) == 0 && ok;
        auto t3 = Clock::now();
        bestTool = std::min(bestTool, Seconds(t0, t1));
        bestLib = std::min(bestLib, Seconds(t2, t3));
    }
    // The last library batch carries round 2 * 5 - 1 = 9, so finding "batch round 9" on the last
    // user shows that the final run reached the end of its file.
    bool applied = ldap.Search(ldap.UserDN(vexotest::GeneratedUid(changes)), "(objectClass=*)", {"description"}, "base")
                       .find("batch round " + std::to_string(2 * rounds - 1)) != std::string::npos;
    VEXOLDAPHostFree(&host);

    std::printf("\n%-48s %12s\n", "measure", "value");
    std::printf("%-48s %12d\n", "replace changes in the file", changes);
    std::printf("%-48s %12s\n", "every run succeeded, last change applied", ok && applied ? "yes" : "NO");
    std::printf("%-48s %12.3f\n", "ldapmodify alone, best of 5 (s)", bestTool);
    std::printf("%-48s %12.3f\n", "VEXOLDAPModify, best of 5 (s)", bestLib);
    std::printf("%-48s %12.3f\n", "ratio library / tool (target <= 1.02)", bestLib / bestTool);
    // The exit code reflects success only; a ratio above the target is printed but does not fail
    // the run.
    return ok && applied ? 0 : 1;
}
