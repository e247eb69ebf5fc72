// The status value: what Publish makes of each combination of channels, the
// first failure kept over later ones, and a status carried back from a
// worker thread (vexo::ChannelMark). White-box: the C++ type is internal.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "foundation/ldap_diagnostic.h"
#include "foundation/ldap_error.h"
#include "foundation/status.h"
#include "kelbc_error.h"
#include "vexoldap.h"

namespace {

// The three C channels as a caller reads them after the call.
struct Channels {
    int result = 0;
    int library = 0;
    std::string diagnostic;
    int core = 0;
    std::string coreFile;
    int coreLine = 0;
    bool operator==(const Channels &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Channels &c) {
    return os << "{result " << c.result << ", library " << c.library << ", diagnostic '" << c.diagnostic << "', core 0x"
              << std::hex << c.core << std::dec << " " << c.coreFile << ":" << c.coreLine << "}";
}

Channels Read(int result) {
    return {result,        VEXOLDAPErrGet(),    VEXOLDAPErrGetDiagnostic(),
            KELBCErrGet(), KELBCErrorGetFile(), KELBCErrorGetLine()};
}

// What an earlier step left on every channel: a channel the status does not
// carry must still hold it afterwards.
void EarlierState() {
    VEXOLDAPErrReset();
    VEXOLDAPErrSet(49);
    vexo::SetDiagnostic("earlier text");
    KELBCErrSetEx(KELBC_ERR_READ, "earlier.cpp", 7);
}

struct Case {
    const char *name;
    vexo::Status (*make)();
    Channels want;
};

const Case kCases[] = {
    {"nothing: the result only",
     [] { return vexo::Status(); },
     {0, 49, "earlier text", KELBC_ERR_READ, "earlier.cpp", 7}},
    {"a result of 1 (found)",
     [] { return vexo::Status(1); },
     {1, 49, "earlier text", KELBC_ERR_READ, "earlier.cpp", 7}},
    {"a raw wait status",
     [] { return vexo::Status(256); },
     {256, 49, "earlier text", KELBC_ERR_READ, "earlier.cpp", 7}},
    {"core only",
     [] { return vexo::Status(-1).Core(KELBC_ERR_OPEN, "edit.cpp", 12); },
     {-1, 49, "earlier text", KELBC_ERR_OPEN, "edit.cpp", 12}},
    {"core cleared", [] { return vexo::Status(0).Core(0, "edit.cpp", 12); }, {0, 49, "earlier text", 0, "", 0}},
    {"library only",
     [] { return vexo::Status(-1).Library(LDAP_ERR_SECRET_UNREADABLE); },
     {-1, LDAP_ERR_SECRET_UNREADABLE, "earlier text", KELBC_ERR_READ, "earlier.cpp", 7}},
    {"library cleared",
     [] { return vexo::Status(0).Library(0); },
     {0, 0, "earlier text", KELBC_ERR_READ, "earlier.cpp", 7}},
    {"diagnostic only",
     [] { return vexo::Status(-1).Diagnostic("Password fails quality checking policy"); },
     {-1, 49, "Password fails quality checking policy", KELBC_ERR_READ, "earlier.cpp", 7}},
    {"library and diagnostic",
     [] { return vexo::Status(-1).Library(19).Diagnostic("in history"); },
     {-1, 19, "in history", KELBC_ERR_READ, "earlier.cpp", 7}},
    {"every channel",
     [] { return vexo::Status(-2).Core(KELBC_ERR_ATTR, "probe.cpp", 3).Library(32).Diagnostic("no such"); },
     {-2, 32, "no such", KELBC_ERR_ATTR, "probe.cpp", 3}},
    // clang-format off
    {"the position where VEXO_CORE is written", [] { return vexo::Status(-1).VEXO_CORE(KELBC_ERR_ARG); }, {-1, 49, "earlier text", KELBC_ERR_ARG, "status_whitebox_test.cpp", __LINE__}},
    // clang-format on
    {"a long file name is cut as the core error cuts it",
     [] { return vexo::Status(-1).Core(KELBC_ERR_OPEN, std::string(200, 'f').c_str(), 1); },
     {-1, 49, "earlier text", KELBC_ERR_OPEN, std::string(127, 'f'), 1}},
};

TEST(StatusPublish, EachCombinationOfChannels) {
    for (const Case &c : kCases) {
        EarlierState();
        const vexo::Status s = c.make();
        EXPECT_EQ(Read(vexo::Publish(s)), c.want) << c.name;
    }
}

// Two steps joined with Then leave what publishing them in turn leaves, for
// every pair of the table.
TEST(StatusPublish, ThenIsTheTwoInTurn) {
    for (const Case &a : kCases) {
        for (const Case &b : kCases) {
            EarlierState();
            vexo::Publish(a.make());
            const Channels inTurn = Read(vexo::Publish(b.make()));
            EarlierState();
            EXPECT_EQ(Read(vexo::Publish(vexo::Then(a.make(), b.make()))), inTurn) << a.name << " then " << b.name;
        }
    }
}

TEST(StatusPublish, CopiesCarryTheChannels) {
    const vexo::Status s = vexo::Status(-1).Core(KELBC_ERR_OPEN, "a.cpp", 1).Library(68).Diagnostic("exists");
    const vexo::Status copy = s;  // NOLINT(performance-unnecessary-copy-initialization)
    EarlierState();
    EXPECT_EQ(Read(vexo::Publish(copy)), (Channels{-1, 68, "exists", KELBC_ERR_OPEN, "a.cpp", 1}));
}

TEST(StatusFirst, KeepsTheFirstFailureOverLaterOnes) {
    vexo::Status first;
    first.KeepFirst(vexo::Status());  // successes are nothing to keep
    first.KeepFirst(vexo::Status(1));
    EXPECT_FALSE(first.Failed());
    EXPECT_EQ(first.Result(), 0);
    first.KeepFirst(vexo::Status(-1).Core(KELBC_ERR_OPEN, "first.cpp", 10).Library(50));
    first.KeepFirst(vexo::Status(-3).Core(KELBC_ERR_RENAME, "second.cpp", 20).Library(1).Diagnostic("later"));
    first.KeepFirst(vexo::Status(0));
    EarlierState();
    EXPECT_EQ(Read(vexo::Publish(first)), (Channels{-1, 50, "earlier text", KELBC_ERR_OPEN, "first.cpp", 10}));
}

TEST(StatusFirst, TheThreadsCoreErrorAsAPlatformCallLeftIt) {
    KELBCErrSetEx(KELBC_ERR_NOKEY, "file_line.cpp", 40);
    vexo::Status first = vexo::ThreadCoreFailure(KELBC_ERR_OPEN);
    // A later step records its own core error; the first one is published.
    KELBCErrSetEx(KELBC_ERR_RENAME, "commit.cpp", 90);
    first.KeepFirst(vexo::ThreadCoreFailure(KELBC_ERR_OPEN));
    EXPECT_EQ(Read(vexo::Publish(first)).core, KELBC_ERR_NOKEY);
    EXPECT_STREQ(KELBCErrorGetFile(), "file_line.cpp");
    EXPECT_EQ(KELBCErrorGetLine(), 40);
    // A failure that recorded no core error gets the fallback code.
    KELBCErrSetEx(0, nullptr, 0);
    EXPECT_EQ(vexo::ThreadCoreFailure(KELBC_ERR_OPEN).CoreValue().code, KELBC_ERR_OPEN);
    EXPECT_EQ(vexo::ThreadCoreFailure(KELBC_ERR_OPEN).Result(), -1);
}

TEST(StatusFirst, TheCoreErrorALogLineShowsBeforeThePublish) {
    KELBCErrSetEx(KELBC_ERR_NOKEY, "platform.cpp", 4);
    const vexo::Status own = vexo::Status(-1).Core(KELBC_ERR_ATTR, "merge.cpp", 8);
    EXPECT_EQ(vexo::CoreSeen(own).code, KELBC_ERR_ATTR);
    EXPECT_STREQ(vexo::CoreSeen(own).file, "merge.cpp");
    // A status without a core error of its own leaves the thread's in view.
    EXPECT_EQ(vexo::CoreSeen(vexo::Status(-1)).code, KELBC_ERR_NOKEY);
    EXPECT_EQ(vexo::CoreSeen(vexo::Status(-1)).line, 4);
    EXPECT_EQ(KELBCErrGet(), KELBC_ERR_NOKEY);  // nothing published yet
}

// What a worker's step stores, carried to the caller's thread as a status.
vexo::Status OnWorker(void (*step)(), int result) {
    vexo::Status out;
    std::thread([&] {
        const vexo::ChannelMark mark;
        step();
        out = mark.Since(result);
    }).join();
    return out;
}

struct WorkerCase {
    const char *name;
    void (*step)();
    int result;
    Channels want;
};

const WorkerCase kWorkerCases[] = {
    {"stored nothing", [] {}, 0, {0, 49, "earlier text", KELBC_ERR_READ, "earlier.cpp", 7}},
    {"core error",
     [] { KELBCErrSetEx(KELBC_ERR_ATTR, "schema.cpp", 5); },
     -3,
     {-3, 49, "earlier text", KELBC_ERR_ATTR, "schema.cpp", 5}},
    {"library error and diagnostic",
     [] {
         vexo::ErrSet(32);
         vexo::SetDiagnostic("No such object");
     },
     -2,
     {-2, 32, "No such object", KELBC_ERR_READ, "earlier.cpp", 7}},
    // A store counts even of the value the worker's thread held at the mark.
    {"library error 0 and empty diagnostic",
     [] { vexo::ErrReset(); },
     -1,
     {-1, 0, "", KELBC_ERR_READ, "earlier.cpp", 7}},
    {"every channel, the last store of each",
     [] {
         vexo::ErrSet(1);
         vexo::ErrSet(LDAP_ERR_TIMED_OUT);
         vexo::SetDiagnostic("first");
         vexo::SetDiagnostic("last");
         KELBCErrSetEx(KELBC_ERR_OPEN, "one.cpp", 1);
         KELBCErrSetEx(KELBC_ERR_READ, "two.cpp", 2);
     },
     -1,
     {-1, LDAP_ERR_TIMED_OUT, "last", KELBC_ERR_READ, "two.cpp", 2}},
};

TEST(StatusFromWorker, CarriesWhatTheWorkerStoredAndNothingElse) {
    for (const WorkerCase &c : kWorkerCases) {
        EarlierState();
        const vexo::Status s = OnWorker(c.step, c.result);
        // The caller's thread is untouched until the status is published.
        EXPECT_EQ(Read(c.result), (Channels{c.result, 49, "earlier text", KELBC_ERR_READ, "earlier.cpp", 7})) << c.name;
        EXPECT_EQ(Read(vexo::Publish(s)), c.want) << c.name;
    }
}

TEST(StatusFromWorker, AMarkOnTheSameThreadSeesOnlyLaterStores) {
    EarlierState();
    const vexo::ChannelMark mark;
    EXPECT_FALSE(mark.Since(0).HasLibrary());
    EXPECT_FALSE(mark.Since(0).HasDiagnostic());
    EXPECT_FALSE(mark.Since(0).HasCore());
    KELBCErrSetEx(KELBC_ERR_NOSECTION, "later.cpp", 3);
    const vexo::Status s = mark.Since(-1);
    EXPECT_FALSE(s.HasLibrary());
    EXPECT_FALSE(s.HasDiagnostic());
    ASSERT_TRUE(s.HasCore());
    EXPECT_EQ(s.CoreValue().code, KELBC_ERR_NOSECTION);
}

}  // namespace
