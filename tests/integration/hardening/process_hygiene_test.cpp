// Process hygiene, checked while the tools run. Every tool the library
// starts (ldapsearch, ldapmodify, ldappasswd, smbpasswd, sss_cache,
// systemctl, cp) is replaced by this test program itself, which records
// what it was given (its open descriptors from /proc/self/fd, its command
// line, its environment, its standard input, the files its arguments name)
// and then plays the tool. Children get exactly standard input, output and
// error (the search's standard error being its error file), never a
// descriptor of ours, never a password in their arguments or environment;
// the files that carry passwords are owner-only. While a real ldapsearch
// runs, every file the library has created in /tmp is private to us; and
// with debug on, no log line shows a password.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "integration/browser/browser_test_util.h"
#include "kelbc_error.h"
#include "support/fake_tool.h"
#include "support/files.h"
#include "support/joined_appliance.h"
#include "support/slapd_fixture.h"
#include "support/syslog_capture.h"
#include "vexoldap.h"

namespace join = vexotest::join;

// Runs the library against tools that are this same program, and checks what each child process
// was given. Recorder puts a shell script at a tool's path; the script starts this program again
// with VEXO_HYGIENE_DIR set, g_playing sees the variable during start-up, and PlayTool() writes
// one numbered record and exits. Back in the test, Recorder::Calls() turns the records into Call
// values for the Expect helpers. The names and line formats that PlayTool() writes must therefore
// stay in step with what Calls() and ExpectPrivateFile() read.
extern char **environ;

namespace {

// ---- the test program as the tool --------------------------------------------

std::string ReadFd(int fd) {
    // Reads to the end of the input, retrying an interrupted read; any other error ends it with
    // the bytes read so far.
    std::string s;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        s.append(buf, static_cast<size_t>(n));
    }
    return s;
}

// A file that cannot be opened gives the same empty string as an empty file. PlayTool() relies on
// this for the optional stdout and status files.
std::string Slurp(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::string s = ReadFd(fd);
    close(fd);
    return s;
}

// Loops because write may take only part of the text. The mode keeps the records, which can hold
// passwords, owner-only.
void Put(const std::string &path, const std::string &text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
}

