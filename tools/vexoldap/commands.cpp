// The list of subcommands.
#include "commands.h"

namespace vexocli {

// Builds the subcommand table by passing one vector through each group's function in turn, so the
// order of these calls sets the table's order.
std::vector<Command> AllCommands() {
    std::vector<Command> all;
    AddStatusCommands(all);
    AddDoctorCommands(all);
    AddDiscoverCommands(all);
    AddJoinCommands(all);
    AddListingCommands(all);
    AddRecordCommands(all);
    AddMembershipCommands(all);
    AddPolicyCommands(all);
    AddPasswdCommands(all);
    AddProfileCommands(all);
    AddSambaCommands(all);
    AddIdmapCommands(all);
    return all;
}

}  // namespace vexocli
