/*
 * Runs a background thread that shows and refreshes a waiting line on the terminal once nothing
 * has been shown for 2 seconds. Start launches the thread and Stop ends and joins it; in between,
 * Activity and Pause erase the line and restart the clock. All of them share one State, whose
 * mutex is also held while writing, so the line cannot reappear halfway through being erased.
 */
#include "waiting.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "server_note.h"
#include "stderr.h"
#include "vexoldap.h"

namespace vexocli {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kQuietBeforeNotice{2};

struct State {
    std::mutex m;
    std::condition_variable cv;
    std::thread watcher;
    bool running = false;
    bool stop = false;
    bool shown = false;
    bool rows = false;
    // A count rather than a flag, so pauses may nest; the notice returns only when the last one
    // ends.
    int paused = 0;
    Clock::time_point last = Clock::now();
};
State &S() {
    static State *s = new State;  // never destroyed: the watcher may outlive statics
    return *s;
}

void Write(const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(ErrFd(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// With the lock held.
void ClearLine(State &s) {
    if (!s.shown) return;
    Write("\r\033[K");
    s.shown = false;
}

void Watch() {
    State &s = S();
    std::unique_lock<std::mutex> lock(s.m);
    while (!s.stop) {
        // Releases the lock while waiting, which lets the other calls in. An early wake-up does no
        // harm, as stop, paused and the quiet time are checked again.
        s.cv.wait_for(lock, std::chrono::milliseconds(250));
        if (s.stop) break;
        const auto quiet = Clock::now() - s.last;
        if (s.paused > 0 || quiet < kQuietBeforeNotice) continue;
        const long seconds = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(quiet).count());
        const int limit = VEXOLDAPTimeoutLimitGet(s.rows ? VEXOLDAP_TIMEOUT_SILENCE : VEXOLDAP_TIMEOUT_OPERATION);
        const std::string servers = NotedServers();
        // The carriage return and erase sequence overwrite the previous line in place, so a
        // shorter text leaves no remains.
        std::string line = "\r\033[Kwaiting for " + (servers.empty() ? std::string("the appliance") : servers) + " (" +
                           std::to_string(seconds) + " s";
        if (!servers.empty() && limit > 0) line += " of " + std::to_string(limit);
        line += ") ...";
        Write(line);
        s.shown = true;
    }
    ClearLine(s);
}

}  // namespace

void WaitNotice::Start() {
    State &s = S();
    std::lock_guard<std::mutex> lock(s.m);
    if (s.running || ::isatty(ErrFd()) != 1) return;
    s.stop = false;
    s.last = Clock::now();
    try {
        s.watcher = std::thread(Watch);
        s.running = true;
    } catch (const std::system_error &) {
        // No thread: no notice, nothing else changes.
    }
}

void WaitNotice::Stop() {
    State &s = S();
    {
        std::lock_guard<std::mutex> lock(s.m);
        if (!s.running) return;
        // The lock must be dropped before the join, because Watch needs it to see stop and finish.
        s.stop = true;
    }
    s.cv.notify_all();
    s.watcher.join();
    std::lock_guard<std::mutex> lock(s.m);
    // Cleared only after the join: a Start that came earlier would assign to a thread still
    // joinable, which terminates the program.
    s.running = false;
}

void WaitNotice::Activity(bool row) {
    State &s = S();
    std::lock_guard<std::mutex> lock(s.m);
    ClearLine(s);
    s.last = Clock::now();
    if (row) s.rows = true;
}

WaitNotice::Pause::Pause() {
    State &s = S();
    std::lock_guard<std::mutex> lock(s.m);
    ClearLine(s);
    ++s.paused;
}

WaitNotice::Pause::~Pause() {
    State &s = S();
    std::lock_guard<std::mutex> lock(s.m);
    --s.paused;
    // The time spent at the prompt does not count as waiting, so a full 2 seconds must pass again.
    s.last = Clock::now();
}

}  // namespace vexocli
