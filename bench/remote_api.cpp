// The remote control API under load, each request on a connection of its own
// as local clients send them.
// - Health with 64 idle connections held open. Goal: under 50 ms a request.
// - A database-backed invoke (token read, then the command's own database
//   read) against a static file served by `python3 -m http.server`, measured
//   side by side in one benchmark. Goal: under 2x the static file.
// - get_projects with 10,000 and 50,000 projects, through the remote API and
//   through the UI's IPC dispatch, against the same bytes as a static file
//   from `python3 -m http.server` fetched by the same client, in three cases:
//   the list unchanged between calls (goal: under 2x), one project renamed
//   through the application before every call (goal: under 1.5x), and one
//   renamed by another connection, as another process would (shown against
//   the static file; its goal: the kept listing, in process, no slower than
//   the listing written afresh from every row).
// - The memory the kept listing holds at those sizes for one form and for
//   both, against the size of its answer. Goal: at most 2x per form.
// Ratios are medians of paired runs; each prints its goal beside it.
// VO_BENCH_SMOKE=1 runs a few iterations of each, with at most 100 projects.
// The load average is printed beside the listing's pairs.

#include "bench_support.hpp"
#include "commands/settings/settings_store.hpp"
#include "db/db.hpp"
#include "db/projects.hpp"
#include "db/projects_json.hpp"
#include "foundation/json/json_reader.hpp"
#include "ipc/catalogue.hpp"
#include "ipc/command.hpp"
#include "ipc/dispatch.hpp"
#include "remote_api/command_table.hpp"
#include "remote_api/control.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace remote_api = vo::remote_api;
using Clock = std::chrono::steady_clock;

int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        const int error = errno;
        ::close(fd);
        throw std::runtime_error(fmt::format("connect to port {} failed: {}", port, std::strerror(error)));
    }
    return fd;
}

