// The subcommands, one group per source file.
#pragma once

#include <vector>

#include "cli.h"

namespace vexocli {

void AddStatusCommands(std::vector<Command> &out);      // status, check, suggest-base
void AddJoinCommands(std::vector<Command> &out);        // join, leave
void AddDiscoverCommands(std::vector<Command> &out);    // discover
void AddListingCommands(std::vector<Command> &out);     // users, groups
void AddRecordCommands(std::vector<Command> &out);      // user, group
void AddMembershipCommands(std::vector<Command> &out);  // groups-of, members, primary-members, not-in
void AddPolicyCommands(std::vector<Command> &out);      // policy, expiry
void AddPasswdCommands(std::vector<Command> &out);      // passwd, mail
void AddProfileCommands(std::vector<Command> &out);     // profile get, profile set
void AddSambaCommands(std::vector<Command> &out);       // samba status|disable|pam|ldapsam
void AddIdmapCommands(std::vector<Command> &out);       // idmap uid|gid, idmap name
void AddDoctorCommands(std::vector<Command> &out);      // doctor

// Every subcommand, in the order of the overview.
std::vector<Command> AllCommands();

}  // namespace vexocli
