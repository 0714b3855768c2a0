#include "foundation/process/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace vo::foundation::process {
namespace {

std::error_code errno_code(int e) { return {e, std::system_category()}; }

// Frees the spawn attribute objects on every path out of spawn().
struct SpawnObjects {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnObjects() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnObjects() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

std::vector<std::string> build_environment(const std::map<std::string, std::string>& overrides) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        if (overrides.contains(std::string(entry.substr(0, eq)))) continue;
        env.emplace_back(entry);
    }
    for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
    return env;
}

std::string child_path_list(const Command& command) {
    if (auto it = command.env.find("PATH"); it != command.env.end()) return it->second;
    if (const char* p = std::getenv("PATH")) return p;
    return "/bin:/usr/bin";
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return static_cast<int>(fd);
    }
#endif
    (void)pid;
    return -1;
}

}  // namespace

bool ExitStatus::exited() const { return WIFEXITED(raw); }

std::optional<int> ExitStatus::code() const {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
    if (WIFSIGNALED(raw)) return WTERMSIG(raw);
    return std::nullopt;
}

std::string ExitStatus::code_text() const {
    if (auto c = code()) return std::to_string(*c);
    return "unknown";
}

std::string ExitStatus::describe() const {
    if (auto c = code()) return fmt::format("exit code {}", *c);
    if (auto s = signal()) return fmt::format("signal {}", *s);
    return fmt::format("status {}", raw);
}

struct Child::State {
    pid_t pid = -1;
    bool own_group = false;
    UniqueFd in, out, err, pidfd;
    std::mutex mutex;  // guards reaped/status so no signal follows the reap
    bool reaped = false;
    ExitStatus status;

    std::expected<ExitStatus, std::error_code> reap() {
        std::lock_guard lock(mutex);
        if (reaped) return status;
        int raw = 0;
        pid_t r;
        do r = ::waitpid(pid, &raw, 0);
        while (r < 0 && errno == EINTR);
        if (r < 0) return std::unexpected(errno_code(errno));
        reaped = true;
        status.raw = raw;
        pidfd.reset();
        return status;
    }

    // 1: ended (not yet reaped), 0: running, -1: error in errno.
    int peek(bool block) {
        siginfo_t info{};
        int r;
        do r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
        while (r < 0 && errno == EINTR);
        if (r < 0) return -1;
        return info.si_pid == 0 ? 0 : 1;
    }

    bool is_reaped() {
        std::lock_guard lock(mutex);
        return reaped;
    }
};

Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        Child dropped(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}

Child::~Child() {
    if (!state_) return;
    state_->in.reset();
    state_->out.reset();
    state_->err.reset();
    if (!state_->is_reaped()) {
        // Reap in the background: the owner let go, but the zombie must not stay.
        std::thread([state = std::shared_ptr<State>(std::move(state_))] { (void)state->reap(); }).detach();
    }
}

pid_t Child::pid() const noexcept { return state_ ? state_->pid : -1; }
bool Child::own_process_group() const noexcept { return state_ && state_->own_group; }
UniqueFd Child::take_stdin() { return state_ ? std::move(state_->in) : UniqueFd(); }
UniqueFd Child::take_stdout() { return state_ ? std::move(state_->out) : UniqueFd(); }
UniqueFd Child::take_stderr() { return state_ ? std::move(state_->err) : UniqueFd(); }
int Child::exit_fd() const noexcept { return state_ ? state_->pidfd.get() : -1; }

std::expected<ExitStatus, std::error_code> Child::wait() {
    if (!state_) return std::unexpected(errno_code(ECHILD));
    if (state_->is_reaped()) return state_->status;
    // Wait without reaping first, so a concurrent kill() never races the reap.
    if (state_->peek(true) < 0 && errno != ECHILD) return std::unexpected(errno_code(errno));
    return state_->reap();
}

std::expected<std::optional<ExitStatus>, std::error_code> Child::try_wait() {
    if (!state_) return std::unexpected(errno_code(ECHILD));
    if (state_->is_reaped()) return state_->status;
    const int r = state_->peek(false);
    if (r < 0 && errno != ECHILD) return std::unexpected(errno_code(errno));
    if (r == 0) return std::nullopt;
    auto status = state_->reap();
    if (!status) return std::unexpected(status.error());
    return *status;
}

