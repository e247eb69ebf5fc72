// Host records built from the joined directory's bind configuration, and the
// schema probe.
#include "engine/ldap_host_bind_config.h"

#include <pthread.h>
#include <strings.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/dns_srv.h"
#include "engine/ldap_host.h"
#include "engine/ldap_schema_classes.h"
#include "engine/ldap_search.h"
#include "engine/ldap_server_type.h"
#include "engine/ldap_ssl.h"
#include "engine/server_list.h"
#include "foundation/ldap_debug.h"
#include "foundation/ldap_error.h"
#include "foundation/status.h"
#include "foundation/system_paths.h"
#include "foundation/vexo_arg.h"
#include "foundation/vexo_guard.h"
#include "internal/sz_list.h"
#include "vexoldap.h"
#include "vexosdk_config.h"

namespace {

constexpr size_t kValueSize = 1024;

// A setting buffer that is wiped when it goes away (it may hold the password).
struct ValueBuffer {
    char sz[kValueSize];
    ValueBuffer() { Clear(); }
    ~ValueBuffer() { explicit_bzero(sz, sizeof sz); }
    void Clear() { std::memset(sz, 0, sizeof sz); }
};

struct ConfigKey {
    const char *szKey;
    int nAttr;
};

constexpr ConfigKey kConfigKeys[] = {
    {"ldap_uri", LDAP_HOST_ATTR_URI},
    {"ldap_default_bind_dn", LDAP_HOST_ATTR_BIND_DN},
    {"ldap_search_base", LDAP_HOST_ATTR_BASE_DN},
};

// Removes a leading "ldap://" or "ldaps://" (any case) from the address;
// a list of servers ("ldap://a, ldap://b") becomes "a,b".
int StripScheme(VEXOLDAP_HOST *pHost) {
    if (!pHost->szUri) return 0;
    if (vexo::ServerNames(pHost->szUri).size() > 1) {
        // Shorter than the stored value, which fit its buffer: nothing is cut.
        std::string list = vexo::HostAddressList(pHost->szUri);
        return vexo::HostSet(pHost, LDAP_HOST_ATTR_URI, list.c_str());
    }
    size_t skip = 0;
    if (strncasecmp(pHost->szUri, "ldap://", 7) == 0)
        skip = 7;
    else if (strncasecmp(pHost->szUri, "ldaps://", 8) == 0)
        skip = 8;
    if (skip == 0) return 0;
    std::string rest = std::string(pHost->szUri + skip);
    return vexo::HostSet(pHost, LDAP_HOST_ATTR_URI, rest.c_str());
}

// ---- Server type cache ----------------------------------------------------
//
// The make of a directory does not change between two calls of a management
// page, but finding it costs up to two searches before every read. Only hosts
// built here from the stored configuration are cached; a host the caller
// built is probed every time. Only a type that was found is kept.

std::atomic<long> g_cacheMs{vexo::kServerTypeCacheSeconds * 1000};

// What identifies a stored configuration file: a rewrite (join, leave,
// rejoin, edit) changes at least one of these.
struct FileId {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long long mtimeSec = 0;
    long mtimeNsec = 0;
    bool operator==(const FileId &) const = default;
};

FileId IdOf(const char *szPath) {
    FileId id;
    struct stat st {};
    if (::stat(szPath, &st) == 0) {
        id.exists = true;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        id.size = st.st_size;
        id.mtimeSec = st.st_mtim.tv_sec;
        id.mtimeNsec = st.st_mtim.tv_nsec;
    }
    return id;
}

constexpr const char *kStoredFiles[] = {SDK_SSSD_CONF, SDK_LDAP_SECRET_FILE};

struct TypeKey {
    std::string uri, base, bindDN;
    int ssl = 0;
    FileId files[std::size(kStoredFiles)];
    bool operator==(const TypeKey &) const = default;
};

// The schema probe's classes are kept beside the type, under the same key and
// for the same time, from their own finding.
struct TypeEntry {
    TypeKey key;
    int type;
    std::chrono::steady_clock::time_point found;
    bool hasSchema = false;
    VEXOLDAP_SCHEMA schema = 0;
    std::chrono::steady_clock::time_point schemaFound{};
};

// A few entries are plenty: one per configuration a process meets.
constexpr size_t kMaxTypeEntries = 8;

std::mutex g_typeMu;
std::vector<TypeEntry> *g_types = nullptr;  // made at first use, never freed

// A child forked while another thread held the cache lock finds it free.
void LockTypes() { g_typeMu.lock(); }
void UnlockTypes() { g_typeMu.unlock(); }
std::once_flag g_atfork;

TypeKey KeyOf(const VEXOLDAP_HOST *pHost) {
    TypeKey key;
    key.uri = pHost->szUri ? pHost->szUri : "";
    key.base = pHost->szBaseDN ? pHost->szBaseDN : "";
    key.bindDN = pHost->szBindDN ? pHost->szBindDN : "";
    key.ssl = pHost->nSSLType;
    for (size_t i = 0; i < std::size(kStoredFiles); ++i) key.files[i] = IdOf(kStoredFiles[i]);
    return key;
}

// Under the cache's lock: the entry kept for key when `since` (its type's or
// its schema's time) is within the cache time, else nullptr.
template <typename Since>
const TypeEntry *FreshEntry(const TypeKey &key, Since since) {
    const long ms = g_cacheMs.load();
    if (ms <= 0 || !g_types) return nullptr;
    const auto now = std::chrono::steady_clock::now();
    for (const TypeEntry &e : *g_types) {
        const auto *found = since(e);
        if (e.key == key && found && now - *found < std::chrono::milliseconds(ms)) return &e;
    }
    return nullptr;
}

bool CachedType(const TypeKey &key, int *pType) {
    std::lock_guard<std::mutex> guard(g_typeMu);
    const TypeEntry *e = FreshEntry(key, [](const TypeEntry &x) { return &x.found; });
    if (e) *pType = e->type;
    return e != nullptr;
}

void RememberType(TypeKey key, int type) {
    if (g_cacheMs.load() <= 0) return;
    std::call_once(g_atfork, [] { ::pthread_atfork(LockTypes, UnlockTypes, UnlockTypes); });
    std::lock_guard<std::mutex> guard(g_typeMu);
    if (!g_types) g_types = new std::vector<TypeEntry>;
    const auto now = std::chrono::steady_clock::now();
    for (TypeEntry &e : *g_types) {
        if (e.key == key) {
            e.type = type;
            e.found = now;
            return;
        }
    }
    if (g_types->size() >= kMaxTypeEntries) g_types->erase(g_types->begin());  // the oldest
    g_types->push_back({std::move(key), type, now});
}

bool CachedSchema(const TypeKey &key, VEXOLDAP_SCHEMA *pSchema) {
    std::lock_guard<std::mutex> guard(g_typeMu);
    const TypeEntry *e = FreshEntry(key, [](const TypeEntry &x) { return x.hasSchema ? &x.schemaFound : nullptr; });
    if (e) *pSchema = e->schema;
    return e != nullptr;
}

// Kept only beside a type found for the same key (RememberType first).
void RememberSchema(const TypeKey &key, VEXOLDAP_SCHEMA schema) {
    if (g_cacheMs.load() <= 0) return;
    std::lock_guard<std::mutex> guard(g_typeMu);
    if (!g_types) return;
    for (TypeEntry &e : *g_types) {
        if (e.key == key) {
            e.hasSchema = true;
            e.schema = schema;
            e.schemaFound = std::chrono::steady_clock::now();
            return;
        }
    }
}

// ---- The two probes at the same time ----------------------------------------
//
// The server type check and the schema probe do not depend on each other, so
// the schema probe runs on a thread of its own beside the type check. It
// starts at once for a host without a password; with one, only once the type
// check's first search has answered: with a wrong stored password the build
// then costs the account one failed bind, as the probes in turn did, not two
// (a directory that locks accounts after a few failures would lock the
// appliance's own twice as fast). The
// library's error state is per thread: the worker returns a status of what
// it stored (vexo::ChannelMark), and the caller's thread publishes it,
// exactly as if the probe had run there after the type check. When the type
// check fails, the schema probe's outcome is dropped, as it would never have
// run.

struct SchemaOutcome {
    vexo::Status status{-1};  // the probe's result and what it stored on the channels
    VEXOLDAP_SCHEMA schema = 0;
    bool threw = false;  // the probe must run again in the caller's thread
};

// In the worker: the schema probe on a copy of the host (the strings are the
// caller's, read only; nothing but `schema` is written), with the channels
// it stored.
int SupportedSchemaBound(VEXOLDAP_HOST *pHost);
// `bound`: the credentials are proven (the type check's first search has
// answered), so the schema probe's own two reads may go at the same time.
vexo::Status ProbeSchema(VEXOLDAP_HOST host, int debug, bool bound, VEXOLDAP_SCHEMA *pSchema) {
    vexo::DebugAdopt(debug);
    const vexo::ChannelMark mark;
    host.schema = 0;
    const int rc = bound ? SupportedSchemaBound(&host) : vexo::HostGetSupportedSchema(&host);
    *pSchema = host.schema;
    return mark.Since(rc);
}

void ProbeSchemaBeside(VEXOLDAP_HOST host, int debug, bool bound, SchemaOutcome *pOut) {
    try {
        pOut->status = ProbeSchema(host, debug, bound, &pOut->schema);
    } catch (...) {
        pOut->threw = true;
    }
}

// The schema entry's name slapd and most servers give in the root DSE.
constexpr char kUsualSchemaDN[] = "cn=Subschema";

// Adds to pHost->schema the classes the schema entry szSchemaDN defines.
int ReadSchemaClasses(VEXOLDAP_HOST *pHost, const char *szSchemaDN) {
    vexo::SzList values(1024);
    if (!values) return vexo::kSchemaFailed;
    VEXOLDAP_SEARCH_REQUEST request{};
    request.szBase = szSchemaDN;
    request.blAbsoluteBase = 1;
    request.szScope = "baseObject";
    if (vexo::SearchMultiValue(pHost, &request, "objectclasses", values.address()) < 0)
        return vexo::kSchemaClassesUnread;
    for (int i = 0; i < values.size(); ++i) {
        const char *szDesc = values.at(i);
        for (int bit = 0; bit < vexo::kSchemaClassCount; ++bit) {
            VEXOLDAP_SCHEMA flag = VEXOLDAP_SCHEMA(1) << bit;
            if (!(pHost->schema & flag) && std::strstr(szDesc, vexo::kSchemaClassPatterns[bit])) pHost->schema |= flag;
        }
    }
    return vexo::kSchemaRead;
}

// The schema probe for a host whose credentials are known to bind: the root
// DSE and, on a guess, the usual schema entry are read at the same time; when
// the root DSE names another schema entry, that one is read after. Result and
// error state are those of HostGetSupportedSchema in every case: the guess
// counts only when the root DSE named its entry.
int SupportedSchemaBound(VEXOLDAP_HOST *pHost) {
    VEXO_CHECK(NULL != pHost->szUri);
    if (std::strcmp(pHost->szUri, LDAP_HOSTED_DIRECTORY_HOST) == 0) return vexo::kSchemaRead;
    VEXOLDAP_SCHEMA guessed = 0;
    const VEXOLDAP_HOST copy = *pHost;  // the strings stay the caller's, read only
    vexo::ReadBeside guess([copy, &guessed] {
        VEXOLDAP_HOST host = copy;
        host.schema = 0;
        const int rc = ReadSchemaClasses(&host, kUsualSchemaDN);
        guessed = host.schema;
        return rc;
    });
    char szSchemaDN[1024] = {0};
    if (vexo::HostGetSchemaDN(pHost, szSchemaDN, sizeof szSchemaDN) < 0) return vexo::kSchemaDNUnread;
    if (std::strcmp(szSchemaDN, kUsualSchemaDN) != 0) return ReadSchemaClasses(pHost, szSchemaDN);
    const int rc = guess.Take();
    if (rc < 0) return rc;
    pHost->schema |= guessed;
    return vexo::kSchemaRead;
}

// The schema probe into pHost, from the cache when it is known; 0 or the
// probe's negative result.
int SchemaInto(VEXOLDAP_HOST *pHost, const TypeKey *pKey) {
    VEXOLDAP_SCHEMA known = 0;
    if (pKey && CachedSchema(*pKey, &known)) {
        pHost->schema |= known;
        return 0;
    }
    const VEXOLDAP_SCHEMA before = pHost->schema;
    int type = 0;
    const bool bound = pKey && CachedType(*pKey, &type);
    const int rc = bound ? SupportedSchemaBound(pHost) : vexo::HostGetSupportedSchema(pHost);
    if (rc >= 0 && pKey && before == 0) RememberSchema(*pKey, pHost->schema);
    return rc;
}

// The type check with the schema probe beside it: 1 with both, 0 when either
// failed (the type check's failure first, as when they ran in turn), with
// what the probe stored on the channels when it ran on the worker.
vexo::Status TypeAndSchema(VEXOLDAP_HOST *pHost, const TypeKey &key, vexo::BoundFn pfnBound, void *pArg) {
    // Joined on every path out, a throw of the type check's included.
    struct Worker {
        VEXOLDAP_HOST host;  // the caller's, copied before the type check writes to it
        int debug = 0;
        std::unique_ptr<SchemaOutcome> out;
        std::thread thread;
        bool started = false;
        const TypeKey *key = nullptr;
        vexo::BoundFn pfnBound = nullptr;
        void *pArg = nullptr;
        Worker(const VEXOLDAP_HOST &h, int d) : host(h), debug(d) {}
        ~Worker() { Join(); }
        Worker(const Worker &) = delete;
        Worker &operator=(const Worker &) = delete;
        void Start(bool bound) {
            if (thread.joinable() || !out) return;
            try {
                thread = std::thread(ProbeSchemaBeside, host, debug, bound, out.get());
                started = true;
            } catch (...) {
                out.reset();  // no thread: the probes run in turn
            }
        }
        void Join() {
            if (thread.joinable()) thread.join();
        }
    } worker(*pHost, vexo::DebugEnabled());
    worker.key = &key;
    worker.pfnBound = pfnBound;
    worker.pArg = pArg;
    const bool hosted = std::strcmp(pHost->szUri, LDAP_HOSTED_DIRECTORY_HOST) == 0;
    if (!hosted) {
        try {
            worker.out = std::make_unique<SchemaOutcome>();
        } catch (...) {
        }
    }
    const bool password = pHost->szBindPW && *pHost->szBindPW;
    if (!password) worker.Start(false);
    const int typeRc = vexo::CheckServerType(
        pHost,
        [](void *pSelf, int nType) {
            auto *w = static_cast<Worker *>(pSelf);
            w->Start(true);
            if (!w->pfnBound) return;
            // A type decided by the first search is kept now, so that the
            // caller's reads that start here find it (and the proof with it).
            if (nType >= 0) RememberType(*w->key, nType);
            w->pfnBound(w->pArg, nType);
        },
        &worker);
    worker.Join();
    SchemaOutcome *out = worker.started ? worker.out.get() : nullptr;
    if (typeRc < 0) return 0;
    RememberType(key, pHost->nServerType);
    if (!out || out->threw) return SchemaInto(pHost, &key) < 0 ? 0 : 1;
    vexo::Status probe = std::move(out->status);
    if (probe.Failed()) return probe.SetResult(0);
    pHost->schema |= out->schema;
    if (pHost->schema == out->schema) RememberSchema(key, out->schema);
    return probe.SetResult(1);
}

vexo::Status BuildWithServerType(VEXOLDAP_HOST *pHost) {
    vexo::Status config = vexo::HostBuildFromConfig(pHost);
    if (config.Failed()) return config;
    // The type check records on the thread's channels itself: what the build
    // left (a server list without one DNS answer) goes there first.
    vexo::Publish(config);
    // Without an address or base DN the check refuses the host: nothing to keep.
    if (!pHost->szUri || !pHost->szBaseDN) return vexo::CheckServerType(pHost) < 0 ? 0 : 1;
    TypeKey key = KeyOf(pHost);
    int type = 0;
    if (CachedType(key, &type)) {
        pHost->nServerType = type;
        if (vexo::DebugEnabled()) VEXO_LOG_ERR("%s:%d Server [%s] type is %d (known)", pHost->szUri, type);
        return 1;
    }
    if (vexo::CheckServerType(pHost) < 0) return 0;
    RememberType(std::move(key), pHost->nServerType);
    return 1;
}

}  // namespace

