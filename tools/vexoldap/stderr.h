// The tool's own standard error. The programs the library runs (ldapmodify,
// ldappasswd, smbpasswd, systemctl, ...) inherit descriptor 2 and print their
// own complaints there; without --debug those go to /dev/null, so that a
// failure shows as the tool's one line. The tool writes through Err().
#pragma once

#include <cstdio>

namespace vexocli {

FILE *Err();
int ErrFd();

class QuietChildren {
public:
    explicit QuietChildren(bool quiet);
    ~QuietChildren();
    QuietChildren(const QuietChildren &) = delete;
    QuietChildren &operator=(const QuietChildren &) = delete;

private:
    int saved_ = -1;
};

}  // namespace vexocli
