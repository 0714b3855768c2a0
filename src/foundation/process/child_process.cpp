#include "foundation/process/child_process.hpp"

#include "foundation/io/descriptor_limit.hpp"
#include "foundation/process/child_stack.hpp"
#include "foundation/process/start_environment.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

namespace vo::foundation::process {
namespace {

std::error_code errno_code(int e) { return {e, std::system_category()}; }

// Everything the child does before it runs the program, prepared beforehand.
// The child shares this process's memory until then (as posix_spawn's child
// does) while another thread may hold a lock of the allocator or of stdio: it
// makes system calls only.
struct ChildPlan {
    const char* program = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    int stdio[3] = {-1, -1, -1};  // descriptors (all above 2) to put on 0, 1, 2; -1 keeps ours
    const char* cwd = nullptr;
    bool own_group = false;
    bool new_session = false;
    std::optional<rlimit> descriptor_limit;
    // Above every descriptor this process may hold: the end of the closing
    // loop on a kernel without close_range.
    unsigned int descriptor_end = 0;
    int error = 0;  // set by the child when something fails before the program runs
};

[[noreturn]] void fail_in_child(ChildPlan& plan) {
    plan.error = errno;
    ::_exit(127);
}

// The child: async-signal-safe calls only.
int run_child(void* arg) {
    auto& plan = *static_cast<ChildPlan*>(arg);
    // The child starts with default dispositions, even for signals this
    // program handles or ignores (SIGPIPE), and no blocked signal, as a shell
    // would give it. Signals stay blocked until the handlers are gone; the
    // handler table is the child's own copy.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &default_action, nullptr);
    if (plan.new_session && ::setsid() < 0) fail_in_child(plan);
    if (plan.own_group && !plan.new_session && ::setpgid(0, 0) != 0) fail_in_child(plan);
    // setrlimit is a bare system call, safe here.
    if (plan.descriptor_limit) (void)::setrlimit(RLIMIT_NOFILE, &*plan.descriptor_limit);
    for (int i = 0; i < 3; ++i)
        if (plan.stdio[i] >= 0 && ::dup2(plan.stdio[i], i) < 0) fail_in_child(plan);
    if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) fail_in_child(plan);
    // Only the three streams go on to the program: anything else this process
    // has open, close-on-exec or not, is closed here.
    if (::close_range(3, ~0U, 0) != 0)
        for (unsigned int fd = 3; fd < plan.descriptor_end; ++fd) (void)::close(static_cast<int>(fd));
    sigset_t none;
    sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.program, plan.argv, plan.envp);
    fail_in_child(plan);
}

// `fd` moved above the standard streams, so that putting one stream in place
// in the child never overwrites a descriptor another one still needs.
std::expected<UniqueFd, std::error_code> above_stdio(UniqueFd fd) {
    if (fd.get() > 2) return fd;
    UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
    if (!moved) return std::unexpected(errno_code(errno));
    return moved;
}

// The child's stack: its frames stay off the stack of the thread that waits.
constexpr std::size_t kChildStackSize = 64 * 1024;