namespace vexo {

Status HostBuildFromConfig(VEXOLDAP_HOST *pHost) {
    if (vexo::HostInit(pHost) < 0) return -1;
    return vexo::NoThrow(Status(-1), [&]() -> Status {
        ValueBuffer value;
        for (const ConfigKey &key : kConfigKeys) {
            value.Clear();
            int rc = VEXOLDAPConfigGet(key.szKey, value.sz, sizeof value.sz);
            if (rc < 0) {
                VEXO_LOG_ERR("%s:%d VEXOLDAPConfigGet [%s] failed. [0x%04X %s:%d]", key.szKey, VEXO_CORE_ERR_ARGS);
                return -1;
            }
            if (vexo::HostSet(pHost, key.nAttr, rc == 1 ? value.sz : nullptr) < 0) return -1;
        }

        if (vexo::SSLGetByBindConfig(pHost) < 0) {
            VEXO_LOG_ERR("%s:%d VEXOLDAPSSLGetByBindConfig [%s] failed. [0x%04X %s:%d]", VEXO_PATH_SSSD_CONF,
                         VEXO_CORE_ERR_ARGS);
            return -1;
        }
        if (StripScheme(pHost) < 0) return -1;

        value.Clear();
        if (VEXOLDAPLoginSuffixGet(value.sz, sizeof value.sz) < 0) {
            VEXO_LOG_ERR("%s:%d get login suffix failed[0x%04X %s:%d]", VEXO_CORE_ERR_ARGS);
            return Status(-1).Library(LDAP_ERR_SERVER_NOT_SUPPORT);
        }
        if (vexo::HostSet(pHost, LDAP_HOST_ATTR_LOGIN_SUFFIX, value.sz) < 0) return -1;
        // SSSD's "_srv_": the servers from the DNS, as SSSD finds them.
        Status srv = vexo::HostExpandSrv(pHost, value.sz);
        if (srv.Failed()) return srv;

        // A secret file that is there but gives no password fails the build
        // rather than turning into a bind with the DN and no password (which
        // servers take as an unauthenticated bind).
        value.Clear();
        Status secret = StoredSecret(value.sz, sizeof value.sz);
        if (secret.Result() <= 0) return Then(std::move(srv), secret);  // none stored (0), or unreadable (-1)
        const int set = vexo::HostSet(pHost, LDAP_HOST_ATTR_BIND_PW, value.sz);
        return Then(std::move(srv), secret).SetResult(set < 0 ? -1 : 0);
    });
}

int HostInitByBindConfigOnly(VEXOLDAP_HOST *pHost) { return Publish(HostBuildFromConfig(pHost)); }

}  // namespace vexo

