// A real DNS server for the tests of discovery: Debian's dnsmasq on
// 127.0.0.1:53 inside the sandbox's network namespace, serving SRV and A
// records of test domains, with the sandbox's /etc/resolv.conf pointing at
// it (a private file mounted over the sandbox's own, which never reaches
// the host). Unknown names below the test domains are NXDOMAIN.
//
//   DnsServer dns;
//   dns.Serve({"--srv-host=_ldap._tcp.example.test,ldap1.example.test,389,10,0",
//              "--host-record=ldap1.example.test,127.0.0.1"});
//   dns.Silent();   // the resolver's server now never answers
#pragma once

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/process.h"
#include "support/sandbox_check.h"

namespace dnstest {

inline constexpr const char *kResolvConf = "/etc/resolv.conf";

class DnsServer {
public:
    // Domains answered locally (NXDOMAIN for what they do not hold).
    explicit DnsServer(std::vector<std::string> domains = {"example.test", "nowhere.test", "empty.test", "plain.test"})
        : domains_(std::move(domains)) {
        vexotest::RequireSandbox("a DNS server on 127.0.0.1:53 and a private /etc/resolv.conf");
        dir_ = vexotest::MakeTempDir("vexotest-dns.");
        conf_ = dir_ + "/resolv.conf";
        vexotest::WriteFile(conf_, "nameserver 127.0.0.1\n", 0644);
        struct stat st {};
        if (::lstat(kResolvConf, &st) != 0 || S_ISLNK(st.st_mode)) {
            ::unlink(kResolvConf);
            vexotest::WriteFile(kResolvConf, "", 0644);
        }
        if (::mount(conf_.c_str(), kResolvConf, nullptr, MS_BIND, nullptr) != 0)
            throw std::runtime_error("cannot mount the test resolv.conf over /etc/resolv.conf");
    }
    ~DnsServer() {
        Stop();
        ::umount2(kResolvConf, MNT_DETACH);
    }
    DnsServer(const DnsServer &) = delete;
    DnsServer &operator=(const DnsServer &) = delete;

    // (Re)starts dnsmasq with these record options and a TTL of ttl seconds
    // for them; returns once it answers.
    void Serve(const std::vector<std::string> &records, int ttl = 60) {
        Stop();
        UseServer("127.0.0.1");
        std::vector<std::string> argv = {"dnsmasq",
                                         "--keep-in-foreground",
                                         "--conf-file=/dev/null",
                                         "--no-resolv",
                                         "--no-hosts",
                                         "--no-poll",
                                         "--pid-file=",
                                         "--user=root",
                                         "--listen-address=127.0.0.1",
                                         "--bind-interfaces",
                                         "--port=53",
                                         "--local-ttl=" + std::to_string(ttl),
                                         "--host-record=ready.example.test,127.0.0.1"};
        for (const std::string &d : domains_) argv.push_back("--local=/" + d + "/");
        argv.insert(argv.end(), records.begin(), records.end());
        pid_ = vexotest::SpawnProcess(argv, dir_ + "/dnsmasq.log");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!Answers()) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("dnsmasq does not answer: " + vexotest::ReadFile(dir_ + "/dnsmasq.log"));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // The resolver's server becomes 127.0.0.2:53, a UDP socket that reads
    // nothing and answers nothing.
    void Silent() {
        Stop();
        silent_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        ::inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
        if (silent_ < 0 || ::bind(silent_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            throw std::runtime_error("cannot bind the silent DNS socket");
        UseServer("127.0.0.2");
    }

    void Stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (silent_ >= 0) {
            ::close(silent_);
            silent_ = -1;
        }
    }

private:
    void UseServer(const std::string &address) {
        // Written in place: the mount shows the file itself.
        vexotest::WriteFile(conf_, "nameserver " + address + "\n", 0644);
    }
    static bool Answers() {
        unsigned char answer[512];
        struct __res_state st {};
        if (res_ninit(&st) != 0) return false;
        st.retrans = 1;
        st.retry = 1;
        int n = res_nquery(&st, "ready.example.test", ns_c_in, ns_t_a, answer, sizeof answer);
        res_nclose(&st);
        return n > 0;
    }

    std::vector<std::string> domains_;
    std::string dir_, conf_;
    pid_t pid_ = -1;
    int silent_ = -1;
};

}  // namespace dnstest
