// The steps of a join, a leave and a reset (join_plan.h).
#include "join/join_plan.h"

#include <cstring>

#include "foundation/system_paths.h"
#include "kelbc_error.h"
#include "vexosdk_db.h"
#include "vexosdk_join.h"

namespace vexo::join {
namespace {

// Pushes steps of one part.
class Builder {
public:
    Builder(std::vector<Step> &steps, Part part) : steps_(steps), part_(part) {}

    Step &Add(Act act, const char *target = nullptr) {
        Step s;
        s.part = part_;
        s.act = act;
        s.target = target;
        steps_.push_back(std::move(s));
        return steps_.back();
    }
    Step &Service(const char *verb, const char *unit) {
        Step &s = Add(Act::Service, unit);
        s.verb = verb;
        s.failCode = KELBC_ERR_SERVICE;
        return s;
    }
    Step &Remove(const char *path) {
        Step &s = Add(Act::Remove, path);
        s.examined = false;
        return s;
    }
    Step &Rebuild(const char *list) {
        Step &s = Add(Act::Rebuild, list);
        s.examined = false;
        return s;
    }
    void Plugins(const char *action, Announce announce) {
        Add(Act::PluginOpen, action).announce = announce;
        Add(Act::PluginBefore, action);
    }

    // The reset: "sss" off (held back inside a join, which writes the
    // switch once), SSSD disabled and stopped, Samba back on its local
    // accounts, the directory user and group files and databases removed
    // and the appliance's own lists rebuilt, SSSD's caches emptied.
    void Reset(bool insideJoin) {
        Step &nss = Add(Act::NssSwitch, kNsswitch);
        nss.modules = NssOff();
        nss.fold = insideJoin;
        Service("disable", "sssd");
        Service("stop", "sssd");
        Add(Act::SambaLocal, kSmbConf);
        Remove(kLdapUserFile);
        Remove(kLdapGroupFile);
        Rebuild(SDK_USER_DB);
        Rebuild(SDK_GROUP_DB);
        Remove(VEXO_PATH_LDAP_USER_DB);
        Remove(VEXO_PATH_LDAP_GROUP_DB);
        Add(Act::CacheClear);
    }

private:
    std::vector<Step> &steps_;
    Part part_;
};

}  // namespace

int ReadJoinState(const std::string &domain, JoinState *pState) {
    *pState = JoinState{};
    pState->joined = VEXOLDAPIsBinded(0) != 0;
    if (!pState->joined) return 0;
    char szJoined[1024];
    if (VEXOLDAPDomainName(szJoined, sizeof szJoined) < 0) return -1;
    pState->sameDomain = std::strcmp(szJoined, domain.c_str()) == 0;
    return 0;
}

Plan JoinPlan(const VEXOLDAP_BIND_INFO *Info, const JoinValues &values, const JoinState &state) {
    Plan plan;
    plan.info = Info;
    plan.values = values;
    plan.state = state;
    // Clearing what an earlier join left: the leave of another domain, else the reset.
    Builder clear(plan.steps, Part::Clear);
    const bool otherDomain = state.joined && !state.sameDomain;
    if (otherDomain) clear.Plugins("dirsvs_leave", Announce::IfJoined);
    clear.Reset(true);
    if (otherDomain) clear.Add(Act::PluginAfter, "dirsvs_leave");

    Builder join(plan.steps, Part::Main);
    // A join to the domain already joined announces nothing new.
    join.Plugins("dirsvs_join", state.sameDomain ? Announce::Disabled : Announce::Join);
    join.Add(Act::SssdConfBuild, kSssdConf);
    join.Add(Act::ProfileSection, kSssdProfile);
    Step &nss = join.Add(Act::NssSwitch, kNsswitch);
    nss.modules = NssOn();
    nss.failLog = "%s:%d Add LDAP module failed. [0x%04X %s:%d]";
    Step &secret = join.Add(Act::Secret, kSecretFile);
    secret.store = true;
    secret.failLog = "%s:%d Set LDAP secret failed. [0x%04X %s:%d]";
    join.Remove(kLdapUserFile);
    join.Remove(kLdapGroupFile);
    Step &cache = join.Add(Act::CacheClear);
    cache.failLog = "%s:%d VEXOLDAPSSSDCacheRemove() failed. [0x%04X %s:%d]";
    cache.failCode = KELBC_ERR_ATTR;
    join.Service("enable", "sssd");
    join.Service("start", "sssd");
    join.Add(Act::WaitJoined).failLog = "%s:%d Start SSSD service failed";
    Step &settle = join.Add(Act::Settle);
    settle.failLog =
        "%s:%d The state before the join could not be put back in full; the next join, leave or "
        "reset tries again. [0x%04X %s:%d]";
    settle.keepError = true;
    join.Add(Act::PluginAfter, "dirsvs_join");
    return plan;
}

Plan LeavePlan() {
    Plan plan;
    Builder leave(plan.steps, Part::Main);
    leave.Plugins("dirsvs_leave", Announce::IfJoined);
    leave.Reset(false);
    // Nothing of the left directory stays: the secret goes, SSSD's
    // configuration gets the template's content back.
    leave.Add(Act::Secret, kSecretFile);
    leave.Add(Act::SssdTemplate, kSssdConf);
    leave.Add(Act::Settle).failLog = "%s:%d The state before the leave could not be put back in full. [0x%04X %s:%d]";
    leave.Add(Act::PluginAfter, "dirsvs_leave");
    return plan;
}

Plan ResetPlan() {
    Plan plan;
    Builder(plan.steps, Part::Main).Reset(false);
    return plan;
}

}  // namespace vexo::join