// Starts `plan` in a child that shares this process's memory and runs on a
// stack of its own, this thread waiting until it runs the program or fails
// (a fork would copy the whole address space's page tables first). Returns
// the child's pid, or the error that stopped it (the child is reaped then).
std::expected<pid_t, std::error_code> start_child(ChildPlan& plan) {
    auto stack = ChildStack::allocate(kChildStackSize);
    if (!stack) return std::unexpected(stack.error());
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    plan.error = 0;
    const pid_t pid = ::clone(run_child, stack->top(), CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    const int clone_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return std::unexpected(errno_code(clone_error));
    if (plan.error == 0) return pid;
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(errno_code(plan.error));
}

std::string child_path_list(const Command& command) {
    if (auto it = command.env.find("PATH"); it != command.env.end()) return it->second;
    if (auto p = start_environment_value("PATH")) return *p;
    return "/bin:/usr/bin";
}

unsigned int descriptor_end() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1U << 20;
    return static_cast<unsigned int>(std::min<rlim_t>(limit.rlim_cur, ~0U));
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

namespace detail {

struct ChildState {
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

}  // namespace detail

namespace {

using detail::ChildState;

// Set by a quit signal's handler: lock-free and constant-initialised, so the
// handler may store it whenever the signal comes.
constinit std::atomic<bool> g_quit_signalled{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// The signals that count as quitting once sent (count_quit_signals_from_sending).
sigset_t g_quit_signals;
constinit std::atomic<bool> g_quit_signals_set{false};

// Whether a quit signal was sent to the process and no thread has taken it
// yet. It waits in the process's shared set, which sigpending shows a thread
// only for the signals that thread blocks, so this thread blocks them for the
// look (the kernel hands a signal meant for it to another thread meanwhile).
bool quit_signal_waiting() noexcept {
    if (!g_quit_signals_set.load(std::memory_order_acquire)) return false;
    sigset_t before;
    if (::pthread_sigmask(SIG_BLOCK, &g_quit_signals, &before) != 0) return false;
    sigset_t pending;
    sigset_t quit_pending;
    const bool waiting = ::sigpending(&pending) == 0 && ::sigandset(&quit_pending, &pending, &g_quit_signals) == 0 &&
                         ::sigisemptyset(&quit_pending) == 0;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return waiting;
}

// The children that quitting ends: those that lead a process group and are
// not meant to outlive the application, until their owner lets go of them.
struct QuitList {
    // Held shared by a spawn from its look at `quitting` until its child is
    // on the list, and exclusively once by quitting: after that, every child
    // started is on the list, and no other starts.
    std::shared_mutex gate;
    std::atomic<bool> quitting{false};
    std::mutex mutex;
    std::vector<std::weak_ptr<ChildState>> children;

    void add(const std::shared_ptr<ChildState>& state) {
        std::lock_guard lock(mutex);
        std::erase_if(children, [](const auto& c) { return c.expired(); });
        children.push_back(state);
    }
    std::vector<std::shared_ptr<ChildState>> live() {
        std::lock_guard lock(mutex);
        std::vector<std::shared_ptr<ChildState>> out;
        for (const auto& c : children)
            if (auto s = c.lock()) out.push_back(std::move(s));
        return out;
    }
};

class QuittingCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "quitting"; }
    std::string message(int) const override { return std::string(kQuittingMessage); }
};

// Never destroyed: a child may be dropped during exit.
QuitList& quit_list() {
    static auto* list = new QuitList;
    return *list;
}

}  // namespace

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
        // Reap in the background: the owner let go, but the zombie must not
        // stay. The wait for its end holds no lock, so quitting can still
        // signal its group meanwhile.
        std::thread([state = std::move(state_)] {
            (void)state->peek(true);
            (void)state->reap();
        }).detach();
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
    std::shared_lock gate(quit_list().gate, std::defer_lock);
    if (!command.starts_while_quitting) {
        gate.lock();
        if (quitting()) return std::unexpected(quitting_error());
    }
    if (command.program.empty()) return std::unexpected(errno_code(ENOENT));
    std::string program = command.program;
    if (program.find('/') == std::string::npos) {
        auto found = find_on_path(program, child_path_list(command));
        if (!found) return std::unexpected(found.error());
        program = found->string();
    }

    auto state = std::make_shared<ChildState>();
    // The child's ends of its streams, kept open until it has started.
    UniqueFd child_ends[3];
    UniqueFd* parent_ends[3] = {&state->in, &state->out, &state->err};
    const Stdio* specs[3] = {&command.in, &command.out, &command.err};
    ChildPlan plan;
    for (int i = 0; i < 3; ++i) {
        UniqueFd end;
        switch (specs[i]->kind) {
            case Stdio::Kind::Inherit: continue;
            case Stdio::Kind::Null:
                end.reset(::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
                if (!end) return std::unexpected(errno_code(errno));
                break;
            case Stdio::Kind::Fd:
                end.reset(::fcntl(specs[i]->fd, F_DUPFD_CLOEXEC, 3));
                if (!end) return std::unexpected(errno_code(errno));
                break;
            case Stdio::Kind::Pipe: {
                int fds[2];
                if (::pipe2(fds, O_CLOEXEC) < 0) return std::unexpected(errno_code(errno));
                UniqueFd read_end(fds[0]), write_end(fds[1]);
                *parent_ends[i] = i == 0 ? std::move(write_end) : std::move(read_end);
                end = i == 0 ? std::move(read_end) : std::move(write_end);
                break;
            }
        }
        auto moved = above_stdio(std::move(end));
        if (!moved) return std::unexpected(moved.error());
        child_ends[i] = std::move(*moved);
        plan.stdio[i] = child_ends[i].get();
    }

    std::vector<std::string> env = child_environment(command.env);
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

    plan.program = program.c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.cwd = command.cwd ? command.cwd->c_str() : nullptr;
    plan.own_group = command.own_process_group;
    plan.new_session = command.new_session;
    plan.descriptor_limit = descriptor_limit_for_children();
    plan.descriptor_end = descriptor_end();
    auto started = start_child(plan);
    if (!started) return std::unexpected(started.error());
    const pid_t pid = *started;

    state->pid = pid;
    state->own_group = command.own_process_group || command.new_session;
    state->pidfd.reset(open_pidfd(pid));
    if (command.own_process_group && !command.new_session && !command.outlives_application) quit_list().add(state);
    Child child;
    child.state_ = std::move(state);
    return child;
}

void stop_starting_programs() {
    auto& list = quit_list();
    // Set before the gate is taken, so that spawns coming meanwhile turn back
    // instead of keeping the gate from being taken.
    list.quitting.store(true);
    std::unique_lock wait_for_spawns_under_way(list.gate);
}

void stop_starting_programs_at_signal() noexcept { g_quit_signalled.store(true); }

void count_quit_signals_from_sending(std::span<const int> signals) noexcept {
    sigemptyset(&g_quit_signals);
    for (int signal : signals) sigaddset(&g_quit_signals, signal);
    g_quit_signals_set.store(true, std::memory_order_release);
}

bool quitting() noexcept { return g_quit_signalled.load() || quit_list().quitting.load() || quit_signal_waiting(); }

std::error_code quitting_error() {
    // Never destroyed, as an error may be read during exit.
    static const auto* category = new QuittingCategory;
    return {1, *category};
}

std::size_t end_running_children(std::chrono::milliseconds grace) {
    // Each state's lock is held throughout, so no owner reaps its child
    // meanwhile: an ended leader stays a zombie and keeps its group's id
    // reserved, and the SIGKILL can never reach a process that took it over.
    std::vector<std::shared_ptr<ChildState>> groups;
    std::vector<std::unique_lock<std::mutex>> held;
    for (auto& state : quit_list().live()) {
        std::unique_lock lock(state->mutex);
        if (state->reaped) continue;
        if (::killpg(state->pid, SIGTERM) != 0) continue;
        groups.push_back(std::move(state));
        held.push_back(std::move(lock));
    }
    const auto deadline = std::chrono::steady_clock::now() + grace;
    auto all_ended = [&] {
        return std::all_of(groups.begin(), groups.end(), [](const auto& g) { return g->peek(false) != 0; });
    };
    while (!all_ended() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (const auto& g : groups) (void)::killpg(g->pid, SIGKILL);
    return groups.size();
}

}  // namespace vo::foundation::process
