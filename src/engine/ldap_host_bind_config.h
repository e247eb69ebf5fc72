// Hosts built from the stored bind configuration: the server type and the
// schema classes found for them are kept per process for a short time (a
// setting), keyed by the server list, base DN, bind DN, SSL mode and the
// identity of the stored configuration files, so that a join, leave or
// rejoin is seen at the next call and a change of the directory's make once
// the time has run out.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "foundation/status.h"
#include "vexoldap.h"

namespace vexo {

#ifndef VEXO_SERVER_TYPE_CACHE_SECONDS
#define VEXO_SERVER_TYPE_CACHE_SECONDS 60
#endif
constexpr long kServerTypeCacheSeconds = VEXO_SERVER_TYPE_CACHE_SECONDS;

// How long a server type found stays good (for tests); 0 turns the cache off.
void SetServerTypeCacheTime(std::chrono::milliseconds time);

// Each build below comes in two forms: the status form returns its outcome
// as a vexo::Status, which the exported builders publish; the int form
// publishes it in the calling thread itself, for callers that read the
// error channels there.

// Initialises pHost and fills it from the stored bind configuration (what
// VEXOLDAPHostInitByBindConfigOnly does after its argument check): 0, -1.
Status HostBuildFromConfig(VEXOLDAP_HOST *pHost);
int HostInitByBindConfigOnly(VEXOLDAP_HOST *pHost);

// As HostInitByBindConfigOnly, then the server type and the schema probe: 1
// with both, 0 when the type check or the probe failed, -1 on failure (what
// VEXOLDAPHostInitByBindConfig does after its argument check). The schema
// probe runs on a thread beside the type check (with a password, from the
// type check's first answer on); the caller's error state is what the two in
// turn would leave. The classes found are kept with the server type.
// pfnBound, when given, is called with pArg on the calling thread once the
// stored credentials are proven to bind: when the type check's first search
// has answered (with LDAP_SERVER_TYPE_VEXO when that decided the type, else
// -1), or at once with the type kept for this configuration. Not called when
// no search answered.
using BoundFn = void (*)(void *pArg, int nServerType);
Status HostBuildWithProbes(VEXOLDAP_HOST *pHost, BoundFn pfnBound = nullptr, void *pArg = nullptr);
int HostInitByBindConfig(VEXOLDAP_HOST *pHost, BoundFn pfnBound = nullptr, void *pArg = nullptr);
// The DN of the server's schema entry (from the root DSE) into szDN.
int HostGetSchemaDN(const VEXOLDAP_HOST *pHost, char *szDN, size_t cbDN);
// The results of the schema probe, which VEXOLDAPHostGetSupportedSchema
// returns as they are.
constexpr int kSchemaRead = 0;
constexpr int kSchemaFailed = -1;         // an argument or an allocation
constexpr int kSchemaDNUnread = -2;       // the root DSE named no schema entry
constexpr int kSchemaClassesUnread = -3;  // the schema entry's classes not read
// Adds to pHost->schema the object classes the server's schema defines.
int HostGetSupportedSchema(VEXOLDAP_HOST *pHost);

// The stored bind password into szSecret (cbSecret bytes): 1 read, 0 none
// stored (no secret file at all; szSecret ""), -1 when a secret file is there
// but gives no password: it cannot be read, is not in the secret format,
// cannot be decrypted or holds the empty password (logged, library error
// LDAP_ERR_SECRET_UNREADABLE, core error as the read left it, 0x0A00 when it
// left none). Clears the core error first.
Status StoredSecret(char *szSecret, size_t cbSecret);
int StoredSecretRead(char *szSecret, size_t cbSecret);

// Whether pHost, built from the stored configuration (HostInitByBindConfigOnly),
// has a server type kept for exactly its configuration: a search with these
// credentials then answered within the cache time, so reads with them may
// bind at the same time (a wrong stored password would have failed that
// search and kept nothing).
bool StoredBindProven(const VEXOLDAP_HOST *pHost);

// A read on a thread of its own beside the caller's work. The library's error
// state is per thread: the read hands back a status of what it stored
// (vexo::ChannelMark), and Take() publishes it in the caller's thread,
// exactly as if the read had run there at that point. A read that is never taken leaves nothing behind.
// When no thread can be made (or the read threw) Take() runs it in the
// caller's thread. The work must read only what outlives this object.
class ReadBeside {
public:
    explicit ReadBeside(std::function<int()> work);
    ~ReadBeside();  // joins
    ReadBeside(const ReadBeside &) = delete;
    ReadBeside &operator=(const ReadBeside &) = delete;
    int Take();

    struct Outcome;

private:
    std::function<int()> work_;
    std::unique_ptr<Outcome> out_;
    std::thread thread_;
};

}  // namespace vexo
