// Signals. The first SIGINT, SIGTERM, SIGHUP, SIGQUIT or SIGPIPE is
// recorded and stops the directory tool running (see CancelRunsOnSignal),
// so that the run ends at once through its normal clean-up: the library
// removes its private password files, searches are stopped, the terminal
// gets its echo back and the debug switch file goes. The tool then dies of
// that signal. A second signal ends it at once (after the terminal and the
// debug file are restored).
#pragma once

#include <termios.h>

namespace vexocli {

// Installs the handlers (once); main calls it first.
void CleanupOnSignals();
// The signal recorded so far, 0 when none.
int StopSignal();
// Throws a Failure ("interrupted") when a signal was recorded.
void ThrowIfStopped();
// When a signal was recorded: restores what is registered and dies of it.
void DieOfStopSignal();
// The terminal to give back its settings (fd -1: none).
void RestoreTerminalOnSignal(int fd, const struct termios *settings);
// Whether the debug switch file is to be removed.
void RemoveDebugFileOnSignal(bool remove);
// Whether the first signal also stops the library's tool runs at once
// (VEXOLDAPCancel). Off for the subcommands that change the appliance's
// configuration: a join, a leave or a Samba switch must run its undo to the
// end, which takes tool runs of its own.
void CancelRunsOnSignal(bool cancel);

}  // namespace vexocli
