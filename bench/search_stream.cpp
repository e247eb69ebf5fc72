// search_stream: one full search of 100,000 user entries through
// VEXOLDAPSearchInit / VEXOLDAPSearchGetNext, against ldapsearch alone with
// its output to /dev/null, in the same run; and the peak resident memory of
// the reading process at 10,000 and at 100,000 entries.
//
// Targets: the library within 5% of the tool alone (the parser keeps up with
// the pipe); peak memory at the two sizes differs by less than 1 MiB (the
// parse is a stream). Run inside the sandbox:
//   tests/sandbox/run build/bench/bench_search_stream [USERS]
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
#include "peak_memory.h"
#include "support/slapd_fixture.h"
#include "tool_run.h"
#include "vexoldap.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Reads every entry; returns the number delivered.
long LibrarySearch(const vexotest::Slapd &ldap, int sizeLimit) {
    VEXOLDAP_HOST host{};
    VEXOLDAPHostInit(&host);
    VEXOLDAPHostSet(&host, LDAP_HOST_ATTR_URI, ldap.HostPort().c_str());
    VEXOLDAPHostSet(&host, LDAP_HOST_ATTR_BASE_DN, ldap.BaseDN().c_str());
    VEXOLDAPHostSet(&host, LDAP_HOST_ATTR_BIND_DN, ldap.AdminDN().c_str());
    VEXOLDAPHostSet(&host, LDAP_HOST_ATTR_BIND_PW, ldap.AdminPassword().c_str());
    VEXOLDAP_SEARCH_REQUEST req{};
    VEXOLDAPSearchRequestInit(&req, 0);
    req.szFilter = "(objectClass=posixAccount)";
    req.nSizeLimit = sizeLimit;
    VEXOLDAP_RESULT r{};
    long n = 0;
    if (VEXOLDAPSearchInit(&host, &req, &r) == 0) {
        while (VEXOLDAPSearchGetNext(&req, &r) == 1) ++n;
    }
    VEXOLDAPSearchFree(&req, &r);
    VEXOLDAPHostFree(&host);
    return n;
}

// The same search by the tool alone: its output to /dev/null or, with
// `throughPipe`, drained from a pipe by a reader that does nothing else,
// which is the least any reader of the tool's output can cost.
void ToolSearch(const vexotest::Slapd &ldap, const std::string &pwFile, bool throughPipe = false) {
    benchtool::Run({"/usr/bin/ldapsearch", "-LLL", "-x", "-H", "ldap://" + ldap.HostPort(), "-D", ldap.AdminDN(), "-y",
                    pwFile, "-b", ldap.BaseDN(), "(objectClass=posixAccount)"},
                   throughPipe ? benchtool::Output::kDrainedPipe : benchtool::Output::kDevNull);
}

}  // namespace

int main(int argc, char **argv) {
    int users = argc > 1 ? std::atoi(argv[1]) : 100000;
    benchtool::LoadedDirectory directory(users, {.size_limit = users + 1000, .users = users});
    const vexotest::Slapd &ldap = directory.ldap;
    const std::string &pwFile = directory.pwFile;

    const int rounds = 5;
    double bestLib = 1e9, bestTool = 1e9, bestPipe = 1e9;
    long delivered = 0;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = Clock::now();
        ToolSearch(ldap, pwFile);
        auto t1 = Clock::now();
        delivered = LibrarySearch(ldap, 0);
        auto t2 = Clock::now();
        ToolSearch(ldap, pwFile, true);
        auto t3 = Clock::now();
        bestTool = std::min(bestTool, Seconds(t0, t1));
        bestLib = std::min(bestLib, Seconds(t1, t2));
        bestPipe = std::min(bestPipe, Seconds(t2, t3));
    }
    int small = std::min(10000, users / 10);
    long peakSmall = benchtool::PeakKiBOf([&] { return LibrarySearch(ldap, small); }, small);
    long peakLarge = benchtool::PeakKiBOf([&] { return LibrarySearch(ldap, users); }, users);

    std::printf("\n%-44s %12s\n", "measure", "value");
    std::printf("%-44s %12ld\n", "entries delivered by the library", delivered);
    std::printf("%-44s %12.3f\n", "ldapsearch alone to /dev/null, best of 5 (s)", bestTool);
    std::printf("%-44s %12.3f\n", "ldapsearch into a drained pipe, best of 5 (s)", bestPipe);
    std::printf("%-44s %12.3f\n", "library search, best of 5 (s)", bestLib);
    std::printf("%-44s %12.3f\n", "ratio library / tool (target <= 1.05)", bestLib / bestTool);
    std::printf("%-44s %12.3f\n", "ratio library / drained pipe", bestLib / bestPipe);
    std::printf("%-44s %12ld\n", ("peak RSS at " + std::to_string(small) + " entries (KiB)").c_str(), peakSmall);
    std::printf("%-44s %12ld\n", ("peak RSS at " + std::to_string(users) + " entries (KiB)").c_str(), peakLarge);
    std::printf("%-44s %12ld\n", "difference (target < 1024 KiB)", peakLarge - peakSmall);
    return delivered >= users ? 0 : 1;
}
