// The appliance joined to a test directory, as the SDK reads it: SSSD's main
// configuration names the domain and its settings, the bind password is in
// the encrypted secret file, the name-service switch uses "sss" and a fake
// systemctl reports "sssd" active. Everything is undone by the destructor.
#pragma once

#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "kelbc_crypt.h"
#include "support/fake_recorder.h"
#include "support/files.h"
#include "support/sandbox_check.h"
#include "vexosdk_config.h"

namespace passwdtest {

struct JoinSettings {
    std::string hostPort;  // "127.0.0.1:PORT"
    std::string baseDN;
    std::string bindDN;
    std::string bindPW;
    std::string ssl = "no";
    bool nssSss = true;    // the name-service switch uses sss
};

class JoinedAppliance {
public:
    explicit JoinedAppliance(const JoinSettings &s) {
        vexotest::RequireSandbox("JoinedAppliance");
        vexotest::MakeDirs("/etc/sssd");
        vexotest::WriteFile(SDK_SSSD_CONF,
                            "[sssd]\ndomains = example.com\nservices = nss, pam\n\n[domain/example.com]\n"
                            "id_provider = ldap\nldap_uri = ldap://" + s.hostPort + "\nldap_search_base = " +
                                s.baseDN + "\nldap_default_bind_dn = " + s.bindDN + "\nssl = " + s.ssl + "\n",
                            0600);
        vexotest::MakeDirs("/usr/vexo/etc/private");
        char text[2048];
        if (!KELBCCryptSzEncrypt(s.bindPW.c_str(), text, sizeof text)) throw std::runtime_error("encrypt failed");
        vexotest::WriteFile(SDK_LDAP_SECRET_FILE, std::string(SDK_LDAP_SECRET_VERSION_LINE) + "\n" + text + "\n", 0600);
        vexotest::WriteFile("/etc/nsswitch.conf", std::string("passwd: files") + (s.nssSss ? " sss" : "") +
                                                      "\ngroup: files" + (s.nssSss ? " sss" : "") + "\n",
                            0644);
        systemctl_ = std::make_unique<vexotest::FakeRecorder>("/usr/bin/systemctl");
    }
    ~JoinedAppliance() {
        systemctl_.reset();
        ::unlink(SDK_SSSD_CONF);
        ::unlink(SDK_LDAP_SECRET_FILE);
    }
    JoinedAppliance(const JoinedAppliance &) = delete;
    JoinedAppliance &operator=(const JoinedAppliance &) = delete;

private:
    std::unique_ptr<vexotest::FakeRecorder> systemctl_;
};

}  // namespace passwdtest
