// Faults of the world around the library: the directory server killed in
// the middle of a long search, a full /tmp, a bind secret the process may
// not read, and ID stores whose files are corrupt or cut short. Each ends
// in a clear failure (or the documented fallback), leaves no file behind,
// and the next call works once the world is mended.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "integration/browser/browser_test_util.h"
#include "kelbc_error.h"
#include "support/files.h"
#include "support/joined_appliance.h"
#include "support/slapd_fixture.h"
#include "vexoldap.h"
#include "vexosdk_config.h"

namespace join = vexotest::join;

namespace {

using browsertest::Host;

std::vector<std::string> LibraryFilesInTmp() {
    std::vector<std::string> found;
    const std::string ldifPrefix = std::to_string(getpid()) + "_";
    DIR *d = opendir("/tmp");
    while (dirent *e = d ? readdir(d) : nullptr) {
        std::string n = e->d_name;
        if (n.rfind("ldapsearch.", 0) == 0 || n.rfind("ldapmodify.", 0) == 0 || n.rfind("ldappasswd.", 0) == 0 ||
            n.rfind(ldifPrefix, 0) == 0)
            found.push_back(n);
    }
    if (d) closedir(d);
    return found;
}

std::string Left() {
    std::string s;
    for (const auto &n : LibraryFilesInTmp()) s += n + " ";
    return s;
}

// ---- the directory dies during a long search --------------------------------------

TEST(WorldFaults, DirectoryKilledInTheMiddleOfALongSearch) {
    vexotest::SlapdOptions options;
    options.users = 30000;  // far more output than the pipe and the sockets hold
    options.size_limit = 0;
    auto ldap = std::make_unique<vexotest::Slapd>(options);
    int delivered = 0, last = 0, libError = 0;
    {
        Host host = browsertest::Admin(*ldap);
        VEXOLDAP_SEARCH_REQUEST req{};
        req.szBase = "ou=people";
        req.szFilter = "(objectClass=posixAccount)";
        VEXOLDAP_RESULT r{};
        ASSERT_EQ(0, VEXOLDAPSearchInit(&host.h, &req, &r));
        VEXOLDAPErrSet(0);
        while ((last = VEXOLDAPSearchGetNext(&req, &r)) == 1) {
            if (++delivered == 100) ldap->Stop();  // SIGTERM, then SIGKILL
            // Every entry delivered is whole: its DN and its uid.
            if (!VEXOLDAPResultGetFirst(&r, "dn") || !VEXOLDAPResultGetFirst(&r, "uid")) {
                ADD_FAILURE() << "entry " << delivered << " is not whole";
                break;
            }
        }
        libError = VEXOLDAPErrGet();
        EXPECT_EQ(nullptr, r.pOutput) << "the tool has been reaped";
        VEXOLDAPSearchFree(&req, &r);
    }
    EXPECT_EQ(-1, last) << "a search cut off by the server's death must fail, not end";
    EXPECT_GE(delivered, 100);
    EXPECT_LT(delivered, 30000 + 310);
    EXPECT_NE(0, libError) << "the tool's exit status is the library error";
    EXPECT_EQ("", Left());

    // A new server: the next search works.
    ldap.reset();
    vexotest::Slapd fresh;
    Host host = browsertest::Admin(fresh);
    char dn[1024] = "";
    EXPECT_EQ(1, VEXOLDAPBrowserGetDNByUserUID(&host.h, "alice", dn, sizeof dn, nullptr));
    EXPECT_EQ(fresh.UserDN("alice"), dn);
    EXPECT_EQ("", Left());
}

// ---- a full /tmp ---------------------------------------------------------------

// A small tmpfs over /tmp, filled to the last byte, for the life of the object.
class FullTmp {
public:
    FullTmp() {
        if (mount("vexo-full-tmp", "/tmp", "tmpfs", 0, "size=128k,mode=1777") != 0)
            throw std::runtime_error(std::string("cannot mount a small /tmp: ") + std::strerror(errno));
        int fd = open("/tmp/filler", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        char block[4096] = {};
        while (fd >= 0 && write(fd, block, sizeof block) > 0) {
        }
        while (fd >= 0 && write(fd, block, 1) > 0) {
        }
        if (fd >= 0) close(fd);
    }
    ~FullTmp() { umount2("/tmp", MNT_DETACH); }
    // Names in the small /tmp besides the filler.
    static std::string Others() {
        std::string s;
        DIR *d = opendir("/tmp");
        while (dirent *e = d ? readdir(d) : nullptr) {
            std::string n = e->d_name;
            if (n != "." && n != ".." && n != "filler") s += n + " ";
        }
        if (d) closedir(d);
        return s;
    }
};

TEST(WorldFaults, FullTmp) {
    vexotest::Slapd &ldap = vexotest::Slapd::Shared();
    const std::string hostPort = ldap.HostPort();
    const std::string userDN = ldap.UserDN("carol");
    {
        FullTmp full;
        Host bound(hostPort, vexotest::kBaseDN, vexotest::kAdminDN, vexotest::kAdminPassword);

        // The search's password needs no file (it is an inherited anonymous
        // file): a bound search still works on a full /tmp.
        VEXOLDAP_SEARCH_REQUEST req{};
        VEXOLDAP_RESULT r{};
        req.szFilter = "(uid=alice)";
        EXPECT_EQ(0, VEXOLDAPSearchInit(&bound.h, &req, &r));
        EXPECT_EQ(1, VEXOLDAPSearchGetNext(&req, &r));
        EXPECT_EQ(0, VEXOLDAPSearchGetNext(&req, &r));
        VEXOLDAPSearchFree(&req, &r);
        EXPECT_EQ("", FullTmp::Others()) << "after the bound search";

        // An anonymous search needs no password file and still works.
        Host anonymous(hostPort, vexotest::kBaseDN);
        char dn[1024] = "";
        EXPECT_EQ(1, VEXOLDAPBrowserGetDNByUserUID(&anonymous.h, "alice", dn, sizeof dn, nullptr));
        EXPECT_EQ("", FullTmp::Others()) << "after the anonymous search";

        // A change file that cannot be written whole is never applied.
        VEXOLDAP_LDIF ldif;
        if (VEXOLDAPLdifInit(&ldif, nullptr) == 0) {
            VEXOLDAPLdifTargetDN(&ldif, userDN.c_str());
            VEXOLDAPLdifChangeType(&ldif, "modify");
            VEXOLDAPLdifAttrReplace(&ldif, "description", "%s", std::string(200000, 'x').c_str());
            EXPECT_EQ(-1, VEXOLDAPModify(&bound.h, &ldif, 0));
        }
        EXPECT_EQ("", FullTmp::Others()) << "after the failed modify";
    }
    EXPECT_EQ(std::string::npos, ldap.Search(userDN, "(objectClass=*)", {"description"}, "base").find("xxxx"));
    EXPECT_EQ("", Left());

    // A configuration edit on a full file system keeps the file as it was:
    // its temporary copy cannot be made.
    const std::string dir = vexotest::MakeTempDir("world-conf.", "/run");
    ASSERT_EQ(0, mount("vexo-full-conf", dir.c_str(), "tmpfs", 0, "size=16k"));
    const std::string conf = dir + "/nslcd.conf";
    vexotest::WriteFile(conf, "uri ldap://old\nbase dc=x\n", 0644);
    {
        int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        char block[1024] = {};
        while (fd >= 0 && write(fd, block, sizeof block) > 0) {
        }
        while (fd >= 0 && write(fd, block, 1) > 0) {
        }
        if (fd >= 0) close(fd);
    }
    EXPECT_EQ(-1, VEXOLDAPConfSetOne(conf.c_str(), nullptr, "uri", "ldap://new", 0));
    EXPECT_EQ("uri ldap://old\nbase dc=x\n", vexotest::ReadFile(conf));
    std::string others;
    DIR *d = opendir(dir.c_str());
    while (dirent *e = d ? readdir(d) : nullptr) {
        std::string n = e->d_name;
        if (n != "." && n != ".." && n != "filler" && n != "nslcd.conf") others += n + " ";
    }
    if (d) closedir(d);
    EXPECT_EQ("", others) << "no temporary copy left";
    umount2(dir.c_str(), MNT_DETACH);
    vexotest::RemoveTree(dir);
}

// ---- a secret the process may not read ---------------------------------------------

// Runs f in a thread without the capabilities that let root read any file
// (capabilities are per thread), so the secret's mode 0000 keeps it out.
template <class F>
void WithoutReadOverride(F f) {
    std::thread([&] {
        __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        ASSERT_EQ(0, syscall(SYS_capget, &hdr, data));
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[0].effective &= ~(1u << cap);
        ASSERT_EQ(0, syscall(SYS_capset, &hdr, data));
        f();
    }).join();
}

TEST(WorldFaults, UnreadableSecretFile) {
    auto app = std::make_unique<join::Appliance>();
    vexotest::WriteFile(join::kSssdConf,
                        "[sssd]\ndomains = corp.test\n\n[domain/corp.test]\nldap_uri = ldap://127.0.0.1:1\n"
                        "ldap_search_base = dc=corp,dc=test\nldap_default_bind_dn = cn=admin,dc=corp,dc=test\n"
                        "ssl = no\n",
                        0644);
    ASSERT_EQ(0, VEXOLDAPSecretSet("unreadable-pw"));
    ASSERT_EQ(0, chmod(join::kSecret, 0));
    WithoutReadOverride([] {
        char secret[64] = "untouched";
        KELBCErrSetEx(0, nullptr, 0);
        EXPECT_EQ(-1, VEXOLDAPSecretGet(secret, sizeof secret));
        EXPECT_EQ(KELBC_ERR_OPEN, KELBCErrGet());
        // The host builder fails with an error of its own: a secret that is
        // there but cannot be read never becomes a bind with the DN and no
        // password (only a missing file means that none is stored).
        VEXOLDAP_HOST host{};
        VEXOLDAPErrReset();
        EXPECT_EQ(-1, VEXOLDAPHostInitByBindConfigOnly(&host));
        EXPECT_EQ(LDAP_ERR_SECRET_UNREADABLE, VEXOLDAPErrGet());
        EXPECT_EQ(nullptr, host.szBindPW);
        VEXOLDAPHostFree(&host);
        // Samba's directory mode needs the password: it fails and hands Samba nothing.
        EXPECT_EQ(-1, VEXOLDAPSetSMBSupportLdapsam());
    });
    EXPECT_TRUE(app->smbpasswd.Calls().empty());
    EXPECT_EQ(join::kSmbText, vexotest::ReadFile(join::kSmbConf));
    // Mended: readable again, the same secret comes back.
    ASSERT_EQ(0, chmod(join::kSecret, 0600));
    char secret[64] = "";
    EXPECT_EQ(0, VEXOLDAPSecretGet(secret, sizeof secret));
    EXPECT_STREQ("unreadable-pw", secret);
    app.reset();
}

// ---- corrupt ID stores -----------------------------------------------------------

constexpr const char *kUidStore = "/usr/vexo/etc/private/nslcd.uid.bdb";

TEST(WorldFaults, CorruptIdStore) {
    vexotest::MakeDirs("/usr/vexo/etc/private");
    ::unlink(kUidStore);
    // A healthy store first: the numbers of a few identifiers.
    std::vector<uint32_t> numbers;
    for (int i = 0; i < 200; ++i) {
        std::string id = "uid=store" + std::to_string(i) + ",ou=people";
        numbers.push_back(VEXONslcdResolveUidNumber(id.c_str()));
        ASSERT_NE(0u, numbers.back());
    }
    const std::string healthy = vexotest::ReadFile(kUidStore);
    ASSERT_GT(healthy.size(), 8192u);

    struct Case {
        const char *name;
        std::string content;
        bool usable;  // a store (an empty file is one not yet written)
    } cases[] = {
        {"garbage", std::string(healthy.size(), '\x5a'), false},
        {"cut to its first page", healthy.substr(0, 4096), false},
        {"cut in the middle", healthy.substr(0, healthy.size() / 2), false},
        {"empty", "", true},
        {"meta pages wiped", std::string(8192, '\0') + healthy.substr(8192), false},
    };
    for (const Case &c : cases) {
        vexotest::WriteFile(kUidStore, c.content, 0600);
        // Each case runs in a child of its own, so that a store that kills
        // its reader (SIGBUS on pages the file no longer has) shows as this
        // case failing, not as the end of the test program.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A lookup never crashes; a store it cannot use gives no number
            // (0), never a guessed one another name may hold.
            uint32_t n = VEXONslcdResolveUidNumber("uid=store7,ou=people");
            if (n == 4294967295u || (n == 0) == c.usable) _exit(10);
            char back[256] = "kept";
            int rc = VEXONslcdResolveRealUid(numbers[7], back, sizeof back);
            if (rc == 0 && std::strcmp(back, "uid=store7,ou=people") != 0) _exit(11);  // answered wrong
            if (rc != 0 && (rc != -1 || std::strcmp(back, "kept") != 0)) _exit(12);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        if (WIFSIGNALED(status)) {
            ADD_FAILURE() << c.name << ": the ID lookup died of signal " << WTERMSIG(status);
        } else {
            EXPECT_EQ(0, WEXITSTATUS(status)) << c.name
                                              << ": 10 a number from a damaged store (or none from a usable one), 11 "
                                                 "wrong reverse answer, 12 bad failure";
        }
    }
    // Mended: the healthy file back, every number as before.
    vexotest::WriteFile(kUidStore, healthy, 0600);
    for (int i = 0; i < 200; ++i) {
        std::string id = "uid=store" + std::to_string(i) + ",ou=people";
        EXPECT_EQ(numbers[i], VEXONslcdResolveUidNumber(id.c_str())) << id;
    }
}

}  // namespace
