#include "cli/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace kest {

namespace {

// Only lock-free atomics and write(2) may be used in a signal handler (the
// stop signal's store is both); the flag's shared_ptr is kept alive by
// `stop_flag` for the rest of the process.
StopSignal* flag_for_handler = nullptr;
std::atomic<int> first_signal{0};
StopFlag stop_flag;

void write_text(int fd, const char* text) {
    const ssize_t ignored = ::write(fd, text, std::strlen(text));
    (void)ignored;
}

void on_stop_signal(int signal) {
    int expected = 0;
    if (first_signal.compare_exchange_strong(expected, signal)) {
        flag_for_handler->store(true, std::memory_order_release);
        // Standard error: above the bars while they are live.
        write_text(STDERR_FILENO,
                   "Stopping: finishing the pieces in flight, writing what is hashed and its resume record "
                   "(a second Ctrl-C ends at once)...\n");
        return;
    }
    // The terminal itself when there is one: the bars' relay of standard
    // error ends with the process, and standard output may be blocked.
    const char* text = "\nStopped at once: the file resumes from its last resume record.\n";
    const int terminal = open("/dev/tty", O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    write_text(terminal >= 0 ? terminal : STDERR_FILENO, text);
    _exit(exit_status_for_signal(signal));
}

}  // namespace

StopFlag catch_stop_signals() {
    static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);
    if (stop_flag) return stop_flag;
    stop_flag = make_stop_flag();
    flag_for_handler = stop_flag.get();
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        // A signal ignored at start stays ignored: that is how nohup and a
        // shell's background jobs protect a run from a closing terminal.
        struct sigaction inherited {};
        if (sigaction(signal, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
        sigaction(signal, &action, nullptr);
    }
    return stop_flag;
}

int caught_stop_signal() { return first_signal.load(); }

}  // namespace kest
