// enum_users: VEXOLDAPBrowserUserEnumAll over 100,000 users, against
// ldapsearch alone asking the same filter and attributes (output to
// /dev/null, and into a pipe drained by a reader doing nothing else), in the
// same run. Target: the library within 5% of the tool alone. Run inside the
// sandbox:
//   tests/sandbox/run build/bench/bench_enum_users [USERS]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "loaded_directory.h"
#include "support/slapd_fixture.h"
#include "tool_run.h"
#include "vexoldap.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

int LibraryEnum(const vexotest::Slapd &ldap, int *pUids) {
    VEXOLDAP_HOST host{};
    VEXOLDAPHostInit(&host);
    VEXOLDAPHostSet(&host, LDAP_HOST_ATTR_URI, ldap.HostPort().c_str());
    VEXOLDAPHostSet(&host, LDAP_HOST_ATTR_BASE_DN, ldap.BaseDN().c_str());
    VEXOLDAPHostSet(&host, LDAP_HOST_ATTR_BIND_DN, ldap.AdminDN().c_str());
    VEXOLDAPHostSet(&host, LDAP_HOST_ATTR_BIND_PW, ldap.AdminPassword().c_str());
    KELBSzList *dns = KELBCSzListAlloc(1024), *uids = KELBCSzListAlloc(1024);
    int n = VEXOLDAPBrowserUserEnumAll(&host, &dns, &uids);
    *pUids = uids ? uids->nItem : -1;
    KELBCSzListFree(dns);
    KELBCSzListFree(uids);
    VEXOLDAPHostFree(&host);
    return n;
}

// throughPipe: 0 to /dev/null, 1 into a pipe drained at once, 2 into a pipe
// whose reader waits a millisecond after each short read (writes then pile
// up in the pipe instead of waking the reader once per entry).
// With `paged`, the tool asks for pages as the library's listings do by
// default ("-E pr=1000/noprompt").
void ToolEnum(const vexotest::Slapd &ldap, const std::string &pwFile, int throughPipe, bool paged = false) {
    const benchtool::Output outputs[] = {benchtool::Output::kDevNull, benchtool::Output::kDrainedPipe,
                                         benchtool::Output::kBatchedPipe};
    std::vector<std::string> args = {"/usr/bin/ldapsearch",
                                     "-LLL",
                                     "-x",
                                     "-H",
                                     "ldap://" + ldap.HostPort(),
                                     "-D",
                                     ldap.AdminDN(),
                                     "-y",
                                     pwFile,
                                     "-b",
                                     ldap.BaseDN()};
    if (paged) args.insert(args.end(), {"-E", "pr=1000/noprompt"});
    args.insert(args.end(), {"objectClass=posixAccount", "dn", "uid"});
    benchtool::Run(args, outputs[throughPipe]);
}

}  // namespace

int main(int argc, char **argv) {
    int users = argc > 1 ? std::atoi(argv[1]) : 100000;
    benchtool::LoadedDirectory directory(users, {.size_limit = users + 1000, .users = users});
    const vexotest::Slapd &ldap = directory.ldap;
    const std::string &pwFile = directory.pwFile;

    const int rounds = 5;
    double bestLib = 1e9, bestTool = 1e9, bestPipe = 1e9, bestBatch = 1e9;
    double bestPagedLib = 1e9, bestPagedTool = 1e9;
    int listed = 0, uids = 0;
    const int pageSize = VEXOLDAPSearchPageSizeGet();
    // The paged listing (the library's default) against the paging tool.
    for (int i = 0; i < rounds; ++i) {
        auto t0 = Clock::now();
        ToolEnum(ldap, pwFile, 0, true);
        auto t1 = Clock::now();
        listed = LibraryEnum(ldap, &uids);
        auto t2 = Clock::now();
        bestPagedTool = std::min(bestPagedTool, Seconds(t0, t1));
        bestPagedLib = std::min(bestPagedLib, Seconds(t1, t2));
    }
    // Without paging, against the tool alone as before.
    VEXOLDAPSearchPageSizeSet(0);
    for (int i = 0; i < rounds; ++i) {
        auto t0 = Clock::now();
        ToolEnum(ldap, pwFile, 0);
        auto t1 = Clock::now();
        listed = LibraryEnum(ldap, &uids);
        auto t2 = Clock::now();
        ToolEnum(ldap, pwFile, 1);
        auto t3 = Clock::now();
        ToolEnum(ldap, pwFile, 2);
        auto t4 = Clock::now();
        bestBatch = std::min(bestBatch, Seconds(t3, t4));
        bestTool = std::min(bestTool, Seconds(t0, t1));
        bestLib = std::min(bestLib, Seconds(t1, t2));
        bestPipe = std::min(bestPipe, Seconds(t2, t3));
    }
    std::printf("\n%-48s %12s\n", "measure", "value");
    std::printf("%-48s %12d\n", "users listed by the library (DN and UID)", listed);
    std::printf("%-48s %12.3f\n", "ldapsearch alone to /dev/null, best of 5 (s)", bestTool);
    std::printf("%-48s %12.3f\n", "ldapsearch into a drained pipe, best of 5 (s)", bestPipe);
    std::printf("%-48s %12.3f\n", "ldapsearch into a pipe read in batches (s)", bestBatch);
    std::printf("%-48s %12.3f\n", "VEXOLDAPBrowserUserEnumAll unpaged, best of 5 (s)", bestLib);
    std::printf("%-48s %12.3f\n", "ratio library / tool (target <= 1.05)", bestLib / bestTool);
    std::printf("%-48s %12.3f\n", "ratio library / drained pipe", bestLib / bestPipe);
    std::printf("%-48s %12.3f\n", "ldapsearch -E pr=1000/noprompt alone (s)", bestPagedTool);
    std::printf("%-48s %12.3f\n", "VEXOLDAPBrowserUserEnumAll paged (default) (s)", bestPagedLib);
    std::printf("%-48s %12.3f\n", "ratio paged library / paged tool (<= 1.05)", bestPagedLib / bestPagedTool);
    VEXOLDAPSearchPageSizeSet(pageSize);
    return listed >= users && uids == listed ? 0 : 1;
}