// Records one call below dir/calls/N and answers from dir/stdout and
// dir/status; with VEXO_HYGIENE_EXEC the real tool then runs instead.
[[noreturn]] void PlayTool(const std::string &dir) {
    // What is open, before this program opens anything of its own.
    std::string fds;
    // Probing each number with fcntl opens nothing, whereas listing /proc/self/fd would add the
    // listing's own descriptor to the record.
    for (int fd = 0; fd < 1024; ++fd) {
        if (fcntl(fd, F_GETFD) < 0) continue;
        char target[512] = "";
        // readlink adds no terminator, so one byte is kept free for it.
        ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
        if (n > 0) target[n] = '\0';
        fds += std::to_string(fd) + " " + target + "\n";
    }
    // The arguments come as one block, each ended by a NUL, so this string has NULs inside it. The
    // first is this program's own path, since the script started it; the tool's arguments follow.
    std::string argv = Slurp("/proc/self/cmdline");
    std::string env;
    for (char **e = environ; *e; ++e) env += std::string(*e) + '\n';
    // Reading a terminal would wait for someone to type, so only other inputs are read, up to
    // their end.
    std::string input = isatty(0) ? "" : ReadFd(0);
    // The files named by the arguments, as the tool sees them.
    std::string files;
    // c_str() + p stops at the next NUL and p then steps over it: for "ab\0c\0" p goes 0, 3, 5.
    for (size_t p = 0; p < argv.size();) {
        std::string arg = argv.c_str() + p;
        p += arg.size() + 1;
        struct stat st {};
        // A descriptor handed over as /dev/fd/N is looked at through the link.
        const bool inherited = arg.rfind("/dev/fd/", 0) == 0 && stat(arg.c_str(), &st) == 0;
        // For /tmp paths lstat does not follow links, so a symbolic link is recorded as "other"
        // and not as the file it points to.
        if (inherited || (arg.rfind("/tmp/", 0) == 0 && lstat(arg.c_str(), &st) == 0)) {
            char line[1024];
            std::snprintf(line, sizeof line, "%s %o %u %lu %s\n", arg.c_str(), st.st_mode & 07777,
                          static_cast<unsigned>(st.st_uid), static_cast<unsigned long>(st.st_nlink),
                          S_ISREG(st.st_mode) ? "file" : "other");
            // One line of path, octal mode, owner, link count and kind, then a content line.
            // ExpectPrivateFile() builds the same text to search for.
            files += line;
            files += "content " + Slurp(arg) + "\n";
        }
    }
    mkdir((dir + "/calls").c_str(), 0700);
    std::string call;
    // mkdir either creates the directory or fails, so two tools running at once cannot take the
    // same number. Any error but EEXIST would repeat for ever, hence the exit.
    for (int n = 1;; ++n) {
        call = dir + "/calls/" + std::to_string(n);
        if (mkdir(call.c_str(), 0700) == 0) break;
        if (errno != EEXIST) _exit(126);
    }
    Put(call + "/fds", fds);
    Put(call + "/argv", argv);
    Put(call + "/env", env);
    Put(call + "/stdin", input);
    // Written last: Calls() takes the presence of this file as the sign that the other four are
    // there.
    Put(call + "/files", files);
    if (const char *real = getenv("VEXO_HYGIENE_EXEC")) {
        std::vector<char *> args;
        for (size_t p = 0; p < argv.size();) {
            // The pointers go straight into argv's buffer, where each argument already ends in a
            // NUL, so argv must not change before execv.
            args.push_back(argv.data() + p);
            p += std::strlen(argv.data() + p) + 1;
        }
        args.push_back(nullptr);
        execv(real, args.data());
        // Reached only when execv fails, as on success it does not return.
        _exit(127);
    }
    std::string out = Slurp(dir + "/stdout");
    if (!out.empty() && write(1, out.data(), out.size()) < 0) _exit(125);
    std::string status = Slurp(dir + "/status");
    // With no status file the tool succeeds. _exit skips static destructors and exit handlers,
    // which suits a process still in the middle of its static initialisation.
    _exit(status.empty() ? 0 : std::atoi(status.c_str()));
}

// Runs before the tests are even registered: a program started as a tool
// records and plays it, and never reaches main.
const bool g_playing = [] {
    // Without the variable this is an ordinary test run and start-up goes on. The value of
    // g_playing does not matter; its initialiser is there for this call.
    if (const char *dir = getenv("VEXO_HYGIENE_DIR")) PlayTool(dir);
    return false;
}();

// ---- the test's side -----------------------------------------------------------

std::string SelfPath() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0) return "";
    buf[n] = '\0';
    return buf;
}

// One recorded run of a tool. The map keeps descriptors in ascending order, which the Expect
// helpers need when they compare them with a list.
struct Call {
    std::map<int, std::string> fds;  // descriptor -> what it is
    std::vector<std::string> argv;
    std::string env, input, files;
};

