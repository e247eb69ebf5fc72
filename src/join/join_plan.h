// A join, a leave and a reset as data: the list of steps each one takes
// (which file, service, secret or plug-in action, and what is done to it),
// built once from the bind information and the appliance's state. Two
// interpreters read the same list: the one that carries the steps out inside
// the operation's transaction (join_run.h) and the preview, which carries
// them out on private copies and lists them (VEXOLDAPBindPreview). What the
// preview shows is therefore what the join does.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "join/join_build.h"
#include "vexoldap.h"

namespace vexo::join {

enum class Act {
    PluginOpen,      // the plug-in handle of the action `target` made, announced as `announce` says
    PluginBefore,    // "RESULT" 0 and the before phase
    PluginAfter,     // "RESULT" the part's result, the after phase; the handle released
    NssSwitch,       // the name-service switch `target`: `modules` switched
    Service,         // `verb` on the unit `target`
    SambaLocal,      // Samba's configuration `target` back on its local accounts, Samba
                     // restarted; only when the file exists (none: nothing of Samba to undo)
    Remove,          // the file `target` removed (result not examined)
    Rebuild,         // the appliance's list `target` rebuilt (result not examined)
    CacheClear,      // SSSD's disk and memory caches emptied
    SssdConfBuild,   // `target` built anew from its template with the join's domain section
    ProfileSection,  // the profile `target`: its domain section takes the join's name
    Secret,          // the bind secret `target`: the join's password stored (`store`) or removed
    SssdTemplate,    // `target` gets the template's content back (removed when there is none)
    WaitJoined,      // 2 s, then the appliance must count as joined
    Settle,          // after a failed part: the restoring call puts everything back, the plain
                     // join writes a name-service switch change it had held back
};

// The two parts of a join: first what an earlier join left is cleared (a
// reset, or the leave of another domain), and the join does not examine its
// result; then the operation's own steps, whose result is the operation's.
// A leave and a reset have the main part only.
enum class Part { Clear, Main };

// How a plug-in handle is announced.
enum class Announce {
    Join,      // "TYPE", "DOMAIN", "HOST_URI" set; a handle that cannot be made fails the part
    Disabled,  // made and disabled (a join to the domain already joined)
    IfJoined,  // the leave's: "TYPE" and "DOMAIN" of the joined domain while joined, else
               // disabled; a handle that cannot be made is no failure
};

struct Step {
    Part part = Part::Main;
    Act act = Act::Remove;
    const char *target = nullptr;        // file, unit or plug-in action
    const char *verb = nullptr;          // Service: "enable", "start", "disable", "stop"
    NssModules modules;                  // NssSwitch
    bool fold = false;                   // NssSwitch: held back and written with the plan's next
                                         // switch, in one rename (the reset inside a join)
    bool store = false;                  // Secret: store the join's password (none: remove)
    Announce announce = Announce::Join;  // PluginOpen
    bool examined = true;                // false: a failure does not end the part
    bool keepError = false;              // Settle: the failure's core error outlives a good restore
    const char *failLog = nullptr;       // logged with the core error when the step fails
    int failCode = 0;                    // core error set when the step fails (after the log)
};

// The appliance's state a join starts from.
struct JoinState {
    bool joined = false;      // VEXOLDAPIsBinded
    bool sameDomain = false;  // joined to the domain of the join
};

struct Plan {
    const VEXOLDAP_BIND_INFO *info = nullptr;  // a join's bind information (NULL otherwise)
    JoinValues values;                         // a join's derived values
    JoinState state;
    std::vector<Step> steps;
};

// Reads the state for a join to `domain`: 0, or -1 when the joined domain's
// name cannot be read (nothing logged).
int ReadJoinState(const std::string &domain, JoinState *pState);

// The join of Info (values derived from it) from state.
Plan JoinPlan(const VEXOLDAP_BIND_INFO *Info, const JoinValues &values, const JoinState &state);
// The leave: plug-ins "dirsvs_leave" around the reset, then the secret
// removed and SSSD's configuration given back its template.
Plan LeavePlan();
// The reset of the client configuration.
Plan ResetPlan();

}  // namespace vexo::join
