/*
 * Obtains a salted hash by running slappasswd on a temporary password file, and remembers it per
 * password. Because the salt is random, the cache also makes repeated calls return the same
 * string.
 */
#include "support/password_hash.h"

#include <map>
#include <mutex>
#include <stdexcept>

#include "support/files.h"
#include "support/process.h"

namespace vexotest {

std::string SshaHash(const std::string &password) {
    static std::mutex mu;
    static std::map<std::string, std::string> cache;
    // Held during the child run too, so threads asking for the same password cannot end up with
    // different hashes.
    std::lock_guard<std::mutex> lock(mu);
    auto it = cache.find(password);
    if (it != cache.end()) return it->second;

    std::string dir = MakeTempDir("vexotest-pw.");
    std::string file = dir + "/pw";
    ProcessResult r;
    try {
        WriteFile(file, password, 0600);
        r = RunProcess({"slappasswd", "-h", "{SSHA}", "-T", file});
    } catch (...) {
        RemoveTree(dir);
        throw;
    }
    // Removed before the result is checked, so a failure leaves no password file behind.
    RemoveTree(dir);
    std::string hash = r.out;
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    if (r.status != 0 || hash.rfind("{SSHA}", 0) != 0) {
        throw std::runtime_error("slappasswd failed (" + std::to_string(r.status) + "): " + r.err);
    }
    cache.emplace(password, hash);
    return hash;
}

}  // namespace vexotest
