/*
 * Creates a throwaway CA and a server certificate signed by it, by running openssl in a temporary
 * directory. The first request does the work under a lock and points LDAPTLS_CACERT at the CA;
 * later requests return the same paths. The directory lives as long as the static owner object and
 * is removed by the process that made it.
 */
#include "support/tls_material.h"

#include <unistd.h>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "support/files.h"
#include "support/process.h"

namespace vexotest {
namespace {

void Openssl(const std::vector<std::string> &args) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult r = RunProcess(argv);
    if (r.status != 0) {
        throw std::runtime_error("test TLS material: " + JoinArgs(argv) + " failed (" + std::to_string(r.status) +
                                 "):\n" + r.out + r.err);
    }
}

struct OwnedMaterial {
    TlsMaterial files;
    std::string dir;
    pid_t owner = getpid();
    ~OwnedMaterial() {
        if (getpid() != owner) return;  // a forked child leaves the parent's files alone
        // A destructor must not let an exception out, so a failed removal is ignored.
        try {
            RemoveTree(dir);
        } catch (...) {
        }
    }
};

std::unique_ptr<OwnedMaterial> Make() {
    auto m = std::make_unique<OwnedMaterial>();
    // The directory is stored in the owner before openssl runs, so a step that throws also removes
    // what was made so far.
    m->dir = MakeTempDir("vexotest-tls.");
    const std::string &d = m->dir;
    m->files = {d + "/ca.pem", d + "/server.pem", d + "/server.key"};
    const std::string curve = "ec_paramgen_curve:prime256v1";
    // "-nodes" leaves the key without a passphrase, so openssl does not stop to ask for one.
    Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", curve, "-nodes", "-keyout", d + "/ca.key", "-out",
             m->files.ca_file, "-days", "30", "-subj", "/CN=vexotest CA", "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    Openssl({"req", "-newkey", "ec", "-pkeyopt", curve, "-nodes", "-keyout", m->files.key_file, "-out",
             d + "/server.csr", "-subj", "/CN=localhost"});
    // OpenLDAP's client checks a loopback connection made by name against the
    // machine's own host name, so that name is in the certificate too.
    std::string names = "IP:127.0.0.1,DNS:localhost";
    // Zero-filled and passed one byte short, so the name stays terminated even if gethostname
    // truncates it.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0' && std::string(host) != "localhost") {
        names += std::string(",DNS:") + host;
    }
    WriteFile(d + "/server.ext", "subjectAltName=" + names +
                                     "\n"
                                     "basicConstraints=CA:FALSE\n"
                                     "keyUsage=critical,digitalSignature,keyEncipherment\n"
                                     "extendedKeyUsage=serverAuth\n");
    // The request carries no extensions; the subject names and key usages come from the "-extfile"
    // given at signing.
    Openssl({"x509", "-req", "-in", d + "/server.csr", "-CA", m->files.ca_file, "-CAkey", d + "/ca.key",
             "-CAcreateserial", "-out", m->files.cert_file, "-days", "30", "-extfile", d + "/server.ext"});
    return m;
}

}  // namespace

const TlsMaterial &SharedTlsMaterial() {
    static std::mutex mu;
    static std::unique_ptr<OwnedMaterial> material;
    std::lock_guard<std::mutex> lock(mu);
    if (!material) {
        // If Make() throws, the pointer stays null and the next call tries again.
        material = Make();
        setenv("LDAPTLS_CACERT", material->files.ca_file.c_str(), 1);
    }
    return material->files;
}

}  // namespace vexotest
