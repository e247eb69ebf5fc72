// Single reads on a joined appliance, side by side with one ldapsearch of the
// same entry: a user record read the way a management page does it (host
// built from the stored configuration with its server type, then
// VEXOLDAPBrowserUserGet), once with the server type probed before every
// read as it used to be and once as the library does it now; and a whole
// `vexoldap status` run of the command-line tool.
//
// Three rows show the fuller build (VEXOLDAPHostInitByBindConfig: server type
// and schema classes): the two probes in turn as it used to make them, both
// probed now (type check and schema probe at the same time: the stored
// configuration's time stamp is moved first, so nothing kept counts), and
// within the time the type and classes are kept.
//
// Targets: the page's read at most 1.3 tool runs, `vexoldap status` at most 3.
// More rows show what a status run holds besides its searches: the tool's
// start-up, the joined check's service query and the whole joined check, and
// the host read from the stored configuration without a search. The unit
// is ldapsearch as anyone runs it; two rows show it as the library starts it
// (an empty SASL plugin path: no SASL mechanism loaded), alone and six at once.
// BENCH_TRACE_STATUS=PATH also writes PATH.vexo and PATH.other (strace of one
// warm status run per make: each tool's start and end, to see which searches
// overlap).
// Run inside the sandbox (it starts its own slapd and writes the appliance's
// configuration there):
//   tests/sandbox/run build/bench/bench_single_read
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/system_paths.h"
#include "support/fake_tool.h"
#include "support/files.h"
#include "support/joined_appliance.h"
#include "support/ldif_data.h"
#include "support/sandbox_check.h"
#include "support/slapd_fixture.h"
#include "tool_run.h"
#include "vexoldap.h"

namespace join = vexotest::join;

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 41;

double Ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The page's read: a host from the stored configuration, then the user.
// `probeEveryTime` repeats what every such build did before the server type
// was kept: the probe runs again whatever is known.
bool PageRead(const std::string &userDN, bool probeEveryTime) {
    VEXOLDAP_HOST host{};
    int rc;
    if (probeEveryTime) {
        rc = VEXOLDAPHostInitByBindConfigOnly(&host) < 0 ? -1 : (VEXOLDAPBrowserCheckServerType(&host) < 0 ? 0 : 1);
    } else {
        rc = VEXOLDAPHostInitByBindConfigWithServerType(&host);
    }
    VEXOLDAP_PWD_INFO pwd{};
    const bool ok = rc == 1 && VEXOLDAPBrowserUserGet(&host, userDN.c_str(), nullptr, &pwd, nullptr, nullptr) == 1;
    VEXOLDAPHostFree(&host);
    return ok;
}

// Runs argv, output thrown away; its exit status.
int RunQuiet(std::vector<std::string> args) {
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int status = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&fa);
    return status;
}

std::string CliPath() {
    char self[PATH_MAX] = "";
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
    dir.erase(dir.rfind('/'));                   // build/bench
    return dir + "/../tools/vexoldap/vexoldap";  // build/tools/vexoldap/vexoldap
}

struct Row {
    std::string name;
    double ms;
};