// A tool played by this program.
class Recorder {
public:
    // FakeTool is created with a placeholder because RealPath() is needed to build the final
    // script, which then overwrites the placeholder. The script uses exec, so this program takes
    // over the shell's process with its descriptors, and "$@" passes the arguments on unchanged.
    explicit Recorder(const std::string &path, bool runReal = false) : dir_(vexotest::MakeTempDir("hygiene.")) {
        std::string script = "#!/bin/sh\nVEXO_HYGIENE_DIR='" + dir_ + "'";
        tool_ = std::make_unique<vexotest::FakeTool>(path, "#!/bin/sh\nexit 0\n");
        if (runReal) script += " VEXO_HYGIENE_EXEC='" + tool_->RealPath() + "'";
        script += " exec '" + SelfPath() + "' \"$@\"\n";
        vexotest::WriteFile(path, script, 0755);
        chmod(path.c_str(), 0755);
    }
    ~Recorder() {
        // The fake goes before the directory, because its script names that directory for as long
        // as it can be run.
        tool_.reset();
        vexotest::RemoveTree(dir_);
    }
    // Sets what the played tool prints, so call it before the tool runs. It has no effect with
    // runReal, where PlayTool() executes the real tool before it gets to this file.
    void Output(const std::string &text) { vexotest::WriteFile(dir_ + "/stdout", text); }
    std::vector<Call> Calls() const {
        std::vector<Call> calls;
        // Numbers start at 1 without gaps, so the first one lacking a finished record ends the
        // list.
        for (int n = 1;; ++n) {
            std::string c = dir_ + "/calls/" + std::to_string(n);
            if (!vexotest::PathExists(c + "/files")) break;
            Call call;
            for (const auto &l : join::Lines(vexotest::ReadFile(c + "/fds"))) {
                // Only the first space separates, as targets can contain spaces: "2 /memfd:x
                // (deleted)" gives key 2 and "/memfd:x (deleted)".
                size_t sp = l.find(' ');
                call.fds[std::atoi(l.substr(0, sp).c_str())] = l.substr(sp + 1);
            }
            std::string argv = vexotest::ReadFile(c + "/argv");
            for (size_t p = 0; p < argv.size();) {
                // An empty argument is kept as an empty string, and p still moves on by one.
                call.argv.emplace_back(argv.c_str() + p);
                p += call.argv.back().size() + 1;
            }
            call.env = vexotest::ReadFile(c + "/env");
            call.input = vexotest::ReadFile(c + "/stdin");
            call.files = vexotest::ReadFile(c + "/files");
            calls.push_back(call);
        }
        return calls;
    }

private:
    std::string dir_;
    std::unique_ptr<vexotest::FakeTool> tool_;
};

// Descriptors of ours that no child may inherit: opened without close-on-exec.
struct StrayDescriptors {
    // Without O_CLOEXEC this and the pipe survive an exec, so they would show up in the child's
    // record if the library did not keep them back.
    int file = open("/dev/null", O_RDONLY);
    int pipe[2] = {-1, -1};
    StrayDescriptors() {
        // After a failure both ends are -1, and closing -1 in the destructor merely returns an
        // error.
        if (::pipe(pipe) != 0) pipe[0] = pipe[1] = -1;
    }
    ~StrayDescriptors() {
        close(file);
        close(pipe[0]);
        close(pipe[1]);
    }
};

// The arguments after `flag`.
std::vector<std::string> After(const Call &c, const std::string &flag) {
    // Collects the value of every occurrence, so comparing the result with a one-element list also
    // proves the flag was given once. The i + 1 bound leaves out a flag with nothing after it.
    std::vector<std::string> v;
    for (size_t i = 0; i + 1 < c.argv.size(); ++i)
        if (c.argv[i] == flag) v.push_back(c.argv[i + 1]);
    return v;
}

// Comparing the whole list catches a missing standard descriptor as well as an extra one.
void ExpectStandardOnly(const Call &c, const std::string &what) {
    std::vector<int> open;
    for (const auto &[fd, target] : c.fds) open.push_back(fd);
    EXPECT_EQ((std::vector<int>{0, 1, 2}), open) << what << ": the child's descriptors";
}

// Standard input, output and error plus exactly `secrets` password
// descriptors from 3 on, each an anonymous memory file (no name on disk).
void ExpectStandardAndSecrets(const Call &c, int secrets, const std::string &what) {
    // With two secrets the expected list is 0, 1, 2, 3, 4.
    std::vector<int> open, expected = {0, 1, 2};
    for (const auto &[fd, target] : c.fds) open.push_back(fd);
    for (int i = 0; i < secrets; ++i) expected.push_back(3 + i);
    EXPECT_EQ(expected, open) << what << ": the child's descriptors";
    for (int i = 0; i < secrets; ++i) {
        auto it = c.fds.find(3 + i);
        // A missing descriptor has already failed the comparison above, so it is passed over here.
        if (it == c.fds.end()) continue;
        EXPECT_EQ(0u, it->second.rfind("/memfd:", 0)) << what << ": descriptor " << 3 + i << " is " << it->second;
    }
}

