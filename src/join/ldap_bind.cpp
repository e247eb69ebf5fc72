// Joining a directory: the bind information checked, the values a join
// derives from it, SSSD's configuration built from its template, and the
// join itself, which carries out its plan (join_plan.h: the profile's domain
// section, the name-service switch, the bind secret, SSSD's caches and
// service, and the "dirsvs_join" plug-ins told before and after).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/dns_srv.h"
#include "engine/ldap_ssl.h"
#include "engine/server_list.h"
#include "foundation/system_paths.h"
#include "foundation/vexo_arg.h"
#include "foundation/vexo_guard.h"
#include "foundation/vexo_log.h"
#include "internal/file_store.h"
#include "internal/sys_calls.h"
#include "internal/sz_hash.h"
#include "join/ad_join.h"
#include "join/join_build.h"
#include "join/join_plan.h"
#include "join/join_run.h"
#include "join/join_steps.h"
#include "join/join_txn.h"
#include "kelbc_error.h"
#include "kelbc_file.h"
#include "profile/ldap_conf_set.h"
#include "vexoldap.h"
#include "vexosdk_join.h"
#include "vexosdk_plugin.h"
#include "vexosystemd.h"

#define SSSD_CONF VEXO_PATH_SSSD_CONF
#define SSSD_CONF_TEMPLATE VEXO_PATH_SSSD_CONF_TEMPLATE
#define SSSD_PROFILE VEXO_PATH_SSSD_PROFILE
#define LDAP_USER_FILE VEXO_PATH_LDAP_USER_FILE
#define LDAP_GROUP_FILE VEXO_PATH_LDAP_GROUP_FILE
#define LDAP_CLIENT_CERT VEXO_PATH_CLIENT_CERT
#define LDAP_CLIENT_KEY VEXO_PATH_CLIENT_KEY
#define PAIR_FORMAT "%s = %s\n"
#define NAME_SIZE 1024

namespace {

// A name cut to its buffer would name something else: refused (core error 0x0D00).
bool Fits(int nLen, size_t cbBuf) {
    if (nLen >= 0 && static_cast<size_t>(nLen) < cbBuf) return true;
    KELBC_ERR_SET(KELBC_ERR_ARG);
    return false;
}

std::string Decimal(uint32_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lu", static_cast<unsigned long>(n));
    return buf;
}

// The domain section's pairs, in the order they are stored.
std::vector<std::pair<const char *, std::string>> DomainPairs(const VEXOLDAP_BIND_INFO *Info, int nMode,
                                                              const char *szUri) {
    return {
        {"ldap_uri", szUri},
        {"ldap_search_base", Info->szBaseDN},
        {"ldap_default_bind_dn", Info->szBindDN ? Info->szBindDN : ""},
        {"ldap_id_use_start_tls", nMode == LDAP_SSL_START_TLS ? "true" : "false"},
        {"ldap_auth_disable_tls_never_use_in_production", nMode == LDAP_SSL_NONE ? "true" : "false"},
        {"nss_nested_groups", Info->nNestedGroupLevel != 0 ? "yes" : "no"},
        {"ssl", Info->szSSL ? Info->szSSL : "no"},
        {"ldap_tls_cert", Info->blClientCert ? LDAP_CLIENT_CERT : ""},
        {"ldap_tls_key", Info->blClientCert ? LDAP_CLIENT_KEY : ""},
        {"id_provider", "ldap"},
        {"ldap_tls_cacertdir", VEXO_PATH_CA_DIR},
        {"ldap_tls_reqcert", "demand"},
        {"ldap_default_authtok_type", "vexo_secret"},
        {"ldap_group_nesting_level", Decimal(Info->nNestedGroupLevel)},
        {"uidmap_min", Decimal(Info->nUidMapMin)},
        {"uidmap_max", Decimal(Info->nUidMapMax)},
        {"gidmap_min", Decimal(Info->nGidMapMin)},
        {"gidmap_max", Decimal(Info->nGidMapMax)},
    };
}

}  // namespace