namespace vexo {
void SetServerTypeCacheTime(std::chrono::milliseconds time) {
    g_cacheMs.store(static_cast<long>(time.count()));
    std::lock_guard<std::mutex> guard(g_typeMu);
    if (g_types) g_types->clear();
}
}  // namespace vexo

extern "C" {

VEXOLDAP_API int VEXOLDAPHostInitByBindConfigOnly(VEXOLDAP_HOST *pHost) {
    VEXO_CHECK(((void *)0) != pHost);
    return vexo::Publish(vexo::HostBuildFromConfig(pHost));
}

VEXOLDAP_API int VEXOLDAPHostInitByBindConfigWithServerType(VEXOLDAP_HOST *pHost) {
    return vexo::Publish(BuildWithServerType(pHost));
}

VEXOLDAP_API int VEXOLDAPHostInitByBindConfig(VEXOLDAP_HOST *pHost) {
    return vexo::Publish(vexo::HostBuildWithProbes(pHost));
}

VEXOLDAP_API int VEXOLDAPHostInitByBindConfigNotify(VEXOLDAP_HOST *pHost, VEXOLDAP_BOUND_FN pfnBound, void *pArg) {
    return vexo::Publish(vexo::HostBuildWithProbes(pHost, pfnBound, pArg));
}

VEXOLDAP_API int VEXOLDAPHostGetSchemaDN(const VEXOLDAP_HOST *pHost, char *szDN, size_t cbDN) {
    VEXO_CHECK(((void *)0) != pHost);
    return vexo::HostGetSchemaDN(pHost, szDN, cbDN);
}

VEXOLDAP_API int VEXOLDAPHostGetSupportedSchema(VEXOLDAP_HOST *pHost) {
    VEXO_CHECK(((void *)0) != pHost);
    return vexo::HostGetSupportedSchema(pHost);
}

}  // extern "C"

