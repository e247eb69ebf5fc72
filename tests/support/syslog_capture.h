// Captured system log of the test program.
//
// The support library defines syslog, vsyslog, __syslog_chk, __vsyslog_chk,
// openlog and closelog itself; the test executable exports them
// (syslog.dynlist), so every call, also from libvexoldap and the platform
// libraries, lands here instead of in glibc. Each message is formatted as
// syslog(3) would ("%m" is the text of errno at the call) and kept in
// memory with its priority; nothing reaches the host's log. Set
// VEXOTEST_SYSLOG_ECHO=1 to copy every line to standard error as well.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vexotest {

struct SyslogLine {
    int priority;      // as passed (facility bits included); LOG_PRI() gives the level
    std::string text;  // the formatted message, exactly as produced (a trailing "\n" stays)
};

class Syslog {
public:
    static std::vector<SyslogLine> Lines();  // every line since the last Clear(), in order
    static void Clear();
    static bool Contains(std::string_view part);  // some line contains `part`
    static size_t Count(std::string_view part);   // number of lines containing `part`
    static std::string Dump();                    // all lines, one per row with "<priority> ", for failure messages
};

}  // namespace vexotest
