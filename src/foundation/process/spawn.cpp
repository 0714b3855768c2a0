/*
 * Turns a command line, or a program with its arguments, into a running child and moves the
 * child's output into the log. `spawn_dispatch` parses the text and then either hands the argument
 * list to `spawn_argv` or runs the original text through `sh -c`; both start from `base_command`,
 * so their children share one stream and process group setup. When a start fails, the system's
 * message is extended with what a fresh look at the folder and file shows. Output passes through a
 * LineForwarder, fed by a blocking loop in `forward_lines` or by a chain of asynchronous reads in
 * ForwardTask.
 */
#include "foundation/process/spawn.hpp"

#include "foundation/log/log.hpp"
#include "foundation/process/task_runtime.hpp"

// GCC 12 reports a null dereference inside Asio's reactor once it is inlined
// here; the warning is about the library's code, so it is silenced for it only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#pragma GCC diagnostic pop

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>

namespace vo::foundation::process {
namespace {

constexpr std::string_view kSpawnTarget = "vostrelle_desktop_lib::utils::process";

SpawnError spawn_error(std::string_view subject, std::string detail) {
    return SpawnError{SpawnError::Kind::Spawn, std::string(subject), std::move(detail)};
}

// The mask drops the file type bits that stat puts in the same field, so 0100644 prints as "0644";
// setuid, setgid and sticky stay visible.
std::string mode_text(mode_t mode) { return fmt::format("{:04o}", mode & 07777); }

// A slash anywhere makes it a path: "python" is bare, "./python" is not. The answer decides
// whether `spawn_argv` resolves the name against the folder and may repair it, and whether errors
// name a file.
bool is_bare_name(std::string_view program) { return program.find('/') == std::string_view::npos; }

// A child that cannot enter its working directory fails with the same error
// as a missing or unrunnable program, so the folder is checked first: the
// message must not send the user looking for a program that is there.
std::optional<std::string> working_directory_suffix(const std::filesystem::path& cwd) {
    struct stat st {};
    if (::stat(cwd.c_str(), &st) != 0) {
        // ENOTDIR means that a parent in the path is a file, so the folder cannot exist either.
        // Other errors, such as a parent that may not be searched, leave open whether it exists.
        if (errno == ENOENT || errno == ENOTDIR) {
            return fmt::format(" — working directory does not exist: {}", cwd.string());
        }
        return fmt::format(" — working directory cannot be entered: {}", cwd.string());
    }
    if (!S_ISDIR(st.st_mode)) return fmt::format(" — working directory is not a directory: {}", cwd.string());
    // Entering a directory takes its search (x) permission; being able to stat it proves nothing
    // about that.
    if (::access(cwd.c_str(), X_OK) != 0) {
        return fmt::format(" — working directory cannot be entered: {}", cwd.string());
    }
    return std::nullopt;
}

// What the user reads after "Failed to spawn {subject}: {system error}".
std::string spawn_error_suffix(const std::string& program, const std::filesystem::path& path,
                               const std::filesystem::path& cwd, std::error_code error) {
    if (auto suffix = working_directory_suffix(cwd)) return std::move(*suffix);
    // A bare name was never tied to one file, so there is no path to report and the system's
    // message stands alone.
    if (is_bare_name(program)) return {};
    if (error == std::errc::no_such_file_or_directory) return fmt::format(" — no such file: {}", path.string());
    if (error != std::errc::permission_denied) return {};
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fmt::format(" — could not execute {}", path.string());
    // This holds only when owner, group and others all lack the execute bit. A file with mode 0744
    // that this user may not run gets the general message below instead.
    if (S_ISREG(st.st_mode) && (st.st_mode & 0111) == 0) {
        return fmt::format(
            " — {} exists but is not executable (mode {}); the package shipped it without the executable bit "
            "and it could not be marked executable here. Check whether that file is writable — a read-only "
            "install location or a file owned by another user is the usual cause.",
            path.string(), mode_text(st.st_mode));
    }
    return fmt::format(" — could not execute {}", path.string());
}

// The caller fills in program and arguments. With the null device as input, a child that reads
// gets end of file instead of waiting for a user.
Command base_command(const std::filesystem::path& cwd, const Environment& extra_env) {
    Command command;
    command.cwd = cwd;
    command.env = extra_env;
    command.in = Stdio::null();
    command.out = Stdio::pipe();
    command.err = Stdio::pipe();
    command.own_process_group = true;
    return command;
}

// Packages often lose the executable bit of their scripts on the way from an
// author's machine (zip archives, Windows checkouts). Gives every reader an
// execute bit and reports whether the file now has one.
bool repair_executable_bit(const std::filesystem::path& path, mode_t old_mode) {
    const mode_t old_bits = old_mode & 07777;
    // Each read bit sits two places above the execute bit of the same class, so the shift maps
    // readers to runners: 0644 becomes 0755 and 0640 becomes 0750. Classes that cannot read gain
    // nothing.
    const mode_t new_bits = old_bits | ((old_bits >> 2) & 0111);
    if (::chmod(path.c_str(), new_bits) != 0) {
        // errno is saved first, since building the log message below may overwrite it.
        const std::error_code e(errno, std::system_category());
        log::warn(kSpawnTarget, "{} is not executable (mode {}) and could not be repaired: {}", path.string(),
                  mode_text(old_bits), e.message());
        return false;
    }
    log::warn(kSpawnTarget,
              "{} was not executable (mode {}); restored to {} and retrying. The package shipped it without the "
              "executable bit.",
              path.string(), mode_text(old_bits), mode_text(new_bits));
    return true;
}

// Copies one pipe to the log and owns itself: the pending read holds the only lasting reference,
// so the object goes once no further read is started. Only one read is pending at a time, so the
// buffer and forwarder need no lock even though successive handlers may run on different workers.
struct ForwardTask : std::enable_shared_from_this<ForwardTask> {
    ForwardTask(boost::asio::io_context& io, int fd, std::string label, ForwardLevel level)
        : stream(io, fd), forwarder(std::move(label), level) {}

