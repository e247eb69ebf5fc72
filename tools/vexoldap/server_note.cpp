/*
 * Remembers the servers, SSL mode and CA of the current run and turns them into text for failure
 * messages. NoteServers fills one process-wide note under a mutex, and the other functions read
 * it, giving empty text until it has been filled. Two of them only format what was noted.
 * UnreachableNote also connects to each server, sends a StartTLS request and uses the first byte
 * of the answer to tell whether the port fits the SSL mode in use.
 */
#include "server_note.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "vexoldap.h"

namespace vexocli {
namespace {

struct Note {
    std::mutex m;  // the notice of a wait reads it from its own thread
    std::vector<ServerAddress> servers;
    int ssl = LDAP_SSL_NONE;
    std::string ca;
    bool set = false;
};
Note &TheNote() {
    static Note note;
    return note;
}

// Limits each wait separately, so an address that is slow to connect and then stays silent can
// take close to 4 seconds. Name lookup is not covered by it.
constexpr int kProbeMs = 2000;

// An LDAP StartTLS extended request, message 1: a server that speaks plain
// LDAP on the port answers with an LDAP message (a BER SEQUENCE, 0x30); a
// TLS port answers with a TLS alert or closes.
const unsigned char kStartTlsRequest[] = {0x30, 0x1d, 0x02, 0x01, 0x01, 0x77, 0x18, 0x80, 0x16, '1', '.',
                                          '3',  '.',  '6',  '.',  '1',  '.',  '4',  '.',  '1',  '.', '1',
                                          '4',  '6',  '6',  '.',  '2',  '0',  '0',  '3',  '7'};

// kNothing means no verdict: the lookup failed, no connection came about, or the request could not
// be sent whole.
enum class Speaks { kNothing, kRefused, kPlainLdap, kOther };

// The scheme's default port stands unless hostPort names one. Brackets are handled first because
// an IPv6 address has colons of its own: "[::1]:3389" has its bracket at index 4, so the port is
// the text from index 6, "3389", and the host is the 3 characters from index 1, "::1".
void SplitHostPort(const ServerAddress &s, bool ldaps, std::string *host, std::string *port) {
    *host = s.hostPort;
    *port = ldaps ? "636" : "389";
    if (!host->empty() && (*host)[0] == '[') {
        size_t close = host->find(']');
        if (close + 1 < host->size() && (*host)[close + 1] == ':') *port = host->substr(close + 2);
        *host = host->substr(1, close - 1);
    } else if (size_t colon = host->find(':'); colon != std::string::npos) {
        *port = host->substr(colon + 1);
        *host = host->substr(0, colon);
    }
}

bool WaitFor(int fd, short events) {
    struct pollfd p {
        fd, events, 0
    };
    for (;;) {
        int rc = ::poll(&p, 1, kProbeMs);
        if (rc < 0 && errno == EINTR) continue;
        // Errors and hang-ups also make poll return a positive count, so true means only that the
        // descriptor has something to report; the caller must still check the result.
        return rc > 0;
    }
}

Speaks Probe(const std::string &host, const std::string &port) {
    struct addrinfo hints {};
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return Speaks::kNothing;
    Speaks said = Speaks::kNothing;
    // Addresses are tried in resolver order until one gives a verdict; those that time out leave
    // kNothing and let the loop go on.
    for (struct addrinfo *a = res; a && said == Speaks::kNothing; a = a->ai_next) {
        // Non-blocking, so that connect returns at once with EINPROGRESS and the time limit in
        // WaitFor applies instead of the system's much longer one.
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS && WaitFor(fd, POLLOUT)) {
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            // A failed connect makes the socket writable too, so SO_ERROR decides whether the
            // connection really stands.
            rc = err == 0 ? 0 : -1;
            if (err == ECONNREFUSED) said = Speaks::kRefused;
        } else if (rc != 0 && errno == ECONNREFUSED) {
            said = Speaks::kRefused;
        }
        if (rc == 0 && ::send(fd, kStartTlsRequest, sizeof kStartTlsRequest, MSG_NOSIGNAL) ==
                           static_cast<ssize_t>(sizeof kStartTlsRequest)) {
            unsigned char first = 0;
            // Set before reading, so that silence, a closed connection and a first byte other than
            // 0x30 all count as kOther.
            said = Speaks::kOther;
            if (WaitFor(fd, POLLIN) && ::recv(fd, &first, 1, 0) == 1 && first == 0x30) said = Speaks::kPlainLdap;
        }
        ::close(fd);
    }
    ::freeaddrinfo(res);
    return said;
}

}  // namespace

void NoteServers(const std::vector<ServerAddress> &servers, int sslMode, const std::string &ca) {
    Note &n = TheNote();
    std::lock_guard<std::mutex> lock(n.m);
    n.servers = servers;
    n.ssl = sslMode;
    n.ca = ca;
    n.set = true;
}

std::string NotedServers() {
    Note &n = TheNote();
    std::lock_guard<std::mutex> lock(n.m);
    std::string names;
    for (const ServerAddress &s : n.servers) names += (names.empty() ? "" : ", ") + s.hostPort;
    return names;
}

std::string CertificateNotVerifiedNote() {
    Note &n = TheNote();
    std::lock_guard<std::mutex> lock(n.m);
    if (!n.set || n.servers.empty()) return "";
    std::string names;
    for (const ServerAddress &s : n.servers) names += (names.empty() ? "" : ", ") + s.hostPort;
    return "for " + names + (n.ssl == LDAP_SSL_LDAPS ? " (LDAPS)" : " (StartTLS)") +
           (n.ca.empty() ? "" : ", trusting " + n.ca) +
           " (hint: give the CA that signed the server's certificate with --ca-file FILE, or install it in the "
           "system's store with update-ca-certificates; the certificate must name the host as written here)";
}

std::string UnreachableNote() {
    // Copied field by field, since the mutex makes Note uncopyable. The lock is released before
    // probing, which can take seconds; otherwise the waiting notice would block in NotedServers
    // all that time.
    Note snapshot;
    {
        Note &held = TheNote();
        std::lock_guard<std::mutex> lock(held.m);
        snapshot.servers = held.servers;
        snapshot.ssl = held.ssl;
        snapshot.set = held.set;
    }
    const Note &n = snapshot;
    if (!n.set) return "";
    std::string out;
    for (const ServerAddress &s : n.servers) {
        const bool ldaps = n.ssl == LDAP_SSL_LDAPS || s.ldaps;
        std::string host, port;
        SplitHostPort(s, ldaps, &host, &port);
        const Speaks said = Probe(host, port);
        std::string line;
        if (said == Speaks::kRefused) {
            line = "nothing listens at " + host + ":" + port + " (connection refused)";
        } else if (said == Speaks::kPlainLdap && ldaps) {
            line = host + ":" + port +
                   " speaks plain LDAP, not LDAPS: use StartTLS on it (--ssl start_tls, -ZZ), "
                   "or the server's LDAPS port (636 by default) with ldaps://";
        } else if (said == Speaks::kOther && !ldaps) {
            line = host + ":" + port +
                   " answers, but not in plain LDAP: if it is the server's LDAPS port, write "
                   "ldaps://" +
                   host + ":" + port + " (--ssl yes) instead" + (n.ssl == LDAP_SSL_START_TLS ? " of StartTLS" : "") +
                   ", or use its LDAP port (389 by default)";
        }
        if (!line.empty()) out += (out.empty() ? "" : "; ") + line;
    }
    return out;
}

}  // namespace vexocli
