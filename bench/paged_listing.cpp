// paged_listing: 100,000 users listed by a reader whose server allows 1,000
// entries per request (as Active Directory does), through a paged search
// (VEXOLDAPSearchInitPaged, pages of 1,000), against
// `ldapsearch -E pr=1000/noprompt` alone in the same run; a window of 3
// entries (the CLI's `users --limit 3`); and the peak resident memory of the
// reading process at 10,000 and at 100,000 entries.
//
// Targets: the paged listing within 5% of the paging tool alone; the short
// window in about the time of a one-entry search; peak memory flat (less
// than 1 MiB apart). Run inside the sandbox:
//   tests/sandbox/run build/bench/bench_paged_listing [USERS]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "loaded_directory.h"
#include "peak_memory.h"
#include "support/slapd_fixture.h"
#include "tool_run.h"
#include "vexoldap.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPage = 1000;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Reads the window [offset, offset+limit) (limit 0: everything) as the
// reader, paged; with a limit the server is asked for no more than the
// window's end and reading stops there, as the CLI does.
long LibraryListing(const vexotest::Slapd &ldap, int limit, int sizeLimit = 0) {
    VEXOLDAP_HOST host{};
    VEXOLDAPHostInit(&host);
    VEXOLDAPHostSet(&host, LDAP_HOST_ATTR_URI, ldap.HostPort().c_str());
    VEXOLDAPHostSet(&host, LDAP_HOST_ATTR_BASE_DN, ldap.BaseDN().c_str());
    VEXOLDAPHostSet(&host, LDAP_HOST_ATTR_BIND_DN, vexotest::kReaderDN);
    VEXOLDAPHostSet(&host, LDAP_HOST_ATTR_BIND_PW, vexotest::kReaderPassword);
    VEXOLDAP_SEARCH_REQUEST req{};
    VEXOLDAPSearchRequestInit(&req, 0);
    req.szFilter = "(objectClass=posixAccount)";
    req.nLimit = limit;
    req.nSizeLimit = limit > 0 ? limit : sizeLimit;
    VEXOLDAP_RESULT r{};
    long n = 0;
    if (VEXOLDAPSearchInitPaged(&host, &req, kPage, &r) == 0) {
        while (VEXOLDAPSearchGetNext(&req, &r) == 1) {
            ++n;
            if (limit > 0 && r.nEntry >= limit) break;
        }
    }
    VEXOLDAPSearchFree(&req, &r);
    VEXOLDAPHostFree(&host);
    return n;
}

void ToolListing(const vexotest::Slapd &ldap, const std::string &pwFile) {
    benchtool::Run(
        {"/usr/bin/ldapsearch", "-LLL", "-x", "-H", "ldap://" + ldap.HostPort(), "-D", vexotest::kReaderDN, "-y",
         pwFile, "-b", ldap.BaseDN(), "-E", "pr=" + std::to_string(kPage) + "/noprompt", "(objectClass=posixAccount)"},
        benchtool::Output::kDevNull);
}

}  // namespace

int main(int argc, char **argv) {
    int users = argc > 1 ? std::atoi(argv[1]) : 100000;
    benchtool::LoadedDirectory directory(users, {.reader_page_limit = kPage, .users = users},
                                         vexotest::kReaderPassword);
    const vexotest::Slapd &ldap = directory.ldap;
    const std::string &pwFile = directory.pwFile;

    const int rounds = 5;
    double bestLib = 1e9, bestTool = 1e9, bestWindow = 1e9;
    long delivered = 0, windowed = 0;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = Clock::now();
        ToolListing(ldap, pwFile);
        auto t1 = Clock::now();
        delivered = LibraryListing(ldap, 0);
        auto t2 = Clock::now();
        windowed = LibraryListing(ldap, 3);
        auto t3 = Clock::now();
        bestTool = std::min(bestTool, Seconds(t0, t1));
        bestLib = std::min(bestLib, Seconds(t1, t2));
        bestWindow = std::min(bestWindow, Seconds(t2, t3));
    }
    int small = std::min(10000, users / 10);
    long peakSmall = benchtool::PeakKiBOf([&] { return LibraryListing(ldap, 0, small); }, small);
    long peakLarge = benchtool::PeakKiBOf([&] { return LibraryListing(ldap, 0, users); }, users);

    std::printf("\n%-48s %12s\n", "measure", "value");
    std::printf("%-48s %12ld\n", "entries delivered by the paged listing", delivered);
    std::printf("%-48s %12.3f\n", "ldapsearch -E pr=1000/noprompt alone, best of 5 (s)", bestTool);
    std::printf("%-48s %12.3f\n", "library paged listing, best of 5 (s)", bestLib);
    std::printf("%-48s %12.3f\n", "ratio library / tool (target <= 1.05)", bestLib / bestTool);
    std::printf("%-48s %12.4f\n", "window of 3 entries (users --limit 3), best (s)", bestWindow);
    std::printf("%-48s %12ld\n", ("peak RSS at " + std::to_string(small) + " entries (KiB)").c_str(), peakSmall);
    std::printf("%-48s %12ld\n", ("peak RSS at " + std::to_string(users) + " entries (KiB)").c_str(), peakLarge);
    std::printf("%-48s %12ld\n", "difference (target < 1024 KiB)", peakLarge - peakSmall);
    return delivered >= users && windowed == 3 ? 0 : 1;
}