    // Needs an object already held by a shared_ptr, because the handler captures one.
    void read_next() {
        stream.async_read_some(
            boost::asio::buffer(buffer),
            [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) { self->on_read(ec, n); });
    }

    void on_read(const boost::system::error_code& ec, std::size_t n) {
        // The next read reuses this buffer, so it is started only after `feed` has returned.
        if (n > 0) forwarder.feed(std::string_view(buffer.data(), n));
        if (!ec) {
            read_next();
            return;
        }
        // End of file is the normal end and an aborted read comes from cancelling, so neither is
        // reported as a failure.
        if (ec != boost::asio::error::eof && ec != boost::asio::error::operation_aborted) {
            forwarder.read_failed(ec.message());
        }
        forwarder.finish();
        boost::system::error_code ignored;
        stream.close(ignored);
        // Set last, so a waiter on the future finds the last line handed over and the descriptor
        // closed.
        done.set_value();
    }

    boost::asio::posix::stream_descriptor stream;
    std::array<char, kForwardBufferSize> buffer{};
    LineForwarder forwarder;
    // If the runtime is destroyed before the stream ends, this goes unset and the future reports a
    // broken promise.
    std::promise<void> done;
};

}  // namespace

std::string SpawnError::message() const {
    return fmt::format("Failed to {} {}: {}", kind == Kind::Parse ? "parse" : "spawn", subject, detail);
}

std::expected<Child, SpawnError> spawn_argv(const std::string& program, const std::vector<std::string>& args,
                                            const std::filesystem::path& cwd, const Environment& extra_env,
                                            std::string_view subject) {
    Command command = base_command(cwd, extra_env);
    command.args = args;
    // `path` names the file in messages and repairs; `command.program` is what runs.
    std::filesystem::path path = program;
    command.program = program;
    // With `cwd` "/pkg", "bin/run" becomes "/pkg/bin/run" for messages and repair. It replaces the
    // program to run only if a regular file is there; otherwise the name is passed on as given and
    // the start reports its own error.
    if (!is_bare_name(program) && path.is_relative()) {
        path = cwd / program;
        std::error_code ignored;
        if (std::filesystem::is_regular_file(path, ignored)) command.program = path.string();
    }

    auto child = spawn(command);
    // Only a path the package named is repaired, never a file found on the
    // search path: those belong to the system or the user.
    if (!child && child.error() == std::errc::permission_denied && !is_bare_name(program)) {
        struct stat st {};
        // Directories also fail with permission denied, hence the regular file test. The repair
        // stands last because it changes the file, and must run only when all the other tests
        // hold.
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) == 0 &&
            repair_executable_bit(path, st.st_mode)) {
            // The second result replaces the first, so an error reported below is that of the
            // retry.
            child = spawn(command);
        }
    }
    if (!child) {
        return std::unexpected(
            spawn_error(subject, child.error().message() + spawn_error_suffix(program, path, cwd, child.error())));
    }
    return std::move(*child);
}

