// embedded_directory: starts the test directory server (a real slapd on
// loopback with the sample directory), runs a command with its address in
// the environment, and stops the server when the command ends.
//
//   embedded_directory [--users N] [--own-make] -- COMMAND [ARGS...]
//
// --own-make serves a directory of the appliance's own make (cn=vexoconf with
// its password policy switches), so server type, provider address, password
// page and the expiry notice have something to show.
//
// The command sees VEXO_DEMO_HOST ("127.0.0.1:PORT"), VEXO_DEMO_LDAPS_HOST,
// VEXO_DEMO_BASE, VEXO_DEMO_ADMIN_DN, VEXO_DEMO_READER_DN and
// VEXO_DEMO_PASSWORD_FILE (an owner-only file holding the reader's password)
// and VEXO_DEMO_ADMIN_PASSWORD_FILE (the same for the admin).
// Run it inside tests/sandbox/run.
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include "support/slapd_fixture.h"

int main(int argc, char **argv) {
    vexotest::SlapdOptions options;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (std::strcmp(argv[i], "--users") == 0 && i + 1 < argc) options.users = std::atoi(argv[++i]);
        if (std::strcmp(argv[i], "--own-make") == 0) options.vexoconf = true;
    }
    if (i >= argc - 1) {
        std::fprintf(stderr, "usage: %s [--users N] [--own-make] -- COMMAND [ARGS...]\n", argv[0]);
        return 2;
    }
    try {
        vexotest::Slapd ldap(options);
        std::string pwFile = ldap.Dir() + "/reader.pw";
        {
            std::ofstream out(pwFile);
            out << vexotest::kReaderPassword;
        }
        chmod(pwFile.c_str(), 0600);
        std::string adminPwFile = ldap.Dir() + "/admin-demo.pw";  // in the server's owner-only directory
        {
            std::ofstream out(adminPwFile);
            out << vexotest::kAdminPassword;
        }
        chmod(adminPwFile.c_str(), 0600);
        setenv("VEXO_DEMO_ADMIN_PASSWORD_FILE", adminPwFile.c_str(), 1);
        setenv("VEXO_DEMO_HOST", ldap.HostPort().c_str(), 1);
        setenv("VEXO_DEMO_LDAPS_HOST", ldap.LdapsHostPort().c_str(), 1);
        setenv("VEXO_DEMO_BASE", ldap.BaseDN().c_str(), 1);
        setenv("VEXO_DEMO_ADMIN_DN", ldap.AdminDN().c_str(), 1);
        setenv("VEXO_DEMO_READER_DN", vexotest::kReaderDN, 1);
        setenv("VEXO_DEMO_PASSWORD_FILE", pwFile.c_str(), 1);
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            execvp(argv[i + 1], argv + i + 1);
            std::perror(argv[i + 1]);
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "embedded directory: %s\n", e.what());
        return 1;
    }
}
