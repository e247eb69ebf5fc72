// The directory a bulk benchmark reads: a slapd fixture loaded with `users`
// users (announced first, since loading 100,000 takes a while), and a file
// holding the bind password for the OpenLDAP tools run beside the library.
#pragma once

#include <cstdio>
#include <fstream>
#include <string>

#include "support/slapd_fixture.h"

namespace benchtool {

struct LoadedDirectory {
    LoadedDirectory(int users, vexotest::SlapdOptions options, const std::string &password = vexotest::kAdminPassword)
        : ldap(Announced(users, options)), pwFile(ldap.Dir() + "/bind.pw") {
        std::ofstream(pwFile) << password;
    }
    vexotest::Slapd ldap;
    const std::string pwFile;

private:
    static vexotest::SlapdOptions Announced(int users, const vexotest::SlapdOptions &options) {
        std::printf("loading %d users into the test directory...\n", users);
        std::fflush(stdout);
        return options;
    }
};

}  // namespace benchtool
