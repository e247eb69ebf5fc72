// A directory of two servers, a provider and a read-only consumer that
// replicates it: the appliance joins both, reads through whichever answers,
// and sends password changes to the provider only.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "integration/browser/browser_test_util.h"
#include "integration/passwd/passwd_test_util.h"
#include "support/files.h"
#include "support/joined_appliance.h"
#include "support/replica_pair.h"
#include "support/syslog_capture.h"
#include "vexoldap.h"
#include "vexosdk_user.h"

namespace {

using browsertest::List;
using vexotest::Syslog;
using V = std::vector<std::string>;

constexpr char kNewPassword[] = "N3w-Secret-Pw";
constexpr char kNewNtHash[] = "53A072E6488894FC7F30F5E32EEE2A4A";  // NT hash of kNewPassword

// The joined directory's host as every browsing call builds it.
struct StoredHost {
    VEXOLDAP_HOST h{};
    int rc = VEXOLDAPHostInitByBindConfigOnly(&h);
    ~StoredHost() { VEXOLDAPHostFree(&h); }
};

class Replicas : public ::testing::Test {
protected:
    // One join of both servers for the suite (a join waits 2 seconds for SSSD).
    static void SetUpTestSuite() {
        pair_ = new vexotest::ReplicaPair();
        app_ = new vexotest::join::Appliance();
        list_ = pair_->Provider().HostPort() + "," + pair_->Consumer().HostPort();
        VEXOLDAP_BIND_INFO *info = nullptr;
        ASSERT_EQ(0, VEXOLDAPBindInfoAlloc(&info));
        const std::string base = pair_->BaseDN();
        info->szHost = list_.c_str();
        info->szBaseDN = base.c_str();
        info->szBindDN = vexotest::kAdminDN;
        info->szBindPW = vexotest::kAdminPassword;
        info->szSSL = "no";
        joined_ = VEXOLDAPBind(info) == 0;
        VEXOLDAPBindInfoFree(info);
    }
    static void TearDownTestSuite() {
        delete app_;
        delete pair_;
        app_ = nullptr;
        pair_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(joined_) << Syslog::Dump();
        Syslog::Clear();
        pair_->StartProvider();
    }
    void TearDown() override { pair_->StartProvider(); }