namespace vexo {

Status HostBuildWithProbes(VEXOLDAP_HOST *pHost, BoundFn pfnBound, void *pArg) {
    Status config = HostBuildFromConfig(pHost);
    if (config.Failed()) return config;
    // The probes record on the thread's channels themselves: what the build
    // left (a server list without one DNS answer) goes there first.
    Publish(config);
    // Without an address or base DN the check refuses the host.
    if (!pHost->szUri || !pHost->szBaseDN) return CheckServerType(pHost) < 0 ? 0 : 1;
    const TypeKey key = KeyOf(pHost);
    int type = 0;
    if (!CachedType(key, &type)) return TypeAndSchema(pHost, key, pfnBound, pArg);
    pHost->nServerType = type;
    if (DebugEnabled()) VEXO_LOG_ERR("%s:%d Server [%s] type is %d (known)", pHost->szUri, type);
    if (pfnBound) pfnBound(pArg, type);
    return SchemaInto(pHost, &key) < 0 ? 0 : 1;
}

int HostInitByBindConfig(VEXOLDAP_HOST *pHost, BoundFn pfnBound, void *pArg) {
    return Publish(HostBuildWithProbes(pHost, pfnBound, pArg));
}

int HostGetSchemaDN(const VEXOLDAP_HOST *pHost, char *szDN, size_t cbDN) {
    VEXO_CHECK(((void *)0) != szDN);
    VEXO_CHECK(0 < cbDN);
    vexo::SzList values(1024);
    if (!values) return -1;
    // No base argument at all: the root DSE, whose subschemaSubentry names the schema entry.
    VEXOLDAP_SEARCH_REQUEST request{};
    request.blAbsoluteBase = 1;
    request.szScope = "baseObject";
    if (SearchMultiValue(pHost, &request, "subschemaSubentry", values.address()) < 0 || values.size() < 1) return -1;
    std::snprintf(szDN, cbDN, "%s", values.at(0));
    return 0;
}

int HostGetSupportedSchema(VEXOLDAP_HOST *pHost) {
    VEXO_CHECK(NULL != pHost->szUri);
    if (std::strcmp(pHost->szUri, LDAP_HOSTED_DIRECTORY_HOST) == 0) return kSchemaRead;

    char szSchemaDN[1024] = {0};
    if (HostGetSchemaDN(pHost, szSchemaDN, sizeof szSchemaDN) < 0) return kSchemaDNUnread;
    return ReadSchemaClasses(pHost, szSchemaDN);
}

Status StoredSecret(char *szSecret, size_t cbSecret) {
    // Cleared first, so that what the read records is its own.
    KELBCErrSetEx(0, __FILE_NAME__, __LINE__);
    szSecret[0] = '\0';
    if (VEXOLDAPSecretGet(szSecret, cbSecret) >= 0 && szSecret[0] != '\0') return 1;
    explicit_bzero(szSecret, cbSecret);
    // Only a missing file means that no secret is stored.
    struct stat st {};
    if (::lstat(SDK_LDAP_SECRET_FILE, &st) != 0 && errno == ENOENT) return 0;
    Status failed = ThreadCoreFailure(0);
    if (!failed.CoreValue().code) failed.VEXO_CORE(KELBC_ERR_READ);  // a file holding the empty password
    VEXO_LOG_ERR("%s:%d VEXOLDAPSecretGet failed. [0x%04X %s:%d]", VEXO_STATUS_CORE_ARGS(failed));
    return failed.Library(LDAP_ERR_SECRET_UNREADABLE);
}

int StoredSecretRead(char *szSecret, size_t cbSecret) { return Publish(StoredSecret(szSecret, cbSecret)); }

bool StoredBindProven(const VEXOLDAP_HOST *pHost) {
    if (!pHost || !pHost->szUri || !pHost->szBaseDN) return false;
    int type = 0;
    return CachedType(KeyOf(pHost), &type);
}

struct ReadBeside::Outcome {
    Status status{-1};  // the read's result and what it stored on the channels
    bool threw = false;
};

ReadBeside::ReadBeside(std::function<int()> work) : work_(std::move(work)) {
    try {
        out_ = std::make_unique<Outcome>();
        thread_ = std::thread(
            [this](int debug) {
                try {
                    DebugAdopt(debug);
                    const ChannelMark mark;
                    const int rc = work_();
                    out_->status = mark.Since(rc);
                } catch (...) {
                    out_->threw = true;
                }
            },
            DebugEnabled());
    } catch (...) {
        out_.reset();  // no thread: Take() runs the read here
    }
}

ReadBeside::~ReadBeside() {
    if (thread_.joinable()) thread_.join();
}

int ReadBeside::Take() {
    if (thread_.joinable()) thread_.join();
    if (!out_ || out_->threw) return work_();
    return Publish(out_->status);
}

}  // namespace vexo
