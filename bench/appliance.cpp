// appliance: the join as the system sees it, with the real SSSD.
//   - join to first answer: from the start of VEXOLDAPBind (its fixed 2-second
//     wait included) to the first successful `getent passwd alice`;
//   - one passwd lookup of a user SSSD has cached, and of one it has not seen
//     yet (a fresh name each time, so SSSD asks the directory), both in-process
//     (getpwnam_r through NSS and libnss_sss) and as a `getent passwd` run.
// Prints a table of minimum, median and maximum.
// Run inside the sandbox (it joins for real there):
//   tests/sandbox/run build/bench/bench_appliance [ROUNDS]
#include <pwd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/appliance.h"
#include "support/sandbox_check.h"
#include "support/slapd_fixture.h"
#include "vexoldap.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Row {
    std::string what;
    std::vector<double> ms;
};

void Print(const std::vector<Row> &rows) {
    std::printf("%-46s %8s %10s %10s %10s\n", "measure", "samples", "min ms", "median ms", "max ms");
    for (Row r : rows) {
        std::sort(r.ms.begin(), r.ms.end());
        std::printf("%-46s %8zu %10.3f %10.3f %10.3f\n", r.what.c_str(), r.ms.size(), r.ms.front(),
                    r.ms[r.ms.size() / 2], r.ms.back());
    }
}

int Join(const vexotest::Slapd &ldap) {
    VEXOLDAP_BIND_INFO *info = nullptr;
    if (VEXOLDAPBindInfoAlloc(&info) != 0) return -1;
    std::string host = ldap.HostPort(), base = ldap.BaseDN();
    info->szHost = host.c_str();
    info->szBaseDN = base.c_str();
    info->szBindDN = vexotest::kReaderDN;
    info->szBindPW = vexotest::kReaderPassword;
    info->szSSL = "start_tls";
    int rc = VEXOLDAPBind(info);
    VEXOLDAPBindInfoFree(info);
    return rc;
}

bool Lookup(const std::string &name) {
    struct passwd pw, *out = nullptr;
    char buf[4096];
    return getpwnam_r(name.c_str(), &pw, buf, sizeof buf, &out) == 0 && out != nullptr;
}

[[noreturn]] void Die(const std::string &why) {
    std::fprintf(stderr, "bench_appliance: %s\n%s\n", why.c_str(), vexotest::Appliance::Diagnostics().c_str());
    std::exit(1);
}

}  // namespace

int main(int argc, char **argv) {
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    vexotest::RequireSandbox("bench_appliance");
    vexotest::Slapd ldap;
    vexotest::Appliance box;

    Row join{"join -> first getent passwd alice", {}};
    for (int i = 0; i < rounds; ++i) {
        VEXOLDAPUnBind();
        auto t0 = Clock::now();
        if (Join(ldap) != 0) Die("the join failed");
        while (vexotest::Appliance::Getent("passwd", "alice").status != 0) {
            if (Clock::now() - t0 > std::chrono::seconds(30)) Die("alice never resolved");
        }
        join.ms.push_back(Ms(Clock::now() - t0));
    }

    const int lookups = 50 * rounds;
    Row cachedCall{"getpwnam_r, cached user", {}}, uncachedCall{"getpwnam_r, uncached user", {}};
    Row cachedTool{"getent passwd, cached user", {}}, uncachedTool{"getent passwd, uncached user", {}};
    if (!Lookup("alice")) Die("alice does not resolve");
    int next = 1;  // user0001 ... : names SSSD has not been asked for yet
    auto fresh = [&] {
        char name[32];
        std::snprintf(name, sizeof name, "user%04d", next++);
        return std::string(name);
    };
    for (int i = 0; i < lookups && next < 300; ++i) {
        auto t0 = Clock::now();
        if (!Lookup("alice")) Die("cached lookup failed");
        cachedCall.ms.push_back(Ms(Clock::now() - t0));
        std::string u = fresh();
        t0 = Clock::now();
        if (!Lookup(u)) Die(u + " does not resolve");
        uncachedCall.ms.push_back(Ms(Clock::now() - t0));
    }
    for (int i = 0; i < lookups / 5 && next < 300; ++i) {
        auto t0 = Clock::now();
        if (vexotest::Appliance::Getent("passwd", "alice").status != 0) Die("getent alice failed");
        cachedTool.ms.push_back(Ms(Clock::now() - t0));
        std::string u = fresh();
        t0 = Clock::now();
        if (vexotest::Appliance::Getent("passwd", u).status != 0) Die("getent " + u + " failed");
        uncachedTool.ms.push_back(Ms(Clock::now() - t0));
    }
    VEXOLDAPUnBind();
    Print({join, cachedCall, uncachedCall, cachedTool, uncachedTool});
    return 0;
}
