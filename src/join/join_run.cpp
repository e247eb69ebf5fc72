// The steps of a plan carried out on the appliance (join_run.h).
#include "join/join_run.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "foundation/vexo_guard.h"
#include "foundation/vexo_log.h"
#include "internal/sys_calls.h"
#include "join/join_steps.h"
#include "kelbc_error.h"
#include "profile/ldap_conf_set.h"
#include "vexoldap.h"
#include "vexosdk_db.h"
#include "vexosdk_join.h"
#include "vexosdk_plugin.h"
#include "vexosystemd.h"

namespace vexo::join {
namespace {

// Walks a plan's steps once, in list order, keeping a failure flag for each part. Ordinary steps
// go through Carry, whose negative result ends the step's part when the step is examined; Settle
// and PluginAfter are handled in the loop itself, so a failed part still reaches them. Two things
// pass between steps: the plug-in handle, which PluginOpen makes and PluginAfter releases, and the
// name-service switch changes held back until a later switch or Settle. A list must therefore open
// a plug-in before its other phases.
class Runner {
public:
    Runner(const Plan &plan, Transaction &txn, bool restore) : plan_(plan), txn_(txn), restore_(restore) {}

    int Run(bool failedAtStart) {
        // Index 0 is Clear and 1 is Main. Both start as failed when the caller failed earlier, so
        // the clearing steps are skipped too.
        bool failed[2] = {failedAtStart, failedAtStart};
        for (const Step &s : plan_.steps) {
            bool &partFailed = failed[s.part == Part::Main ? 1 : 0];
            if (s.act == Act::Settle) {
                // Settle leaves the flag alone: even after a good restore the part still counts as
                // failed.
                if (partFailed) Settle(s);
                continue;
            }
            if (s.act == Act::PluginAfter) {
                PluginAfter(partFailed ? -1 : 0);
                continue;
            }
            // The flags are separate, so a failed Clear skips only its own later steps and Main
            // still starts.
            if (partFailed) continue;
            // An exception inside a step (memory short) is that step's failure.
            if (vexo::NoThrow(-1, [&] { return Carry(s); }) < 0 && s.examined) {
                // The log comes first because it prints the core error the step left; failCode
                // then replaces that error, and a failCode of 0 lets it stand.
                if (s.failLog) VEXO_LOG_ERR(s.failLog, VEXO_CORE_ERR_ARGS);
                if (s.failCode) KELBC_ERR_SET(s.failCode);
                partFailed = true;
            }
        }
        // Only Main counts: with Clear failed and Main good the flags are {true, false} and the
        // result is 0.
        return failed[1] ? -1 : 0;
    }

private:
    int Carry(const Step &s) {
        switch (s.act) {
        case Act::PluginOpen:
            return PluginOpen(s);
        case Act::PluginBefore:
            if (handle_) {
                KELBPluginSetArgByInt(handle_, "RESULT", 0);
                KELBPluginAction(PLUGIN_PHASE_BEFORE, handle_);
            }
            return 0;
        case Act::NssSwitch: {
            // A switch held back is written with the next one, in one rename.
            for (const auto &m : s.modules) heldNss_.push_back(m);
            if (s.fold) return 0;
            // The list is emptied before the write, so a failed write is not tried again by
            // Settle. A folded switch with one module followed by an unfolded one with another
            // gives a single write of both, in that order.
            return NssWrite(std::exchange(heldNss_, {}));
        }
        case Act::Service:
            return Service(s.verb, s.target) ? 0 : -1;
        case Act::SambaLocal:
            // No Samba configuration: nothing of Samba to undo (and none to create).
            if (access(s.target, F_OK) != 0) return 0;
            return SetSMBSupportDisable() != 0 ? -1 : 0;
        case Act::Remove:
            vexo::sys::Unlink(s.target);
            return 0;
        case Act::Rebuild:
            if (std::strcmp(s.target, SDK_USER_DB) == 0) KELBUserDbBuild();
            if (std::strcmp(s.target, SDK_GROUP_DB) == 0) KELBGroupDbBuild();
            return 0;
        case Act::CacheClear:
            return SSSDCacheRemove() != 0 ? -1 : 0;
        case Act::SssdConfBuild:
            return InstallSssdConf(plan_.info, plan_.values);
        case Act::ProfileSection:
            // Logged here because the line names the section, which a step's failLog has no
            // argument for.
            if (vexo::SSSDSectionNameSet(s.target, NULL, plan_.values.section.c_str(), 0) != 0) {
                VEXO_LOG_ERR("%s:%d VEXOLDAPSSSDSectionNameSet [%s] [%s] failed. [0x%04X %s:%d]", s.target,
                             plan_.values.section.c_str(), VEXO_CORE_ERR_ARGS);
                return -1;
            }
            return 0;
        // Storing reads plan_.info, so such a step belongs only in a plan made from bind
        // information.
        case Act::Secret:
            // The transaction holds the join lock already.
            return SecretSet(s.store ? plan_.info->szBindPW : nullptr, &txn_) != 0 ? -1 : 0;
        case Act::SssdTemplate:
            return SssdConfToTemplate(s.target);
        case Act::WaitJoined:
            sleep(2);
            return VEXOLDAPIsBinded(0) ? 0 : -1;
        // Run handles these two before it calls Carry.
        case Act::PluginAfter:
        case Act::Settle:
            return 0;
        }
        return 0;
    }