// Standard input and the named files are left out on purpose: those are the channels by which a
// password may reach a tool.
void ExpectNoSecret(const Call &c, const std::string &secret, const std::string &what) {
    for (const auto &a : c.argv) EXPECT_EQ(std::string::npos, a.find(secret)) << what << ": password in the arguments";
    EXPECT_EQ(std::string::npos, c.env.find(secret)) << what << ": password in the environment";
}

// A private file handed to the tool: regular, owner-only, ours, one link;
// an inherited descriptor (/dev/fd/N) has no link at all: no name on disk.
void ExpectPrivateFile(const Call &c, const std::string &path, const std::string &content, const std::string &what) {
    // For a password in descriptor 3 and user 0 this looks for "/dev/fd/3 600 0 0 file" followed
    // by its content line, so mode, owner, link count, kind and content are checked in one search.
    char line[1024];
    const int links = path.rfind("/dev/fd/", 0) == 0 ? 0 : 1;
    std::snprintf(line, sizeof line, "%s 600 %u %d file\ncontent %s\n", path.c_str(), static_cast<unsigned>(getuid()),
                  links, content.c_str());
    EXPECT_NE(std::string::npos, c.files.find(line)) << what << ": " << path << " as the tool saw it:\n" << c.files;
}

class ProcessHygiene : public ::testing::Test {
protected:
    static vexotest::Slapd &Ldap() { return vexotest::Slapd::Shared(); }
    // Drops lines logged by earlier tests, so the log checks see only what the current test
    // caused.
    void SetUp() override { vexotest::Syslog::Clear(); }
};

// The fake prints a single entry, enough for one successful SearchGetNext. The descriptors,
// arguments and password file are then judged from the record.
TEST_F(ProcessHygiene, Ldapsearch) {
    Recorder tool("/usr/bin/ldapsearch");
    tool.Output("dn: cn=x\ncn: x\n\n");
    StrayDescriptors stray;
    browsertest::Host host("srv", "dc=example,dc=com", "cn=admin", "search-pw-3141");
    VEXOLDAP_SEARCH_REQUEST req{};
    VEXOLDAP_RESULT r{};
    ASSERT_EQ(0, VEXOLDAPSearchInit(&host.h, &req, &r));
    // Copied straight after the init, so that the later calls on r cannot alter what is checked.
    const std::string errFile = r.szErrFile, pwFile = r.szPwFile;
    EXPECT_EQ(1, VEXOLDAPSearchGetNext(&req, &r));
    VEXOLDAPSearchFree(&req, &r);

    auto calls = tool.Calls();
    // Must stop the test on failure, because calls[0] is used next.
    ASSERT_EQ(1u, calls.size());
    const Call &c = calls[0];
    EXPECT_EQ("", pwFile) << "no password file is named";
    ExpectStandardAndSecrets(c, 1, "ldapsearch");
    EXPECT_EQ("/dev/null", c.fds.at(0));
    EXPECT_EQ(0u, c.fds.at(1).rfind("pipe:", 0)) << c.fds.at(1);
    EXPECT_EQ("", errFile) << "no error file is named";
    EXPECT_EQ("/memfd:ldapsearch-stderr (deleted)", c.fds.at(2)) << "standard error goes to an anonymous file";
    ExpectNoSecret(c, "search-pw-3141", "ldapsearch");
    ASSERT_EQ((std::vector<std::string>{"/dev/fd/3"}), After(c, "-y"));
    ExpectPrivateFile(c, "/dev/fd/3", "search-pw-3141", "ldapsearch");
}