// One request on a new connection; the reply's status. The whole reply is
// read, as a client must, in pieces of up to 1 MiB as an HTTP client's buffer
// takes them, and kept only when `body` asks for it. Every comparison sends
// both of its sides through here.
int request(std::uint16_t port, const std::string& text, std::string* body = nullptr) {
    int fd = connect_to(port);
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    static thread_local std::vector<char> piece(std::size_t{1} << 20);
    std::string start;  // the status line, or the whole reply when it is kept
    for (ssize_t n; (n = ::recv(fd, piece.data(), piece.size(), 0)) > 0;) {
        if (body != nullptr || start.size() < 12) start.append(piece.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (body != nullptr) {
        const auto end = start.find("\r\n\r\n");
        *body = end == std::string::npos ? std::string() : start.substr(end + 4);
    }
    return start.size() >= 12 ? std::stoi(start.substr(9, 3)) : 0;
}

std::string get_request(std::string_view path) {
    return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", path);
}

// `python3 -m http.server` over a folder, on a port the system picks: the
// reference any local HTTP client already has at hand.
class PythonFileServer {
public:
    explicit PythonFileServer(const std::filesystem::path& dir) {
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDERR_FILENO);
            ::execlp("python3", "python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir.c_str(),
                     "0", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        // "Serving HTTP on 127.0.0.1 port 40123 (http://127.0.0.1:40123/) ..."
        std::string line;
        char c = 0;
        while (line.find(")") == std::string::npos && ::read(out[0], &c, 1) == 1) line += c;
        ::close(out[0]);
        const auto at = line.find(" port ");
        if (at == std::string::npos) throw std::runtime_error("python3 -m http.server did not start: " + line);
        port_ = static_cast<std::uint16_t>(std::stoi(line.substr(at + 6)));
    }
    ~PythonFileServer() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    PythonFileServer(const PythonFileServer&) = delete;
    PythonFileServer& operator=(const PythonFileServer&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Fixture {
    vo::test::TempHome home;
    // The application logs to a file; so does this run (one line per invoke).
    vo::test::LogCapture log{home.root() / "logs"};
    vo::ipc::ManagedState state;
    vo::ipc::Context app{nullptr, &state};
    std::uint16_t port = 0;
    std::string health;
    std::string invoke;

    std::filesystem::path static_dir;
    std::unique_ptr<PythonFileServer> file_server;
    std::string static_file;
    std::string token;

    Fixture() {
        if (!vo::db::initialize_db()) throw std::runtime_error("database start-up failed");
        state.manage(std::make_shared<remote_api::RemoteApiControl>(remote_api::RemoteApiControl::Options{.port = 0}));
        remote_api::start(app);
        port = state.get<remote_api::RemoteApiControl>().bound_port();
        if (port == 0) throw std::runtime_error("remote API did not start");
        token = vo::commands::settings::remote_api_token().value();
        health = "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        invoke = invoke_request("get_remote_session_compat");

        static_dir = home.root() / "static";
        std::filesystem::create_directories(static_dir);
        std::ofstream(static_dir / "answer.json") << "true";
        file_server = std::make_unique<PythonFileServer>(static_dir);
        static_file = get_request("/answer.json");
    }

    [[nodiscard]] std::string invoke_request(std::string_view command) const {
        const std::string body = fmt::format(R"({{"command":"{}"}})", command);
        return "POST /v1/invoke HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body;
    }
    ~Fixture() {
        file_server.reset();
        remote_api::stop(app);
    }
};

Fixture* g_fixture = nullptr;

void expect_ok(benchmark::State& state, int status) {
    if (status != 200) state.SkipWithError("request failed");
}

void BM_HealthWith64IdleConnections(benchmark::State& state) {
    std::vector<int> idle;
    for (int i = 0; i < 64; ++i) idle.push_back(connect_to(g_fixture->port));
    for (auto _ : state) expect_ok(state, request(g_fixture->port, g_fixture->health));
    for (int fd : idle) ::close(fd);
}

void BM_StaticFile(benchmark::State& state) {
    for (auto _ : state) expect_ok(state, request(g_fixture->file_server->port(), g_fixture->static_file));
}

void BM_DatabaseInvoke(benchmark::State& state) {
    for (auto _ : state) expect_ok(state, request(g_fixture->port, g_fixture->invoke));
}

// The same command called in-process, without HTTP: what the invoke costs
// beyond the server's own path (it takes its own database connection).
void BM_CommandAlone(benchmark::State& state) {
    const vo::foundation::json::Value null;
    for (auto _ : state) {
        auto result = remote_api::dispatch::dispatch(g_fixture->app, "get_remote_session_compat", null);
        if (!result) state.SkipWithError("command failed");
        benchmark::DoNotOptimize(result);
    }
}

// Both requests in turn, so the two see the same machine load.
void BM_InvokeAgainstStaticFile(benchmark::State& state) {
    const auto file_port = g_fixture->file_server->port();
    std::vector<double> statics, invokes;
    for (auto _ : state) {
        auto t0 = Clock::now();
        expect_ok(state, request(file_port, g_fixture->static_file));
        auto t1 = Clock::now();
        expect_ok(state, request(g_fixture->port, g_fixture->invoke));
        auto t2 = Clock::now();
        statics.push_back(micros(t1 - t0));
        invokes.push_back(micros(t2 - t1));
    }
    const double s = vo::bench::median(statics);
    const double i = vo::bench::median(invokes);
    state.counters["static_us"] = s;
    state.counters["invoke_us"] = i;
    vo::bench::print_goal("database-backed invoke", s > 0 ? i / s : 0, "the static file (python3 -m http.server)", "<",
                          2);
}

// `count` plain projects of the kind a user keeps: a few variables and
// packages, paths, times; every one placed, so the listing writes nothing.
void fill_projects(std::size_t count) {
    auto conn = vo::db::open_connection().value();
    if (!conn.execute_batch("DELETE FROM projects")) throw std::runtime_error("clearing projects failed");
    auto tx = conn.transaction().value();
    for (std::size_t i = 0; i < count; ++i) {
        auto done = conn.execute(
            "INSERT INTO projects (id, name, houdini_version, description, platform, houdini_path, hip_path, "
            "env_vars, package_ids, sync_status, last_used, created_at, updated_at, env_var_methods, sort_order) "
            "VALUES (?1, ?2, '20.5.410', 'Shots for the second act', 'linux', '/opt/hfs20.5', ?3, "
            "'{\"JOB\":\"/mnt/show\",\"OCIO\":\"/mnt/show/ocio/config.ocio\"}', "
            "'[\"acme/tools@1.2.0\",\"acme/fx\",\"studio/pipeline@3\"]', 'synced', "
            "'2026-03-01T10:00:00.250+00:00', '2026-01-01T09:00:00+00:00', '2026-02-11T17:30:00+00:00', "
            "'{\"JOB\":\"set\"}', ?4)",
            fmt::format("{:08x}-5c1e-4a53-9d2b-{:012x}", i, i * 7919), fmt::format("Project {}", i),
            fmt::format("/mnt/show/shots/sh{:04}/main.hip", i), static_cast<std::int64_t>(i));
        if (!done) throw std::runtime_error("inserting a project failed");
    }
    if (!tx.commit()) throw std::runtime_error("commit failed");
}

// The project listed first gets a new name on every call: through the
// application (the update command's own database call, on a connection it
// opens) or through a connection of its own, as another process would.
class Renamer {
public:
    Renamer()
        : app_(vo::db::open_connection().value()), other_(vo::db::Connection::open(*vo::db::get_db_path()).value()) {
        if (!other_.set_busy_timeout(5000)) throw std::runtime_error("busy timeout failed");
    }

    void through_application() {
        vo::db::UpdateProjectRequest rename;
        rename.id = kFirst;
        rename.name = next_name();
        if (!vo::db::projects::db_update_project(app_, rename)) throw std::runtime_error("renaming a project failed");
    }

    void elsewhere() {
        if (!other_.execute("UPDATE projects SET name = ?2 WHERE id = ?1", kFirst, next_name()))
            throw std::runtime_error("renaming a project elsewhere failed");
    }

private:
    static constexpr std::string_view kFirst = "00000000-5c1e-4a53-9d2b-000000000000";
    std::string next_name() { return fmt::format("Project 0, take {}", ++renames_); }

    vo::db::Connection app_;
    vo::db::Connection other_;
    std::size_t renames_ = 0;
};

enum class Change { None, ThroughApplication, Elsewhere };

struct Case {
    Change change;
    std::string_view label;
    std::string_view key;
    double goal;
};

// What each case is held to against the static file; none for a rename by
// another connection, which is held to listing afresh instead (below).
constexpr Case kCases[] = {
    {Change::None, "unchanged", "unchanged", 2},
    {Change::ThroughApplication, "renamed through the application before every call", "renamed", 1.5},
    {Change::Elsewhere, "renamed by another connection before every call", "renamed_elsewhere", 0},
};

// get_projects through the remote API and through the UI's IPC dispatch,
// each against the same bytes as a static file fetched by the same client, in
// pairs whose order alternates (so neither side always meets the other's warm
// caches), in every case of kCases in turn. A change is made before each
// listing of the application's side, outside the time measured.
void BM_GetProjects(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    fill_projects(count);
    const std::string invoke = g_fixture->invoke_request("get_projects");
    std::string answer;
    if (request(g_fixture->port, invoke, &answer) != 200) throw std::runtime_error("get_projects failed");
    const std::string name = fmt::format("projects-{}.json", count);
    std::ofstream(g_fixture->static_dir / name, std::ios::binary) << answer;
    const std::string static_file = get_request("/" + name);

    const auto commands = vo::ipc::commands();
    vo::ipc::Dispatcher dispatcher(commands, g_fixture->app, [](std::function<void()> task) { task(); });
    // The window's form of the same listing, before any rename: a rename only
    // lengthens it (the first project's name grows, its update time is set).
    const auto ipc_size = [&] {
        std::size_t size = 0;
        dispatcher.invoke_handler("get_projects", vo::ipc::Payload(vo::foundation::json::Value()),
                                  [&](vo::ipc::Reply reply) { size = reply.ok ? reply.text().size() : 0; });
        return size;
    };
    const std::size_t ipc_answer = ipc_size();
    if (ipc_answer == 0) throw std::runtime_error("IPC get_projects failed");
    const auto ipc_call = [&] {
        const std::size_t size = ipc_size();
        if (size < ipc_answer) state.SkipWithError("IPC get_projects failed");
    };
    const auto remote_call = [&] { expect_ok(state, request(g_fixture->port, invoke)); };
    const auto static_call = [&] { expect_ok(state, request(g_fixture->file_server->port(), static_file)); };

    Renamer renamer;
    namespace projects = vo::db::projects;
    const auto change = [&](Change c) {
        if (c == Change::ThroughApplication) renamer.through_application();
        if (c == Change::Elsewhere) renamer.elsewhere();
        // Unchanged since the last listing: what the cases before changed is
        // listed first, in both forms.
        if (c == Change::None && (!projects::kept_projects_json(std::nullopt, projects::JsonForm::Ui) ||
                                  !projects::kept_projects_json(std::nullopt, projects::JsonForm::Sorted)))
            state.SkipWithError("listing failed");
    };
    const auto timed = [](const auto& call) {
        const auto t0 = Clock::now();
        call();
        return micros(Clock::now() - t0);
    };

    struct Sides {
        std::vector<double> statics, app;
    };
    // [case][0: remote API, 1: IPC]
    std::array<std::array<Sides, 2>, std::size(kCases)> times;
    // After another connection's rename: the kept text against the listing
    // written afresh from every row, both in process. The fresh listing's
    // connection is opened before its time starts (the kept listing reads
    // through the connection it keeps open), so only the listing is timed.
    std::vector<double> kept_times, fresh_times;
    const auto kept_call = [&] {
        renamer.elsewhere();
        return timed([&] {
            if (!projects::kept_projects_json(std::nullopt, projects::JsonForm::Sorted))
                state.SkipWithError("kept listing failed");
        });
    };
    const auto fresh_call = [&] {
        renamer.elsewhere();
        auto conn = vo::db::open_connection().value();
        return timed([&] {
            if (!projects::write_projects_json(conn, std::nullopt, projects::JsonForm::Sorted))
                state.SkipWithError("fresh listing failed");
        });
    };
    const std::string load_before = vo::bench::load_average();
    std::size_t pair = 0;
    for (auto _ : state) {
        if (pair++ % 2 == 0) {
            kept_times.push_back(kept_call());
            fresh_times.push_back(fresh_call());
        } else {
            fresh_times.push_back(fresh_call());
            kept_times.push_back(kept_call());
        }
        for (std::size_t c = 0; c < std::size(kCases); ++c) {
            for (std::size_t surface = 0; surface < 2; ++surface) {
                Sides& t = times[c][surface];
                const auto app_call = [&] {
                    change(kCases[c].change);
                    return timed([&] { surface == 0 ? remote_call() : ipc_call(); });
                };
                if (pair++ % 2 == 0) {
                    t.statics.push_back(timed(static_call));
                    t.app.push_back(app_call());
                } else {
                    t.app.push_back(app_call());
                    t.statics.push_back(timed(static_call));
                }
            }
        }
    }
    const std::string load_after = vo::bench::load_average();
    std::printf("load (1, 5, 15 min) before and after the %zu-project pairs: %s, %s\n", count, load_before.c_str(),
                load_after.c_str());
    state.counters["answer_kb"] = static_cast<double>(answer.size()) / 1024;
    const std::string_view reference = "the static file (python3 -m http.server)";
    for (std::size_t c = 0; c < std::size(kCases); ++c) {
        for (std::size_t surface = 0; surface < 2; ++surface) {
            const Sides& t = times[c][surface];
            const double s = vo::bench::median(t.statics);
            const double a = vo::bench::median(t.app);
            const std::string side = surface == 0 ? "remote" : "ipc";
            state.counters[fmt::format("{}_{}_us", kCases[c].key, side)] = a;
            state.counters[fmt::format("{}_{}_static_us", kCases[c].key, side)] = s;
            const std::string what = fmt::format("get_projects, {} projects, {}, {} ({:.0f} us against {:.0f} us)",
                                                 count, kCases[c].label, surface == 0 ? "remote API" : "IPC", a, s);
            if (kCases[c].goal > 0) vo::bench::print_goal(what, s > 0 ? a / s : 0, reference, "<", kCases[c].goal);
            else
                std::printf("%s: %.2fx %.*s\n", what.c_str(), s > 0 ? a / s : 0, static_cast<int>(reference.size()),
                            reference.data());
        }
    }
    const double kept = vo::bench::median(kept_times);
    const double fresh = vo::bench::median(fresh_times);
    state.counters["renamed_elsewhere_kept_us"] = kept;
    state.counters["renamed_elsewhere_fresh_us"] = fresh;
    vo::bench::print_goal(fmt::format("kept listing of {} projects after another connection's rename ({:.0f} us "
                                      "against {:.0f} us)",
                                      count, kept, fresh),
                          fresh > 0 ? kept / fresh : 0, "the listing written afresh from every row", "<=", 1);
}

// The heap (allocated bytes) and resident memory of the process.
struct Footprint {
    double heap = 0;
    double resident = 0;

    static Footprint now() {
        const struct mallinfo2 info = ::mallinfo2();
        std::ifstream statm("/proc/self/statm");
        double size = 0, resident = 0;
        statm >> size >> resident;
        return {static_cast<double>(info.uordblks + info.hblkhd),
                resident * static_cast<double>(::sysconf(_SC_PAGESIZE))};
    }
    Footprint operator-(const Footprint& other) const { return {heap - other.heap, resident - other.resident}; }
};

// What the kept listing holds for one form and for both, against the size of
// the answer it gives: the listing of an almost empty table is kept first, so
// the differences are what `count` projects add.
void BM_KeptListingMemory(benchmark::State& state) {
    namespace projects = vo::db::projects;
    const auto count = static_cast<std::size_t>(state.range(0));
    Footprint one, both;
    double answer = 0;
    for (auto _ : state) {
        fill_projects(1);
        if (!projects::kept_projects_json(std::nullopt, projects::JsonForm::Ui) ||
            !projects::kept_projects_json(std::nullopt, projects::JsonForm::Sorted))
            state.SkipWithError("listing failed");
        fill_projects(count);
        const Footprint before = Footprint::now();
        answer = static_cast<double>(projects::kept_projects_json(std::nullopt, projects::JsonForm::Ui)->size());
        one = Footprint::now() - before;
        if (!projects::kept_projects_json(std::nullopt, projects::JsonForm::Sorted))
            state.SkipWithError("listing failed");
        both = Footprint::now() - before;
    }
    const double mb = 1024.0 * 1024.0;
    state.counters["answer_mb"] = answer / mb;
    state.counters["one_form_heap_mb"] = one.heap / mb;
    state.counters["one_form_rss_mb"] = one.resident / mb;
    state.counters["both_forms_heap_mb"] = both.heap / mb;
    state.counters["both_forms_rss_mb"] = both.resident / mb;
    std::printf(
        "kept listing of %zu projects, answer %.1f MB: one form %.1f MB heap (%.1f MB resident), both forms "
        "%.1f MB heap (%.1f MB resident)\n",
        count, answer / mb, one.heap / mb, one.resident / mb, both.heap / mb, both.resident / mb);
    vo::bench::print_goal(fmt::format("kept listing memory, {} projects, one form", count), one.heap / answer,
                          "the answer's size", "<=", 2);
    vo::bench::print_goal(fmt::format("kept listing memory, {} projects, both forms, per form", count),
                          both.heap / (2 * answer), "the answer's size", "<=", 2);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Fixture fixture;
    g_fixture = &fixture;
    const auto iterations = [](benchmark::internal::Benchmark* b) {
        if (vo::bench::smoke()) b->Iterations(5);
        b->Unit(benchmark::kMicrosecond);
    };
    iterations(benchmark::RegisterBenchmark("BM_HealthWith64IdleConnections", BM_HealthWith64IdleConnections));
    iterations(benchmark::RegisterBenchmark("BM_StaticFile", BM_StaticFile));
    iterations(benchmark::RegisterBenchmark("BM_DatabaseInvoke", BM_DatabaseInvoke));
    iterations(benchmark::RegisterBenchmark("BM_CommandAlone", BM_CommandAlone));
    // A fixed count, so the goal is printed once for one set of pairs.
    iterations(benchmark::RegisterBenchmark("BM_InvokeAgainstStaticFile", BM_InvokeAgainstStaticFile)
                   ->Iterations(vo::bench::smoke() ? 5 : 201));
    auto* projects = benchmark::RegisterBenchmark("BM_GetProjects", BM_GetProjects);
    iterations(projects);
    auto* memory = benchmark::RegisterBenchmark("BM_KeptListingMemory", BM_KeptListingMemory)->Iterations(1);
    if (vo::bench::smoke()) {
        projects->Arg(10)->Arg(100);
        memory->Arg(100);
    } else {
        projects->Arg(10000)->Arg(50000)->Iterations(21);
        memory->Arg(10000)->Arg(50000);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_fixture = nullptr;
    return 0;
}
