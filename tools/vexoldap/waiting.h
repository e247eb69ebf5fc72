// On a terminal, a subcommand that has shown nothing for 2 s says on
// standard error what it waits for, once a second:
//   waiting for 127.0.0.1:389 (5 s of 14) ...
// (the servers noted for the run, the seconds since anything was shown, and
// the limit the library gives the server: one operation's before the first
// row, a listing's silence after it). The line goes as soon as anything is
// shown. Nothing of it when standard error is no terminal, and nothing while
// the user is asked for a password or a name.
#pragma once

namespace vexocli {

class WaitNotice {
public:
    // Starts the watcher (a thread) when standard error is a terminal.
    static void Start();
    // Ends it and removes the line.
    static void Stop();
    // Something is about to be shown: the line goes, the clock starts again.
    // row: a listing's row (the silence limit applies from now on).
    static void Activity(bool row = false);

    // No line while this lives (a prompt).
    class Pause {
    public:
        Pause();
        ~Pause();
        Pause(const Pause &) = delete;
        Pause &operator=(const Pause &) = delete;
    };
};

}  // namespace vexocli
