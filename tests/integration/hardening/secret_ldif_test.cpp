// The Samba half of a password change holds sambaNTPassword, a password
// equivalent. ldapmodify reads that change from an inherited anonymous file
// ("-f /dev/fd/4"), so no file holding the hash exists while the tool runs,
// nor after the caller is killed (SIGKILL) in the middle of the run. A held
// fake ldapmodify shows both; the real slapd run is in the passwd tests.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/fake_tool.h"
#include "support/files.h"
#include "support/host_record.h"
#include "vexoldap.h"

namespace {

// NT hash of "password", as the change writes it.
constexpr char kHash[] = "8846F7EAEE8FB117AD06BDD830B7586C";

std::string Lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The checkout and the build directory hold the hash in this test's source
// and binaries; a checkout under /var/tmp or /run must not count.
bool OwnTree(const std::string &path) {
    for (const std::string top : {VEXO_SOURCE_DIR, VEXO_BINARY_DIR})
        if (path == top || path.rfind(top + "/", 0) == 0) return true;
    return false;
}

// Every regular file below dir (links not followed, `skip` and the project's
// own trees left out) whose content holds the hash in either case.
void FilesHoldingHash(const std::string &dir, const std::string &skip, std::vector<std::string> *found) {
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    while (dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = dir + "/" + name;
        if (path == skip || OwnTree(path)) continue;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            FilesHoldingHash(path, skip, found);
        } else if (S_ISREG(st.st_mode) && st.st_size < (16 << 20)) {
            std::ifstream in(path, std::ios::binary);
            const std::string content = Lower(std::string((std::istreambuf_iterator<char>(in)), {}));
            if (content.find(Lower(kHash)) != std::string::npos) found->push_back(path);
        }
    }
    closedir(d);
}

// Everywhere a process of the library could leave a file.
std::vector<std::string> HashOnDisk(const std::string &skip) {
    std::vector<std::string> found;
    for (const char *dir : {"/tmp", "/var/tmp", "/dev/shm", "/run"}) FilesHoldingHash(dir, skip, &found);
    return found;
}

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        out.push_back(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
        pos = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
}

bool WaitFor(const std::string &path, int ms) {
    for (int i = 0; i < ms / 10; ++i) {
        if (access(path.c_str(), F_OK) == 0) return true;
        usleep(10000);
    }
    return false;
}

TEST(SecretLdif, NoFileHoldsTheSambaHashWhileTheToolRunsOrAfterTheCallerIsKilled) {
    struct Case {
        const char *name;
        const char *dn;
        const char *dnLine;  // the change's first line, as the LDIF writer makes it
    };
    const Case cases[] = {
        {"plain DN", "uid=held,ou=people,dc=example,dc=com", "dn: uid=held,ou=people,dc=example,dc=com"},
        {"DN in base64", "uid=j\xC3\xB6rg,ou=people,dc=example,dc=com",
         "dn:: dWlkPWrDtnJnLG91PXBlb3BsZSxkYz1leGFtcGxlLGRjPWNvbQ=="},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string marks = vexotest::MakeTempDir("vexotest-held.");
        // The fake keeps its arguments and the change with the hash masked,
        // says it is running, and waits to be killed.
        vexotest::FakeTool modify(
            "/usr/bin/ldapmodify",
            "#!/bin/sh\nm=" + marks +
                "\nprintf '%s\\n' \"$@\" > $m/argv\nprev=\nfor a in \"$@\"; do [ \"$prev\" = -f ] && f=$a; "
                "prev=$a; done\nsed 's/" +
                std::string(kHash) + "/HASH/' \"$f\" > $m/ldif\n: > $m/ready\nsleep 30\n");
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setpgid(0, 0);
            vexotest::HostRecord host("127.0.0.1:1", "dc=example,dc=com", c.dn, "held-bind-pw", LDAP_SSL_NONE,
                                      "example.com");
            VEXOLDAPSambaPasswd(&host.h, "password");
            _exit(0);
        }
        setpgid(pid, pid);
        ASSERT_TRUE(WaitFor(marks + "/ready", 10000)) << "the fake ldapmodify ran";

        // The tool read the whole change, the hash in it ...
        const std::vector<std::string> ldif = Lines(vexotest::ReadFile(marks + "/ldif"));
        ASSERT_GE(ldif.size(), 7u);
        EXPECT_EQ(ldif[0], c.dnLine);
        EXPECT_EQ(ldif[6], "sambaNTPassword: HASH");
        const std::vector<std::string> argv = Lines(vexotest::ReadFile(marks + "/argv"));
        const std::vector<std::string> expected = {"-x",        "-H", "ldap://127.0.0.1:1", "-D", c.dn, "-f",
                                                   "/dev/fd/4", "-y", "/dev/fd/3"};
        ASSERT_GE(argv.size(), expected.size());
        EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + expected.size()), expected);
        // ... and no file holds it while the tool runs,
        EXPECT_EQ(HashOnDisk(marks), std::vector<std::string>{});
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status));
        // nor once the caller is dead and the tool still runs,
        EXPECT_EQ(HashOnDisk(marks), std::vector<std::string>{});
        kill(-pid, SIGKILL);
        usleep(50000);
        // nor when both are gone.
        EXPECT_EQ(HashOnDisk(marks), std::vector<std::string>{});
        vexotest::RemoveTree(marks);
    }
}

}  // namespace