// One make of directory: the rows measured side by side, round by round.
std::vector<Row> Measure(const char *make, bool vexoconf) {
    vexotest::SlapdOptions o;
    o.vexoconf = vexoconf;
    o.users = 50;
    vexotest::Slapd ldap(o);
    join::Joined joined({ldap.HostPort(), ldap.BaseDN(), ldap.AdminDN(), ldap.AdminPassword()});
    // The service manager as the appliance tests have it (the stand-in that
    // answers queries from its pid files with shell builtins), not the
    // recording fake, whose cost grows with every call it has recorded. SSSD
    // counts as running while its pid file names a live process: this one.
    vexotest::FakeTool systemctl("/usr/bin/systemctl", vexotest::ReadFile(std::string(VEXO_SOURCE_DIR) +
                                                                          "/tests/sandbox/fakes/appliance-systemctl"));
    vexotest::WriteFile("/run/sssd.pid", std::to_string(::getpid()) + "\n", 0644);
    const std::string uid = vexotest::GeneratedUid(7);
    const std::string userDN = ldap.UserDN(uid);
    const std::string pwFile = "/tmp/bench-single-read.pw";
    vexotest::WriteFile(pwFile, ldap.AdminPassword(), 0600);
    const std::string cli = CliPath();

    auto run = [&](std::vector<std::string> env) {
        benchtool::Run({"/usr/bin/ldapsearch", "-LLL", "-x", "-H", "ldap://" + ldap.HostPort(), "-D", ldap.AdminDN(),
                        "-y", pwFile, "-b", userDN, "-s", "base"},
                       benchtool::Output::kDrainedPipe, std::move(env));
    };
    // The unit of the table: ldapsearch as anyone runs it.
    auto tool = [&] { run({}); };
    // ldapsearch as the library starts it: with the empty SASL plugin path,
    // so that it loads no SASL mechanism.
    auto lightTool = [&] { run({std::string("SASL_PATH=") + VEXO_PATH_EMPTY_SASL_DIR}); };
    // Six runs of one of those at the same time, each from a thread of its own.
    auto sixAtOnce = [](const std::function<void()> &one) {
        std::vector<std::thread> at;
        for (int i = 0; i < 6; ++i) at.emplace_back(one);
        for (std::thread &t : at) t.join();
        return true;
    };
    // One host built from the stored configuration by `build`, then freed:
    // whether the build gave `expected`.
    auto built = [](int (*build)(VEXOLDAP_HOST *), int expected) {
        VEXOLDAP_HOST host{};
        const bool ok = build(&host) == expected;
        VEXOLDAPHostFree(&host);
        return ok;
    };
    struct Step {
        std::string name;
        std::function<bool()> run;
    };
    std::vector<Step> steps = {
        {"ldapsearch of the entry alone",
         [&] {
             tool();
             return true;
         }},
        {"page read, type probed every time (before)", [&] { return PageRead(userDN, true); }},
        {"page read, type kept (now)", [&] { return PageRead(userDN, false); }},
        {"vexoldap status",
         [&] {
             return RunQuiet({cli, "status"}) == 0;
         }},
        // The floor of one round of status's reads after the type check: as
        // many searches as it makes then, all at once.
        {"6 ldapsearch of the entry at once", [&] { return sixAtOnce(tool); }},
        {"ldapsearch as the library starts it",
         [&] {
             lightTool();
             return true;
         }},
        {"6 of those at once", [&] { return sixAtOnce(lightTool); }},
        // What any run of the tool costs before it asks anything.
        {"vexoldap --version (start-up only)",
         [&] {
             return RunQuiet({cli, "--version"}) == 0;
         }},
        // The joined check that status makes first asks the service
        // manager (in the sandbox the stand-in, a shell script).
        {"systemctl is-active sssd (stand-in)",
         [&] {
             return RunQuiet({"/usr/bin/systemctl", "is-active", "--quiet", "sssd"}) == 0;
         }},
        // The joined check itself: the stored domain, the name-service
        // switch and the service query.
        {"joined check (VEXOLDAPSSSDDomainSectionGet)",
         [&] {
             char section[1024];
             return VEXOLDAPSSSDDomainSectionGet(section, sizeof section) == 1;
         }},
        {"full build, probes in turn (before)",
         [&] {
             VEXOLDAP_HOST host{};
             const bool ok = VEXOLDAPHostInitByBindConfigOnly(&host) == 0 &&
                             VEXOLDAPBrowserCheckServerType(&host) == 0 && VEXOLDAPHostGetSupportedSchema(&host) == 0;
             VEXOLDAPHostFree(&host);
             return ok;
         }},
        {"full build, both probed (now)",
         [&] {
             ::utimensat(AT_FDCWD, "/etc/sssd/sssd.conf", nullptr, 0);  // a new configuration to the cache
             return built(VEXOLDAPHostInitByBindConfig, 1);
         }},
        {"full build, type and classes kept (now)", [&] { return built(VEXOLDAPHostInitByBindConfig, 1); }},
        // Reading the stored configuration and secret, no search.
        {"host from the stored configuration only", [&] { return built(VEXOLDAPHostInitByBindConfigOnly, 0); }},
    };
    for (Step &s : steps) {
        if (!s.run()) {  // warm up, and check it works
            std::fprintf(stderr, "%s: '%s' failed\n", make, s.name.c_str());
            std::exit(1);
        }
    }
    std::vector<std::vector<double>> times(steps.size());
    for (int r = 0; r < kRounds; ++r) {
        for (size_t i = 0; i < steps.size(); ++i) {
            const auto t0 = Clock::now();
            steps[i].run();
            times[i].push_back(Ms(t0, Clock::now()));
        }
    }
    // Traced after the rounds, so that the run traced is a warm one.
    if (const char *trace = std::getenv("BENCH_TRACE_STATUS"))  // where a status run spends its time
        RunQuiet({"/usr/bin/strace", "--seccomp-bpf", "-f", "-ttt", "-e", "trace=execve,wait4,exit_group", "-o",
                  std::string(trace) + "." + (vexoconf ? "vexo" : "other"), cli, "status"});
    std::vector<Row> rows;
    for (size_t i = 0; i < steps.size(); ++i) rows.push_back({steps[i].name, Median(times[i])});
    ::unlink(pwFile.c_str());
    ::unlink("/run/sssd.pid");
    vexotest::RemoveTree("/run/appliance-systemctl");
    return rows;
}

}  // namespace

int main() {
    if (!vexotest::InSandbox()) {
        std::fprintf(stderr,
                     "bench_single_read writes the appliance's configuration: run it through tests/sandbox/run\n");
        return 2;
    }
    bool met = true;
    for (const auto &[make, vexoconf] :
         {std::pair{"directory of another make", false}, std::pair{"directory of the appliance's make", true}}) {
        const std::vector<Row> rows = Measure(make, vexoconf);
        const double toolMs = rows[0].ms;
        std::printf("\n%s, median of %d rounds side by side\n", make, kRounds);
        std::printf("  %-46s %9s %12s\n", "call", "ms", "tool runs");
        for (const Row &r : rows) std::printf("  %-46s %9.2f %12.2f\n", r.name.c_str(), r.ms, r.ms / toolMs);
        const double page = rows[2].ms / toolMs, status = rows[3].ms / toolMs;  // by position
        std::printf("  page read target <= 1.3 tool runs: %s; vexoldap status target <= 3: %s\n",
                    page <= 1.3 ? "met" : "MISSED", status <= 3 ? "met" : "MISSED");
        met = met && page <= 1.3 && status <= 3;
    }
    return met ? 0 : 1;
}