TEST_F(ProcessHygiene, Ldapmodify) {
    Recorder tool("/usr/bin/ldapmodify");
    StrayDescriptors stray;
    browsertest::Host host("srv", "dc=example,dc=com", "cn=admin", "modify-pw-2718");
    VEXOLDAP_LDIF ldif;
    ASSERT_EQ(0, VEXOLDAPLdifInit(&ldif, nullptr));
    // Kept as a copy: the name is needed again after the modify, to compare with the -f argument
    // and to check that the file is gone.
    const std::string ldifFile = ldif.szFileName;
    struct stat st {};
    ASSERT_EQ(0, lstat(ldifFile.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777) << "the LDIF file is owner-only from the start";
    VEXOLDAPLdifTargetDN(&ldif, "cn=x,dc=example,dc=com");
    VEXOLDAPLdifChangeType(&ldif, "modify");
    VEXOLDAPLdifAttrReplace(&ldif, "description", "%s", "d");
    ASSERT_EQ(0, VEXOLDAPModify(&host.h, &ldif, 0));

    auto calls = tool.Calls();
    ASSERT_EQ(1u, calls.size());
    const Call &c = calls[0];
    ExpectStandardAndSecrets(c, 1, "ldapmodify");
    EXPECT_EQ("/dev/null", c.fds.at(0));
    EXPECT_EQ(0u, c.fds.at(1).rfind("pipe:", 0)) << c.fds.at(1);
    EXPECT_EQ(0u, c.fds.at(2).rfind("/memfd:", 0)) << "standard error is kept in an anonymous file: " << c.fds.at(2);
    ExpectNoSecret(c, "modify-pw-2718", "ldapmodify");
    auto pw = After(c, "-y");
    ASSERT_EQ((std::vector<std::string>{"/dev/fd/3"}), pw);
    ExpectPrivateFile(c, pw[0], "modify-pw-2718", "ldapmodify");
    EXPECT_EQ((std::vector<std::string>{ldifFile}), After(c, "-f"));
    EXPECT_FALSE(vexotest::PathExists(ldifFile));
}

TEST_F(ProcessHygiene, Ldappasswd) {
    Recorder tool("/usr/bin/ldappasswd");
    StrayDescriptors stray;
    browsertest::Host host("srv", "dc=example,dc=com", "uid=alice,ou=people,dc=example,dc=com", "old-pw-1618");
    // Two passwords travel here, the bind password and the new one, so the child is expected to
    // hold two secret descriptors.
    EXPECT_EQ(0, VEXOLDAPPasswd(&host.h, "uid=alice,ou=people,dc=example,dc=com", "new-pw-1414"));

    auto calls = tool.Calls();
    ASSERT_EQ(1u, calls.size());
    const Call &c = calls[0];
    ExpectStandardAndSecrets(c, 2, "ldappasswd");
    for (const char *secret : {"old-pw-1618", "new-pw-1414"}) ExpectNoSecret(c, secret, "ldappasswd");
    auto bind = After(c, "-y"), fresh = After(c, "-T");
    ASSERT_EQ(1u, bind.size());
    ASSERT_EQ(1u, fresh.size());
    // Checking the numbers as well as the contents shows that -y and -T were not swapped: 3
    // carries the old password, 4 the new one.
    EXPECT_EQ("/dev/fd/3", bind[0]);
    EXPECT_EQ("/dev/fd/4", fresh[0]);
    ExpectPrivateFile(c, bind[0], "old-pw-1618", "ldappasswd");
    ExpectPrivateFile(c, fresh[0], "new-pw-1414", "ldappasswd");
}

TEST_F(ProcessHygiene, SambaSystemServicesCachesAndCopies) {
    auto app = std::make_unique<join::Appliance>();
    vexotest::WriteFile(join::kSssdConf,
                        "[sssd]\ndomains = corp.test\n\n[domain/corp.test]\nldap_uri = ldap://dir.corp.test\n"
                        "ldap_search_base = dc=corp,dc=test\nldap_default_bind_dn = cn=admin,dc=corp,dc=test\n"
                        "ssl = no\n",
                        0644);
    // Stored before the Samba setup, which is expected to hand this same password to smbpasswd.
    ASSERT_EQ(0, VEXOLDAPSecretSet("samba-pw-5772"));
    {
        Recorder smbpasswd("/usr/local/bin/smbpasswd");
        Recorder systemctl("/usr/bin/systemctl");
        Recorder sssCache("/usr/bin/sss_cache");
        // Runs the real cp if it is called at all, so the edited file would still come out right
        // and only the check that no cp ran would fail.
        Recorder cp("/usr/bin/cp", true);
        StrayDescriptors stray;
        ASSERT_EQ(0, VEXOLDAPSetSMBSupportLdapsam());
        EXPECT_EQ(0, VEXOLDAPSSSDCacheExpire());
        const std::string conf = vexotest::MakeTempDir("hygiene-conf.") + "/nslcd.conf";
        vexotest::WriteFile(conf, "uri ldap://old\n", 0644);
        ASSERT_EQ(0, VEXOLDAPConfSetOne(conf.c_str(), nullptr, "uri", "ldap://new", 0));
        EXPECT_EQ("uri ldap://new\n", vexotest::ReadFile(conf));

        auto smb = smbpasswd.Calls();
        ASSERT_EQ(1u, smb.size());
        ExpectStandardOnly(smb[0], "smbpasswd");
        EXPECT_EQ(0u, smb[0].fds.at(0).rfind("pipe:", 0)) << "the password comes on standard input";
        // smbpasswd reads the password and its confirmation from standard input with -s, hence the
        // two equal lines.
        EXPECT_EQ("samba-pw-5772\nsamba-pw-5772\n", smb[0].input);
        ExpectNoSecret(smb[0], "samba-pw-5772", "smbpasswd");
        ASSERT_FALSE(smb[0].argv.empty());
        // The first argument is skipped because it is this program's path and not the tool's; the
        // check above makes begin() + 1 valid.
        EXPECT_EQ((std::vector<std::string>{"-s", "-W"}),
                  std::vector<std::string>(smb[0].argv.begin() + 1, smb[0].argv.end()));
        struct Named {
            const char *name;
            std::vector<Call> calls;
        } others[] = {{"systemctl", systemctl.Calls()}, {"sss_cache", sssCache.Calls()}};
        // The configuration edit copies its file in-process: no cp starts.
        EXPECT_TRUE(cp.Calls().empty()) << "cp was run";
        for (const auto &o : others) {
            // The loop below would pass on an empty list, so at least one call is required first.
            EXPECT_FALSE(o.calls.empty()) << o.name << " was not run";
            for (const Call &c : o.calls) {
                ExpectStandardOnly(c, o.name);
                ExpectNoSecret(c, "samba-pw-5772", o.name);
            }
        }
    }
    // The block above has ended by now, so the recorders are gone from the tool paths before the
    // appliance is torn down.
    app.reset();
}

// ---- files in /tmp while a real ldapsearch runs -----------------------------------

TEST_F(ProcessHygiene, FilesInTmpArePrivateWhileRealLdapsearchRuns) {
    browsertest::Host host = browsertest::Admin(Ldap());
    VEXOLDAP_SEARCH_REQUEST req{};
    req.szBase = "ou=people";
    req.szFilter = "(objectClass=posixAccount)";
    VEXOLDAP_RESULT r{};
    ASSERT_EQ(0, VEXOLDAPSearchInit(&host.h, &req, &r));
    std::set<std::string> seen;
    int entries = 0, scans = 0;
    // A failed ASSERT in here leaves only the lambda; the search loop goes on.
    auto scan = [&] {
        ++scans;
        DIR *d = opendir("/tmp");
        ASSERT_NE(nullptr, d);
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name.rfind("ldapsearch.", 0) != 0) continue;
            std::string path = "/tmp/" + name;
            struct stat st {};
            // A file can vanish between the listing and this call, which is no failure.
            if (lstat(path.c_str(), &st) != 0) continue;
            seen.insert(path);
            EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
            EXPECT_EQ(getuid(), st.st_uid) << path;
            // Any right for group or others fails: 0600 leaves 0, while 0640 leaves 040.
            EXPECT_EQ(0u, st.st_mode & 077) << path << " mode " << std::oct << (st.st_mode & 07777);
            EXPECT_EQ(1u, st.st_nlink) << path;
        }
        closedir(d);
    };
    scan();
    int rc;
    while ((rc = VEXOLDAPSearchGetNext(&req, &r)) == 1) {
        // Scans spread over the run catch files that exist only for part of it: 300 entries make
        // 12 scans here besides the one before the loop.
        if (++entries % 25 == 0) scan();
    }
    EXPECT_EQ(0, rc);
    EXPECT_GE(entries, 300);
    VEXOLDAPSearchFree(&req, &r);
    // The checks inside scan() describe a file should one appear; this one demands that none does.
    EXPECT_EQ(0u, seen.size()) << "no file was seen while the tool ran (standard error and password are anonymous)";
    for (const auto &p : seen) EXPECT_FALSE(vexotest::PathExists(p)) << p << " left after the search";
}