bool Child::has_ended() {
    if (!state_) return true;
    if (state_->is_reaped()) return true;
    return state_->peek(false) != 0;
}

std::expected<std::optional<ExitStatus>, std::error_code> Child::wait_for(std::chrono::milliseconds timeout) {
    if (!state_) return std::unexpected(errno_code(ECHILD));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto status = try_wait();
        if (!status || *status) return status;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        if (state_->pidfd) {
            pollfd p{state_->pidfd.get(), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1'000'000)));
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
        }
    }
}

std::error_code Child::kill(int signal) {
    if (!state_) return {};
    std::lock_guard lock(state_->mutex);
    if (state_->reaped) return {};
    if (::kill(state_->pid, signal) < 0) return errno_code(errno);
    return {};
}

std::error_code Child::kill_group(int signal) {
    if (!state_) return {};
    std::lock_guard lock(state_->mutex);
    if (state_->reaped) return {};
    const int r = state_->own_group ? ::killpg(state_->pid, signal) : ::kill(state_->pid, signal);
    if (r < 0) return errno_code(errno);
    return {};
}

std::expected<std::filesystem::path, std::error_code> find_on_path(const std::string& name,
                                                                   const std::string& path_list) {
    bool saw_denied = false;
    std::string_view rest = path_list;
    for (;;) {
        const auto colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        // An empty entry means the current directory, as for execvp.
        std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : std::string(dir)) / name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0) {
            if (S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
            saw_denied = true;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::unexpected(errno_code(saw_denied ? EACCES : ENOENT));
}

std::expected<Child, std::error_code> spawn(const Command& command) {
    if (command.program.empty()) return std::unexpected(errno_code(ENOENT));
    std::string program = command.program;
    if (program.find('/') == std::string::npos) {
        auto found = find_on_path(program, child_path_list(command));
        if (!found) return std::unexpected(found.error());
        program = found->string();
    }

    SpawnObjects so;
    auto state = std::make_unique<Child::State>();
    UniqueFd child_ends[3];
    UniqueFd* parent_ends[3] = {&state->in, &state->out, &state->err};
    const Stdio* specs[3] = {&command.in, &command.out, &command.err};
    for (int i = 0; i < 3; ++i) {
        switch (specs[i]->kind) {
            case Stdio::Kind::Inherit: break;
            case Stdio::Kind::Null:
                posix_spawn_file_actions_addopen(&so.actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
                break;
            case Stdio::Kind::Fd: posix_spawn_file_actions_adddup2(&so.actions, specs[i]->fd, i); break;
            case Stdio::Kind::Pipe: {
                int fds[2];
                if (::pipe2(fds, O_CLOEXEC) < 0) return std::unexpected(errno_code(errno));
                UniqueFd read_end(fds[0]), write_end(fds[1]);
                if (i == 0) {
                    child_ends[i] = std::move(read_end);
                    *parent_ends[i] = std::move(write_end);
                } else {
                    child_ends[i] = std::move(write_end);
                    *parent_ends[i] = std::move(read_end);
                }
                posix_spawn_file_actions_adddup2(&so.actions, child_ends[i].get(), i);
                break;
            }
        }
    }
    if (command.cwd) posix_spawn_file_actions_addchdir_np(&so.actions, command.cwd->c_str());

    // The child starts with no blocked signals and default dispositions, even
    // for signals this program ignores (SIGPIPE), as a shell would give it.
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    posix_spawnattr_setsigmask(&so.attr, &empty);
    posix_spawnattr_setsigdefault(&so.attr, &defaults);
    if (command.own_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&so.attr, 0);
    }
    posix_spawnattr_setflags(&so.attr, flags);

    std::vector<std::string> env = build_environment(command.env);
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> args;
    args.reserve(command.args.size() + 1);
    args.push_back(command.program);
    args.insert(args.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &so.actions, &so.attr, argv.data(), envp.data());
    if (rc != 0) return std::unexpected(errno_code(rc));

    state->pid = pid;
    state->own_group = command.own_process_group;
    state->pidfd.reset(open_pidfd(pid));
    Child child;
    child.state_ = std::move(state);
    return child;
}

}  // namespace vo::foundation::process
