#pragma once
// Starting a child process and owning it until it has been waited for.
//
// Children get back what this program changed for itself: default signal
// dispositions, no blocked signal, the environment it was started with (see
// start_environment.hpp) and the descriptor limit it was started with (see
// raise_descriptor_limit), set before they run their program. They hold no
// descriptor of this program but their three standard streams, whether or not
// it was opened close-on-exec: a hook or a Houdini must never keep the log,
// a listening socket or another child's pipe. Nothing in the program reaps children
// globally (no waitpid(-1), SIGCHLD keeps its default), so each `Child` waits on
// its own pid, and a pid is never signalled after it has been reaped: a reused
// pid can never be hit. A `Child` dropped before it was waited for is reaped in
// the background, so it leaves no zombie.

#include "foundation/io/unique_fd.hpp"

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vo::foundation::process {

// Where one of the child's standard streams goes.
struct Stdio {
    enum class Kind { Null, Inherit, Pipe, Fd };
    Kind kind = Kind::Null;
    int fd = -1;  // Kind::Fd: duplicated onto the child's stream; the caller keeps its own

    static Stdio null() { return {Kind::Null}; }
    static Stdio inherit() { return {Kind::Inherit}; }
    static Stdio pipe() { return {Kind::Pipe}; }
    static Stdio to_fd(int fd) { return {Kind::Fd, fd}; }
};

struct Command {
    // An absolute path, a path relative to `cwd`, or a bare name searched on
    // the child's PATH (the `env` entry when there is one, else the program's).
    std::string program;
    std::vector<std::string> args;
    std::optional<std::filesystem::path> cwd;
    // Set on the child on top of the environment this program was started with.
    std::map<std::string, std::string> env;
    Stdio in = Stdio::null();
    Stdio out = Stdio::pipe();
    Stdio err = Stdio::pipe();
    // The child leads a process group of its own, so `kill_group` reaches every
    // process it starts.
    bool own_process_group = false;
    // The child leads a session (and so a process group) of its own, apart
    // from this program's terminal and session: for a program meant to
    // outlive this one.
    bool new_session = false;
    // A child that leads its own process group is ended with it when the
    // application quits (end_running_children), unless it is meant to outlive
    // the application, as a Houdini session is.
    bool outlives_application = false;
    // Started even once the application has begun to quit: only the
    // application's own restart, which quitting is for.
    bool starts_while_quitting = false;
};

struct ExitStatus {
    int raw = 0;  // as waitpid reports it

    [[nodiscard]] bool exited() const;                // ended by exit(), not a signal
    [[nodiscard]] std::optional<int> code() const;    // exit code when exited()
    [[nodiscard]] std::optional<int> signal() const;  // the signal that ended it
    [[nodiscard]] bool success() const { return code() == 0; }
    // The exit code as text, "unknown" when a signal ended the process.
    [[nodiscard]] std::string code_text() const;
    // "exit code 3" or "signal 9", for log lines.
    [[nodiscard]] std::string describe() const;
};

namespace detail {
struct ChildState;
}

class Child {
public:
    Child() = default;
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    ~Child();

    [[nodiscard]] pid_t pid() const noexcept;
    [[nodiscard]] bool own_process_group() const noexcept;

    // The parent's ends of piped streams; each can be taken once.
    UniqueFd take_stdin();
    UniqueFd take_stdout();
    UniqueFd take_stderr();

    // Blocks until the child ends and reaps it. Safe to call again, and while
    // another thread calls kill().
    std::expected<ExitStatus, std::error_code> wait();
    // The status if the child has ended (and reaps it), nothing while it runs.
    std::expected<std::optional<ExitStatus>, std::error_code> try_wait();
    // Waits up to `timeout`; nothing if the child is still running then.
    std::expected<std::optional<ExitStatus>, std::error_code> wait_for(std::chrono::milliseconds timeout);
    // Whether the child has ended, without reaping it: its pid stays reserved,
    // so its process group can still be signalled safely.
    [[nodiscard]] bool has_ended();

    // Signals the child alone. A child already reaped is left alone.
    std::error_code kill(int signal);
    // Signals the child's process group when it leads one, else the child alone.
    std::error_code kill_group(int signal);

    // A descriptor that becomes readable when the child ends (-1 if the kernel
    // has no pidfd); owned by the child.
    [[nodiscard]] int exit_fd() const noexcept;

private:
    friend std::expected<Child, std::error_code> spawn(const Command& command);
    std::shared_ptr<detail::ChildState> state_;
};

// Starts the command. On failure nothing was started; the error is the
// system's (ENOENT for a missing program, EACCES for one that is not executable),
// or quitting_error() once the application has begun to quit.
std::expected<Child, std::error_code> spawn(const Command& command);

// The text of a start refused because the application quits.
inline constexpr std::string_view kQuittingMessage = "Vostrelle Desktop is quitting; no new program is started";

// From now on no program starts: spawn fails with quitting_error(), but for a
// command that `starts_while_quitting`. Returns once every spawn already under
// way has recorded its child, so end_running_children, called next, reaches it.
void stop_starting_programs();
// The same refusal, from a signal handler the moment a quit signal comes, long
// before the main loop returns and Quit calls stop_starting_programs: an
// atomic store and nothing else, so it is async-signal-safe. A spawn already
// past its look at the gate still records its child for the sweep.
void stop_starting_programs_at_signal() noexcept;
// Makes each of these signals count as quitting from the moment it is sent to
// the process, before any thread has taken it and run its handler: under load
// the thread the kernel wakes for it may run only after another has gone on
// to start a program. Called once, while the process is still one thread.
void count_quit_signals_from_sending(std::span<const int> signals) noexcept;
// Whether any of these has happened; long work checks it between its steps
// and stops there.
[[nodiscard]] bool quitting() noexcept;
// The error of a spawn refused at quit; its message is kQuittingMessage.
[[nodiscard]] std::error_code quitting_error();

// Ends, at the application's quit and after stop_starting_programs, the
// process group of every child still running that leads one and is not meant
// to outlive the application:
// SIGTERM, then, once every leader has ended or `grace` has passed, SIGKILL,
// so nothing a leader left behind keeps running. Returns how many groups were
// signalled. Their owners still wait for (and reap) them as usual.
std::size_t end_running_children(std::chrono::milliseconds grace);

// Where a bare program name would be found on `path_list` (entries joined by
// ':'), the way execvp looks: an entry that exists but cannot be run is
// skipped and remembered as EACCES.
std::expected<std::filesystem::path, std::error_code> find_on_path(const std::string& name,
                                                                   const std::string& path_list);

}  // namespace vo::foundation::process
