// The bind secret file: two lines, root-owned 0600, read back by the SDK;
// never readable by others while it is written.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kelbc_error.h"
#include "support/files.h"
#include "support/sandbox_check.h"
#include "support/syslog_capture.h"
#include "vexoldap.h"
#include "vexosdk_config.h"

namespace {

// Stores a bind password through the SDK and checks the resulting file: its layout, mode and
// owner, its removal, and whether others could read it during a write. The tests share one fixed
// path, so the fixture empties it before and after each of them. The result is judged both on the
// raw text and through the SDK's own reader, which Stored wraps.
constexpr const char *kDir = "/usr/vexo/etc/private";
constexpr const char *kSecret = "/usr/vexo/etc/private/ldap.secret";

class SecretSet : public ::testing::Test {
protected:
    void SetUp() override {
        // The sandbox check goes first, because the next lines create and delete under /usr/vexo.
        vexotest::RequireSandbox("secret tests");
        vexotest::MakeDirs(kDir);
        // Removes a tree, not just a file, since one test puts a directory at this path.
        vexotest::RemoveTree(kSecret);
        vexotest::Syslog::Clear();
    }
    void TearDown() override { vexotest::RemoveTree(kSecret); }
    static std::string Stored() {
        char buf[1024] = "";
        return VEXOLDAPSecretGet(buf, sizeof buf) == 0 ? buf : "<none>";
    }
};

TEST_F(SecretSet, WritesTwoLinesReadBackByTheSdk) {
    const char *pw = "s3cret p@ss=word";
    ASSERT_EQ(0, VEXOLDAPSecretSet(pw));
    std::string text = vexotest::ReadFile(kSecret);
    ASSERT_EQ(0u, text.rfind("# secret_version=2\n", 0));
    std::string second = text.substr(text.find('\n') + 1);
    ASSERT_FALSE(second.empty());
    EXPECT_EQ('\n', second.back());
    // The closing newline is cut off first; one more newline would mean a third line.
    EXPECT_EQ(std::string::npos, second.substr(0, second.size() - 1).find('\n'));
    EXPECT_LE(second.size() - 1, 1369u);
    EXPECT_EQ(std::string::npos, text.find(pw));  // never in clear text
    struct stat st {};
    ASSERT_EQ(0, stat(kSecret, &st));
    // The mask 07777 also covers setuid, setgid and sticky, so those bits must be clear too.
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(0u, st.st_gid);
    EXPECT_EQ(pw, Stored());
    ASSERT_EQ(0, VEXOLDAPSecretSet(pw));
    EXPECT_EQ(pw, Stored());
    EXPECT_NE(text, vexotest::ReadFile(kSecret));  // a fresh encryption each time
    for (const auto &l : vexotest::Syslog::Lines()) EXPECT_EQ(std::string::npos, l.text.find(pw)) << l.text;
}

TEST_F(SecretSet, NullRemovesTheSecret) {
    ASSERT_EQ(0, VEXOLDAPSecretSet(nullptr));
    EXPECT_FALSE(vexotest::PathExists(kSecret));
    ASSERT_EQ(0, VEXOLDAPSecretSet("pw"));
    ASSERT_EQ(0, VEXOLDAPSecretSet(nullptr));
    EXPECT_FALSE(vexotest::PathExists(kSecret));
    EXPECT_EQ("<none>", Stored());
    EXPECT_TRUE(vexotest::Syslog::Lines().empty()) << vexotest::Syslog::Dump();
}

TEST_F(SecretSet, AnOldFileThatCannotBeRemovedStays) {
    // Makes the secret's path a directory with a child, which neither unlink nor rmdir can take
    // away.
    vexotest::MakeDirs(std::string(kSecret) + "/inside");
    KELBCErrSetEx(0, nullptr, 0);
    EXPECT_EQ(-1, VEXOLDAPSecretSet("pw"));
    EXPECT_EQ(KELBC_ERR_UNLINK, KELBCErrGet());
    EXPECT_TRUE(vexotest::PathExists(std::string(kSecret) + "/inside"));
}

TEST_F(SecretSet, NoFileInThePrivateDirectoryIsEverReadableByOthers) {
    int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_GE(inotify_add_watch(fd, kDir, IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB), 0);
    std::atomic<bool> stop{false};
    std::vector<std::string> exposed;
    // Written by the watcher alone and read after join(), so neither this nor the vector needs a
    // lock.
    int seen = 0;
    std::thread watcher([&] {
        alignas(inotify_event) char buf[8192];
        while (!stop.load()) {
            pollfd p{fd, POLLIN, 0};
            // The 20 ms limit lets the thread look at stop again when no event comes.
            if (poll(&p, 1, 20) <= 0) continue;
            ssize_t n = read(fd, buf, sizeof buf);
            for (ssize_t off = 0; off < n;) {
                auto *ev = reinterpret_cast<inotify_event *>(buf + off);
                // Events about the watched directory itself carry no name and are skipped.
                if (ev->len > 0) {
                    std::string path = std::string(kDir) + "/" + ev->name;
                    struct stat st {};
                    // A temporary name may be gone by now; a failed lstat just skips the event.
                    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                        ++seen;
                        if ((st.st_mode & 077) != 0) exposed.push_back(path);
                    }
                }
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        }
    });
    mode_t old = umask(0);  // a file made without an explicit mode would show
    for (int i = 0; i < 20; ++i) ASSERT_EQ(0, VEXOLDAPSecretSet("pw"));
    umask(old);
    // Gives the watcher time to drain the last events before it is told to stop.
    usleep(100 * 1000);
    stop = true;
    watcher.join();
    close(fd);
    // Without this, a watcher that saw no file at all would pass the check below.
    EXPECT_GT(seen, 0);
    EXPECT_TRUE(exposed.empty()) << exposed.front();
}

}  // namespace
