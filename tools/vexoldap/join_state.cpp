#include "join_state.h"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "cli.h"
#include "vexosdk_config.h"
#include "vexosdk_join.h"
#include "vexosystemd.h"

namespace vexocli {
namespace {

bool NsswitchListsSss(std::string *line) {
    std::ifstream in(SDK_NSSWITCH_CONF);
    for (std::string l; std::getline(in, l);) {
        std::istringstream words(l);
        std::string db;
        words >> db;
        if (db != "passwd:") continue;
        *line = l;
        for (std::string w; words >> w;)
            if (w == "sss") return true;
        return false;
    }
    line->clear();
    return false;
}

}  // namespace

std::vector<std::string> JoinState::Broken() const {
    std::vector<std::string> out;
    if (!configured) return out;
    if (!sssdActive) out.push_back("SSSD is not running (hint: systemctl start sssd)");
    if (!nssListsSss)
        out.push_back(
            "the name-service switch does not list sss for passwd (hint: join again, or add sss to the "
            "passwd, group and shadow lines of /etc/nsswitch.conf)");
    return out;
}

std::string JoinState::Describe() const {
    if (!configured) return "no";
    std::string s = "joined to " + domain;
    std::vector<std::string> broken = Broken();
    for (size_t i = 0; i < broken.size(); ++i) s += (i == 0 ? ", but " : "; and ") + broken[i];
    return s;
}

JoinState ReadJoinState() {
    JoinState st;
    if (::access(SDK_SSSD_CONF, R_OK) != 0 && errno == EACCES)
        ThrowPlain("reading the directory configuration (" + std::string(SDK_SSSD_CONF) +
                   ") needs root: run it as "
                   "root (e.g. with sudo)");
    st.nssListsSss = NsswitchListsSss(&st.nssLine);
    st.sssdActive = VEXOCSystemdIsActive("sssd");
    // SSSD's configuration alone does not tell: after a leave it holds the
    // template's content, which may name a domain and a server too. A join
    // also enables sssd and adds sss to the name-service switch, and a leave
    // undoes both; one of them still standing is a join with a broken part.
    char domain[1024] = "", uri[4096] = "";
    if (VEXOLDAPDomainName(domain, sizeof domain) == 0 && domain[0] &&
        VEXOLDAPConfigGet("ldap_uri", uri, sizeof uri) == 1 && uri[0] &&
        (st.sssdActive || st.nssListsSss || VEXOCSystemdIsEnabled("sssd"))) {
        st.configured = true;
        st.domain = domain;
    }
    return st;
}

void ThrowNotConfigured(bool takesHost) {
    ThrowNotJoined(takesHost ? "the appliance is not joined to a directory (join one, or name one with --host and "
                               "--base)"
                             : "the appliance is not joined to a directory (join one first: vexoldap join --help)");
}

}  // namespace vexocli
