// Every way a search ends leaves no child and no descriptor behind: the
// search's session ends its tool in one place, whichever path gets there
// (the end of the output, a cut entry, a cancel, a parse failure followed by
// the free, a result freed on its own while the tool still runs). A fake
// ldapsearch prints canned text and then ends or waits.
#include <dirent.h>
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "integration/engine/search_test_util.h"
#include "support/fake_tool.h"
#include "vexoldap.h"

using enginetest::Host;

namespace {

int OpenDescriptors() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// Children of this process, zombies included.
std::vector<std::string> Children() {
    std::vector<std::string> out;
    DIR *d = opendir("/proc");
    while (d) {
        struct dirent *e = readdir(d);
        if (!e) break;
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string pid, comm, state;
        long ppid = 0;
        if (!(stat >> pid >> comm >> state >> ppid)) continue;
        if (ppid == getpid()) out.push_back(comm + "(" + state + ")");
    }
    if (d) closedir(d);
    return out;
}

// The fake prints `output`, then runs `then` ("exit 0", "exec sleep 120", ...).
std::string Script(const std::string &output, const std::string &then) {
    std::ofstream("/tmp/fake.out", std::ios::trunc) << output;
    return "#!/bin/sh\ncat /tmp/fake.out\n" + then + "\n";
}

struct Case {
    const char *what;
    std::string output, then;
    std::vector<int> reads;       // what each VEXOLDAPSearchGetNext returns, in order
    bool openAfter;               // pOutput after the reads: the search still runs
    int libError;                 // after the last read (0: not checked)
    bool cancel = false;          // VEXOLDAPCancel while the last read waits
    bool freeResultOnly = false;  // VEXOLDAPResultFree instead of VEXOLDAPSearchFree
};

const Case kCases[] = {
    {"the output ends", "dn: cn=a\n\n", "exit 0", {1, 0}, false, 0},
    {"an entry cut by the end", "dn: cn=a\ncn: a\n", "exit 0", {-1}, false, LDAP_ERR_OUTPUT_CUT},
    {"the tool dies after an entry", "dn: cn=a\n\n", "kill -9 $$", {-1}, false, LDAP_ERR_OUTPUT_CUT},
    {"a parse failure, then the free", "dn: cn=a\ncn:: *bad*\n\n", "exec sleep 120", {-1}, true, 0},
    {"the caller stops reading", "dn: cn=a\n\ndn: cn=b\n\n", "exec sleep 120", {1}, true, 0},
    {"a cancel while the server is silent", "", "exec sleep 120", {-1}, false, LDAP_ERR_CANCELLED, true},
    {"the result freed on its own while the tool runs",
     "dn: cn=a\n\ndn: cn=b\n\n",
     "exec sleep 120",
     {1},
     true,
     0,
     false,
     true},
};

TEST(SearchSession, EveryEndLeavesNoChildAndNoDescriptor) {
    // The log's connection is made now, not by the first failure logged.
    openlog("search_session_test", LOG_NDELAY, LOG_USER);
    {
        // So is what the library makes once per process (the cancel's wake-up).
        vexotest::FakeTool fake("/usr/bin/ldapsearch", Script("", "exit 0"));
        Host host("srv", "dc=example,dc=com", "cn=admin", "s3cret");
        VEXOLDAP_SEARCH_REQUEST req{};
        VEXOLDAP_RESULT r{};
        ASSERT_EQ(0, VEXOLDAPSearchInit(&host.h, &req, &r));
        EXPECT_EQ(0, VEXOLDAPSearchGetNext(&req, &r));
        VEXOLDAPSearchFree(&req, &r);
    }
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        vexotest::FakeTool fake("/usr/bin/ldapsearch", Script(c.output, c.then));
        Host host("srv", "dc=example,dc=com", "cn=admin", "s3cret");
        const int fdsBefore = OpenDescriptors();
        const auto begun = std::chrono::steady_clock::now();
        VEXOLDAP_SEARCH_REQUEST req{};
        ASSERT_EQ(0, VEXOLDAPSearchRequestInit(&req, 0));
        VEXOLDAP_RESULT r{};
        ASSERT_EQ(0, VEXOLDAPSearchInit(&host.h, &req, &r));
        EXPECT_NE(nullptr, r.pOutput) << "a running search has a handle";
        std::thread canceller;
        if (c.cancel) {
            canceller = std::thread([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                VEXOLDAPCancel();
            });
        }
        for (int want : c.reads) EXPECT_EQ(want, VEXOLDAPSearchGetNext(&req, &r));
        if (c.libError) {
            EXPECT_EQ(c.libError, VEXOLDAPErrGet());
        }
        if (canceller.joinable()) canceller.join();
        VEXOLDAPCancelReset();
        EXPECT_EQ(c.openAfter, r.pOutput != nullptr);
        if (!c.openAfter) {
            EXPECT_TRUE(Children().empty()) << "the read that ended the search ended its tool";
        }
        if (c.freeResultOnly) {
            VEXOLDAPResultFree(&r);
            VEXOLDAPSearchRequestFree(&req);
        } else {
            VEXOLDAPSearchFree(&req, &r);
        }
        EXPECT_EQ(nullptr, r.pOutput);
        EXPECT_EQ("", [] {
            std::string s;
            for (const auto &c : Children()) s += c + " ";
            return s;
        }()) << "child left";
        EXPECT_EQ(fdsBefore, OpenDescriptors()) << "descriptor left open";
        // A tool that waits 120 s was stopped, not waited for.
        EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(60));
    }
}

// A caller's own stream of LDIF set as the output is read with the same
// reader and parser, and stays the caller's: the end of it ends the search
// (-1: no tool of ours tells its outcome) without closing the stream.
TEST(SearchSession, ACallersOwnStreamIsReadAndLeftOpen) {
    const std::string text = "dn: cn=a\ncn: a\n\ndn: cn=b\n\n";
    FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    ASSERT_NE(nullptr, f);
    VEXOLDAP_SEARCH_REQUEST req{};
    VEXOLDAP_RESULT r;
    ASSERT_EQ(0, VEXOLDAPResultInit(&r));
    r.pOutput = f;
    EXPECT_EQ(1, VEXOLDAPSearchGetNext(&req, &r));
    EXPECT_STREQ("a", VEXOLDAPResultGetFirst(&r, "cn"));
    EXPECT_EQ(1, VEXOLDAPSearchGetNext(&req, &r));
    EXPECT_STREQ("cn=b", VEXOLDAPResultGetFirst(&r, "dn"));
    EXPECT_EQ(-1, VEXOLDAPSearchGetNext(&req, &r));
    EXPECT_EQ(nullptr, r.pOutput);
    EXPECT_EQ(2, r.nEntry);
    EXPECT_EQ(0, std::fclose(f)) << "the stream is still open, the caller's to close";
    VEXOLDAPResultFree(&r);
}

}  // namespace