std::expected<Child, SpawnError> spawn_dispatch(std::string_view command_line, const std::filesystem::path& cwd,
                                                const Environment& extra_env, std::string_view label,
                                                std::string_view subject) {
    ParseOutcome outcome = parse_command_line(command_line, extra_env);
    if (auto* error = std::get_if<ParseError>(&outcome)) {
        return std::unexpected(SpawnError{SpawnError::Kind::Parse, std::string(subject), error->message});
    }
    // The shell gets the original text as one argument and does its own splitting and expansion;
    // nothing from the parser is reused.
    if (auto* shell = std::get_if<ShellNeeded>(&outcome)) {
        log::debug(kSpawnTarget, "[{}] using shell fallback: {}", label, shell->reason);
        Command command = base_command(cwd, extra_env);
        command.program = "sh";
        command.args = {"-c", std::string(command_line)};
        auto child = spawn(command);
        if (!child) {
            // The program here is `sh`, not a file of the package, so only the working directory
            // can be added to the message.
            return std::unexpected(
                spawn_error(subject, child.error().message() + working_directory_suffix(cwd).value_or("")));
        }
        return std::move(*child);
    }
    auto& args = std::get<ArgumentList>(outcome).args;
    // Parsing can succeed and still leave nothing to run. This must come before `front()` is used
    // below, which needs a non-empty list.
    if (args.empty() || args.front().empty()) {
        return std::unexpected(spawn_error(subject, "command parsed to empty program name"));
    }
    // The first word becomes the program and the rest its arguments: {"node", "a.js"} gives "node"
    // and {"a.js"}.
    const std::string program = std::move(args.front());
    args.erase(args.begin());
    log::debug(kSpawnTarget, "[{}] direct-spawn: {} ({} args)", label, program, args.size());
    return spawn_argv(program, args, cwd, extra_env, subject);
}

std::expected<Child, SpawnError> spawn_detached_shell(std::string_view command_line, const std::filesystem::path& cwd,
                                                      const Environment& extra_env, std::string_view label) {
    auto child = spawn_dispatch(command_line, cwd, extra_env, label, "script");
    if (!child) return child;
    // Both futures are dropped on purpose of a plain start: a future taken from a promise does not
    // block when destroyed, so forwarding continues after this returns.
    auto& runtime = Runtime::global();
    (void)start_forwarding(runtime, child->take_stdout(), std::string(label), ForwardLevel::Debug);
    (void)start_forwarding(runtime, child->take_stderr(), std::string(label), ForwardLevel::Warn);
    return child;
}

void forward_lines(UniqueFd stream, std::string label, ForwardLevel level) {
    LineForwarder forwarder(std::move(label), level);
    std::array<char, kForwardBufferSize> buffer{};
    for (;;) {
        const ssize_t n = ::read(stream.get(), buffer.data(), buffer.size());
        if (n > 0) {
            forwarder.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
            continue;
        }
        // Zero means that every write end is closed, including copies inherited by processes the
        // child started.
        if (n == 0) break;
        // A signal interrupted the read before any data came; the stream itself is still good.
        if (errno == EINTR) continue;
        forwarder.read_failed(std::error_code(errno, std::system_category()).message());
        break;
    }
    forwarder.finish();
}

std::future<void> start_forwarding(Runtime& runtime, UniqueFd stream, std::string label, ForwardLevel level) {
    // A missing stream yields a future that is already ready, so callers can wait without checking
    // first.
    if (!stream) {
        std::promise<void> nothing;
        nothing.set_value();
        return nothing.get_future();
    }
    auto task = std::make_shared<ForwardTask>(runtime.io(), stream.release(), std::move(label), level);
    // Taken before the first read, because from then on a worker may be running the task.
    auto done = task->done.get_future();
    task->read_next();
    return done;
}

}  // namespace vo::foundation::process