    int PluginOpen(const Step &s) {
        if (s.announce == Announce::IfJoined) {
            // The leave's handle: announced only while joined; never a failure.
            int rc = KELBPluginSDKInit("dirsvs", s.target, &handle_);
            if (rc >= 0 && VEXOLDAPIsBinded(0)) {
                char szDomain[1024];
                // Without a readable name the plug-in is disabled and the leave goes on.
                if (VEXOLDAPDomainName(szDomain, sizeof szDomain) >= 0) {
                    KELBPluginSetArg(handle_, "TYPE", "ldap");
                    KELBPluginSetArg(handle_, "DOMAIN", szDomain);
                } else {
                    VEXO_LOG_ERR("%s:%d fail to get domain name");
                    KELBPluginDisable(handle_);
                }
            } else {
                KELBPluginDisable(handle_);
            }
            return 0;
        }
        if (KELBPluginSDKInit("dirsvs", s.target, &handle_) < 0) return -1;
        if (s.announce == Announce::Disabled) {
            KELBPluginDisable(handle_);
            return 0;
        }
        KELBPluginSetArg(handle_, "TYPE", "ldap");
        KELBPluginSetArg(handle_, "DOMAIN", plan_.values.domain.c_str());
        KELBPluginSetArg(handle_, "HOST_URI", plan_.info->szHost);
        return 0;
    }

    // The after phase with the part's result; the handle goes in every case.
    void PluginAfter(int result) {
        if (handle_) {
            KELBPluginSetArgByInt(handle_, "RESULT", result);
            KELBPluginAction(PLUGIN_PHASE_AFTER, handle_);
        }
        KELBPluginExit(handle_);
        // Cleared so that a later PluginBefore or PluginAfter cannot use the released handle.
        handle_ = nullptr;
    }

    // Returns true on success, which Carry turns into 0 or -1; an unknown verb counts as a
    // failure.
    static bool Service(const char *szVerb, const char *szUnit) {
        if (std::strcmp(szVerb, "enable") == 0) return VEXOCSystemdEnable(szUnit);
        if (std::strcmp(szVerb, "start") == 0) return VEXOCSystemdStart(szUnit);
        if (std::strcmp(szVerb, "disable") == 0) return VEXOCSystemdDisable(szUnit);
        if (std::strcmp(szVerb, "stop") == 0) return VEXOCSystemdStop(szUnit);
        KELBC_ERR_SET(KELBC_ERR_ARG);
        return false;
    }

    // After a failed part: the restoring call puts back the recorded state
    // (the failure's core error kept when s.keepError); the plain one only
    // writes a name-service switch change it held back, as the reset alone
    // would have written it.
    void Settle(const Step &s) {
        if (!restore_) {
            // The write's result is dropped, since the part has failed already.
            if (!heldNss_.empty()) NssWrite(std::exchange(heldNss_, {}));
            return;
        }
        // Dropped, or a later switch would write these changes over the restored file.
        heldNss_.clear();
        // Code, file and line are saved before Restore, whose own calls can set the core error.
        const int code = KELBCErrGet();
        const std::string file = KELBCErrorGetFile() ? KELBCErrorGetFile() : "";
        const int line = KELBCErrorGetLine();
        if (txn_.Restore() < 0) {
            VEXO_LOG_ERR(s.failLog, VEXO_CORE_ERR_ARGS);
        } else if (s.keepError) {
            // Without keepError, whatever core error stands after the restore is what the caller
            // sees.
            KELBCErrSetEx(code, file.c_str(), line);
        }
    }

    const Plan &plan_;
    Transaction &txn_;
    const bool restore_;
    KELB_PLUGIN *handle_ = nullptr;
    NssModules heldNss_;
};

}  // namespace

// Each call gets a fresh Runner, so no handle or held switch carries over. Nothing here commits:
// unless Settle restored it, the transaction is still open for the caller to end.
int RunPlan(const Plan &plan, Transaction &txn, bool blRestore, bool blFailed) {
    return Runner(plan, txn, blRestore).Run(blFailed);
}

}  // namespace vexo::join