    static std::string list_;
    static bool joined_;
    static vexotest::join::Appliance *app_;
    static vexotest::ReplicaPair *pair_;
};
std::string Replicas::list_;
bool Replicas::joined_ = false;
vexotest::join::Appliance *Replicas::app_ = nullptr;
vexotest::ReplicaPair *Replicas::pair_ = nullptr;

TEST_F(Replicas, JoinWritesBothServersAndTheStoredHostCarriesThem) {
    const std::string conf = vexotest::ReadFile(vexotest::join::kSssdConf);
    EXPECT_NE(conf.find("ldap_uri = ldap://" + pair_->Provider().HostPort() + ", ldap://" +
                        pair_->Consumer().HostPort() + "\n"),
              std::string::npos)
        << conf;
    StoredHost host;
    ASSERT_EQ(host.rc, 0);
    EXPECT_STREQ(host.h.szUri, list_.c_str());
    EXPECT_EQ(VEXOLDAPClientCheckBindInfo(nullptr), 0) << Syslog::Dump();
}

TEST_F(Replicas, ConsumerServesListingsRecordsAndMembershipsWhileTheProviderIsDown) {
    pair_->StopProvider();
    StoredHost host;
    ASSERT_EQ(host.rc, 0);
    List uids;
    EXPECT_GT(VEXOLDAPBrowserUserEnumAll(&host.h, nullptr, &uids.p), 20) << Syslog::Dump();

    VEXO_USER *user = nullptr;
    ASSERT_EQ(VEXOLDAPBrowserUserGet(&host.h, pair_->UserDN("alice").c_str(), &user, nullptr, nullptr, nullptr), 1);
    EXPECT_STREQ(user->szName, "alice");
    VEXOUserFree(user);

    List dns, names;
    EXPECT_GE(VEXOLDAPBrowserGroupEnumByUserUID(&host.h, "user0011", &dns.p, &names.p), 1);
    EXPECT_EQ(VEXOLDAPPosixCheckEnumUser(&host.h), 0);
}

TEST_F(Replicas, PasswordChangeNeedsTheProviderAndReachesTheConsumer) {
    const std::string dn = pair_->UserDN("bob");
    const V before = vexotest::ReplicaPair::Values(pair_->Consumer(), dn, "sambaNTPassword");
    ASSERT_NE(before, V{std::string("sambaNTPassword: ") + kNewNtHash});

    pair_->StopProvider();
    Syslog::Clear();
    const int down = VEXOLDAPUserSetPwd("bob", vexotest::kUserPassword, kNewPassword);
    EXPECT_NE(down, 0);
    EXPECT_TRUE(Syslog::Contains("Can't contact the provider [" + pair_->Provider().HostPort() + "]; nothing changed"))
        << Syslog::Dump();
    EXPECT_EQ(vexotest::ReplicaPair::Values(pair_->Consumer(), dn, "sambaNTPassword"), before);
    EXPECT_TRUE(passwdtest::CanBind(pair_->Consumer().Uri(), dn, vexotest::kUserPassword));

    pair_->StartProvider();
    Syslog::Clear();
    ASSERT_EQ(VEXOLDAPUserSetPwd("bob", vexotest::kUserPassword, kNewPassword), 0) << Syslog::Dump();
    EXPECT_EQ(vexotest::ReplicaPair::Values(pair_->Provider(), dn, "sambaNTPassword"),
              V{std::string("sambaNTPassword: ") + kNewNtHash});
    EXPECT_TRUE(pair_->WaitReplicated(dn, "sambaNTPassword", kNewNtHash));
}

// A first server that refuses connections costs one failed connection: the
// listing is served by the second at about the time of a plain listing.
TEST_F(Replicas, RefusedFirstServerCostsOneFailedConnection) {
    StoredHost stored;
    ASSERT_EQ(stored.rc, 0);
    browsertest::Host down(std::string(browsertest::kUnreachable) + "," + pair_->Consumer().HostPort(), pair_->BaseDN(),
                           vexotest::kAdminDN, vexotest::kAdminPassword);
    const auto start = std::chrono::steady_clock::now();
    List uids;
    EXPECT_GT(VEXOLDAPBrowserUserEnumAll(&down.h, nullptr, &uids.p), 20);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A loopback server that never answers: it listens with a backlog of one
// that a connection of its own fills, so the kernel drops every further
// connection attempt unanswered, as a server that has gone silent does.
class SilentServer {
public:
    SilentServer() {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(listen_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(listen_, 0) != 0 ||
            getsockname(listen_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
        for (int &fd : fillers_) {
            fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        }
    }
    ~SilentServer() {
        for (int fd : fillers_)
            if (fd >= 0) close(fd);
        if (listen_ >= 0) close(listen_);
    }
    std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int listen_ = -1;
    int fillers_[2] = {-1, -1};
    int port_ = 0;
};

// A first server that never answers costs one connect timeout (set to 1
// second here), then the second server answers.
TEST_F(Replicas, SilentFirstServerCostsOneConnectTimeout) {
    SilentServer silent;
    int connect = 0, run = 0;
    ASSERT_EQ(VEXOLDAPTimeoutGet(&connect, &run), 0);
    ASSERT_EQ(VEXOLDAPTimeoutSet(1, run), 0);
    browsertest::Host host(silent.HostPort() + "," + pair_->Consumer().HostPort(), pair_->BaseDN(), vexotest::kAdminDN,
                           vexotest::kAdminPassword);
    const auto start = std::chrono::steady_clock::now();
    List uids;
    const int n = VEXOLDAPBrowserUserEnumAll(&host.h, nullptr, &uids.p);
    const auto took = std::chrono::steady_clock::now() - start;
    VEXOLDAPTimeoutSet(connect, run);
    EXPECT_GT(n, 20) << Syslog::Dump();
    EXPECT_GE(took, std::chrono::milliseconds(900));  // the silent server was tried first
    EXPECT_LT(took, std::chrono::seconds(4));
}

}  // namespace