// ---- debug logging ---------------------------------------------------------------

TEST_F(ProcessHygiene, DebugLinesNeverShowAPassword) {
    // Debug is looked up once per thread: a new thread sees the switch file.
    vexotest::WriteFile("/tmp/vexoldap_debug", "");
    std::thread([&] {
        ASSERT_EQ(1, VEXOLDAPDebugEnabled());
        // Only ldapmodify and ldappasswd are played. ldapsearch stays real, so that the server
        // itself refuses the wrong password below.
        Recorder modify("/usr/bin/ldapmodify"), passwd("/usr/bin/ldappasswd");
        // A real search that fails (wrong password) logs its command line
        // and the tool's error lines.
        browsertest::Host wrong(Ldap().HostPort(), Ldap().BaseDN(), vexotest::kAdminDN, "debug-wrong-pw-6931");
        VEXOLDAP_SEARCH_REQUEST req{};
        VEXOLDAP_RESULT r{};
        ASSERT_EQ(0, VEXOLDAPSearchInit(&wrong.h, &req, &r));
        EXPECT_EQ(-1, VEXOLDAPSearchGetNext(&req, &r));
        VEXOLDAPSearchFree(&req, &r);
        browsertest::Host host("srv", "dc=example,dc=com", "cn=admin", "debug-bind-pw-1123");
        VEXOLDAP_LDIF ldif;
        ASSERT_EQ(0, VEXOLDAPLdifInit(&ldif, nullptr));
        VEXOLDAPLdifTargetDN(&ldif, "cn=x,dc=example,dc=com");
        VEXOLDAPLdifAttrReplace(&ldif, "description", "%s", "d");
        // The name is taken before the modify, for the removal after it.
        const std::string ldifFile = ldif.szFileName;
        EXPECT_EQ(0, VEXOLDAPModify(&host.h, &ldif, 0));
        ::unlink(ldifFile.c_str());  // kept for inspection with debug on
        EXPECT_EQ(0, VEXOLDAPPasswd(&host.h, "uid=alice,ou=people,dc=example,dc=com", "debug-new-pw-4471"));
    }).join();
    ::unlink("/tmp/vexoldap_debug");
    // Proves that debug lines were captured; with an empty log the password loop below would pass
    // without checking anything.
    EXPECT_TRUE(vexotest::Syslog::Contains("search command:")) << vexotest::Syslog::Dump();
    for (const auto &l : vexotest::Syslog::Lines())
        for (const char *secret : {"debug-wrong-pw-6931", "debug-bind-pw-1123", "debug-new-pw-4471"})
            EXPECT_EQ(std::string::npos, l.text.find(secret)) << l.text;
}

}  // namespace