namespace vexo::join {

int CheckBindInfo(const VEXOLDAP_BIND_INFO *Info) {
    VEXO_CHECK(((void *)0) != Info);
    VEXO_CHECK(((void *)0) != Info->szHost);
    VEXO_CHECK(((void *)0) != Info->szBaseDN);
    VEXO_CHECK((NULL == Info->szBindDN && NULL == Info->szBindPW) ||
               (NULL != Info->szBindDN && NULL != Info->szBindPW));
    // An empty password with a DN is an unauthenticated bind, never a stored secret.
    VEXO_CHECK(NULL == Info->szBindPW || '\0' != Info->szBindPW[0]);
    // Values written into SSSD's configuration cannot add lines of their own.
    VEXO_CHECK(NULL == strpbrk(Info->szHost, "\r\n"));
    VEXO_CHECK(NULL == strpbrk(Info->szBaseDN, "\r\n"));
    VEXO_CHECK(NULL == Info->szBindDN || NULL == strpbrk(Info->szBindDN, "\r\n"));
    VEXO_CHECK(NULL == Info->szSSL || NULL == strpbrk(Info->szSSL, "\r\n"));
    return 0;
}

int DeriveServer(const VEXOLDAP_BIND_INFO *Info, JoinValues *pValues) {
    // A missing SSL word means no SSL, written as "no".
    pValues->nMode = Info->szSSL ? vexo::SSLToType(Info->szSSL) : LDAP_SSL_NONE;
    // A list too long for the tools is refused with its reason, never cut.
    if (!vexo::ServerListFits(Info->szHost, pValues->nMode)) return -1;
    char szUri[NAME_SIZE];
    // Several servers are written as SSSD's list, "ldap://a, ldap://b".
    if (!Fits(std::snprintf(szUri, sizeof szUri, "%s", vexo::ConfigUris(Info->szHost, pValues->nMode).c_str()),
              sizeof szUri))
        return -1;
    pValues->serverUris = szUri;
    pValues->uri = szUri;
    // SSSD's DNS discovery: "_srv_", the servers asked of the DNS at run time.
    if (vexo::SrvJoinForm(Info->szHost, &pValues->discoveryDomain)) pValues->uri = "_srv_";
    return 0;
}

int DeriveDomain(const VEXOLDAP_BIND_INFO *Info, JoinValues *pValues) {
    char szDomain[NAME_SIZE];
    if (VEXOLDAPDNDomainName(Info->szBaseDN, szDomain, sizeof szDomain) < 0) return -1;
    pValues->domain = szDomain;
    char szSection[NAME_SIZE];
    if (!Fits(std::snprintf(szSection, sizeof szSection, "domain/%s", szDomain), sizeof szSection)) return -1;
    pValues->section = szSection;
    // A server found through DNS at login time cannot be asked now.
    pValues->activeDirectory = pValues->discoveryDomain.empty() && JoinsActiveDirectory(Info, pValues->nMode);
    return 0;
}

int DeriveJoinValues(const VEXOLDAP_BIND_INFO *Info, JoinValues *pValues) {
    return DeriveServer(Info, pValues) < 0 ? -1 : DeriveDomain(Info, pValues);
}

int BuildSssdConf(const VEXOLDAP_BIND_INFO *Info, const JoinValues &v, const std::string &target) {
    struct RemoveUnlessDone {
        const std::string &path;
        bool done = false;
        ~RemoveUnlessDone() {
            if (!done) vexo::sys::Unlink(path.c_str());
        }
    } guard{target};
    // The template's content is the starting point; the old file is not read.
    // Copying it into place is the first part of setting "domains" (the
    // editor copies the template of a missing file), so a template that
    // cannot be had, or a copy that cannot be made, is logged as that step's
    // failure: the line log readers know for it.
    std::string text;
    const int read = KELBCFileExist(SSSD_CONF_TEMPLATE) ? ReadWholeFile(SSSD_CONF_TEMPLATE, &text) : 0;
    if (read != 1) {
        // A template that is there but no regular file (a FIFO would block
        // the join for ever) is refused like an unreadable one.
        if (read < 0) {
            VEXO_LOG_ERR("%s:%d The template %s is not a readable regular file.", SSSD_CONF_TEMPLATE);
        } else {
            VEXO_LOG_ERR("%s:%d Configuratoin file %s does not exist and no template.", SSSD_CONF);
            KELBC_ERR_SET(KELBC_ERR_TEMPLATE);
        }
        VEXO_LOG_ERR("%s:%d VEXOLDAPSSSDConfSectionSetOne [%s] [%s] failed. [0x%04X %s:%d]", "domains",
                     v.domain.c_str(), VEXO_CORE_ERR_ARGS);
        return -1;
    }
    if (ReplaceFile(target, text, 0644, geteuid(), getegid()) < 0) {
        VEXO_LOG_ERR("%s:%d VEXOLDAPSSSDConfSectionSetOne [%s] [%s] failed. [0x%04X %s:%d]", "domains",
                     v.domain.c_str(), VEXO_CORE_ERR_ARGS);
        return -1;
    }
    vexo::SzHash hash(512);
    if (!hash) {
        KELBC_ERR_SET(KELBC_ERR_ALLOC);
        return -1;
    }
    if (vexo::ConfSectionSetOne(target.c_str(), SSSD_CONF_TEMPLATE, "sssd", "domains", v.domain.c_str(), PAIR_FORMAT,
                                0) != 0) {
        VEXO_LOG_ERR("%s:%d VEXOLDAPSSSDConfSectionSetOne [%s] [%s] failed. [0x%04X %s:%d]", "domains",
                     v.domain.c_str(), VEXO_CORE_ERR_ARGS);
        return -1;
    }
    auto pairs = DomainPairs(Info, v.nMode, v.uri.c_str());
    if (v.activeDirectory) {
        for (auto &pair : AdDomainPairs()) pairs.push_back(std::move(pair));
    }
    for (const auto &pair : pairs) {
        if (KELBCSzHashSetValue(hash.address(), pair.first, pair.second.c_str()) < 0) {
            VEXO_LOG_ERR("%s:%d KELBCSzHashSetValue [%s] [%s] failed. [0x%04X %s:%d]", pair.first, pair.second.c_str(),
                         VEXO_CORE_ERR_ARGS);
            return -1;
        }
    }
    if (!v.discoveryDomain.empty() &&
        KELBCSzHashSetValue(hash.address(), "dns_discovery_domain", v.discoveryDomain.c_str()) < 0)
        return -1;
    if (vexo::ConfSectionSet(target.c_str(), SSSD_CONF_TEMPLATE, v.section.c_str(), hash.get(), PAIR_FORMAT, 1) != 0) {
        VEXO_LOG_ERR("%s:%d VEXOLDAPConfSectionSet [%s] [%s] failed. [0x%04X %s:%d]", SSSD_CONF, v.section.c_str(),
                     VEXO_CORE_ERR_ARGS);
        return -1;
    }
    guard.done = true;
    return 0;
}

}  // namespace vexo::join

