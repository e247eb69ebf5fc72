// down_first_server: the cost of a listing when the first of two servers is
// down (refuses connections), against the same listing with only the server
// that answers. The OpenLDAP tools try the servers of "-H" in turn, so the
// difference is one failed connection. Run inside the sandbox:
//   tests/sandbox/run build/bench/bench_down_first_server [USERS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/slapd_fixture.h"
#include "vexoldap.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int Listing(const vexotest::Slapd &ldap, const std::string &servers) {
    VEXOLDAP_HOST host{};
    VEXOLDAPHostInit(&host);
    VEXOLDAPHostSet(&host, LDAP_HOST_ATTR_URI, servers.c_str());
    VEXOLDAPHostSet(&host, LDAP_HOST_ATTR_BASE_DN, ldap.BaseDN().c_str());
    VEXOLDAPHostSet(&host, LDAP_HOST_ATTR_BIND_DN, vexotest::kReaderDN);
    VEXOLDAPHostSet(&host, LDAP_HOST_ATTR_BIND_PW, vexotest::kReaderPassword);
    KELBSzList *uids = KELBCSzListAlloc(1024);
    int n = VEXOLDAPBrowserUserEnumAll(&host, nullptr, &uids);
    KELBCSzListFree(uids);
    VEXOLDAPHostFree(&host);
    return n;
}

}  // namespace

int main(int argc, char **argv) {
    int users = argc > 1 ? std::atoi(argv[1]) : 1000;
    vexotest::Slapd ldap({.reader_page_limit = 1000, .users = users});
    const std::string up = ldap.HostPort();
    const std::string down = "127.0.0.1:1," + up;  // nothing listens on port 1

    const int rounds = 21;
    std::vector<double> tUp, tDown;
    int nUp = 0, nDown = 0;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = Clock::now();
        nUp = Listing(ldap, up);
        auto t1 = Clock::now();
        nDown = Listing(ldap, down);
        auto t2 = Clock::now();
        tUp.push_back(Seconds(t0, t1));
        tDown.push_back(Seconds(t1, t2));
    }
    std::printf("\n%-48s %12s\n", "measure", "value");
    std::printf("%-48s %12d\n", "users listed (first server up / down)", nUp);
    std::printf("%-48s %12.4f\n", "listing, one server, median of 21 (s)", Median(tUp));
    std::printf("%-48s %12.4f\n", "listing, first of two down, median of 21 (s)", Median(tDown));
    std::printf("%-48s %12.4f\n", "cost of the down server (s)", Median(tDown) - Median(tUp));
    return nUp > 0 && nDown == nUp ? 0 : 1;
}