namespace {

// Gives the staged SSSD configuration the extended attributes of the file it replaces. 0, or -1.
int KeepAttributes(const std::string &staging) {
    int fd = vexo::sys::Open(staging.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0);
    if (fd < 0) {
        KELBC_ERR_SET(KELBC_ERR_OPEN);
        return -1;
    }
    int rc = vexo::join::CopyXattrs(SSSD_CONF, fd);
    vexo::sys::Close(fd);
    return rc;
}

}  // namespace

int vexo::join::InstallSssdConf(const VEXOLDAP_BIND_INFO *Info, const JoinValues &v) {
    // A staging name of this call's own, which the next transaction's sweep
    // recognises when this call is killed half way.
    const std::string staging = vexo::store::StagingName(SSSD_CONF);
    if (vexo::join::BuildSssdConf(Info, v, staging) < 0) return -1;
    // The new file keeps the extended attributes (POSIX ACLs included) of the one it replaces.
    if (KeepAttributes(staging) < 0) {
        vexo::sys::Unlink(staging.c_str());
        return -1;
    }
    vexo::store::CommitOptions options;
    options.syncRequired = false;
    // Only the rename can fail here (the flush is best effort); the staging file is gone then.
    if (vexo::store::CommitStaging(staging.c_str(), SSSD_CONF, options) < 0) {
        VEXO_LOG_ERR("%s:%d rename %s -> %s failed. %m", staging.c_str(), SSSD_CONF);
        return -1;
    }
    return 0;
}

// The join: its values derived (the URI logged before the domain is), then,
// serialised with every other join, leave and reset (what a killed one left
// is undone first, and the state before this join recorded), its plan
// carried out from the state the appliance is in.
int vexo::join::BindTransaction(const VEXOLDAP_BIND_INFO *Info, bool blRestore) {
    vexo::join::JoinValues v;
    if (vexo::join::DeriveServer(Info, &v) < 0) return -1;
    VEXO_LOG_ERR("%s:%d Binding LDAP server: uri:[%s], basedn:[%s]", v.serverUris.c_str(), Info->szBaseDN);
    if (vexo::join::DeriveDomain(Info, &v) < 0) return -1;
    vexo::join::Transaction txn("join");
    if (!txn.Ok()) {
        VEXO_LOG_ERR("%s:%d Cannot start the join. [0x%04X %s:%d]", VEXO_CORE_ERR_ARGS);
        return -1;
    }
    // A joined domain whose name cannot be read fails the join before its
    // first step: nothing is cleared or written, the plug-ins hear nothing.
    vexo::join::JoinState state;
    const bool known = vexo::join::ReadJoinState(v.domain, &state) == 0;
    const int result = vexo::join::RunPlan(vexo::join::JoinPlan(Info, v, state), txn, blRestore, !known);
    txn.Commit();
    return result;
}

extern "C" VEXOLDAP_API int VEXOLDAPBind(const VEXOLDAP_BIND_INFO *Info) {
    if (vexo::join::CheckBindInfo(Info) < 0) return -1;
    return vexo::NoThrow(-1, [&] { return vexo::join::BindTransaction(Info, false); });
}

extern "C" VEXOLDAP_API int VEXOLDAPBindOrRestore(const VEXOLDAP_BIND_INFO *Info) {
    if (vexo::join::CheckBindInfo(Info) < 0) return -1;
    return vexo::NoThrow(-1, [&] { return vexo::join::BindTransaction(Info, true); });
}
