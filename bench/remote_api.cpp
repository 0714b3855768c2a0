// The remote control API under load, each request on a connection of its own
// as local clients send them.
// - Health with 64 idle connections held open. Goal: under 50 ms a request.
// - A database-backed invoke (token read, then the command's own database
//   read) against a static file served by `python3 -m http.server`, measured
//   side by side in one benchmark. Goal: under 2x the static file.
// - get_projects with 1,000, 10,000 and 50,000 projects, through the remote
//   API and through the UI's IPC dispatch, against the same bytes as a static
//   file from `python3 -m http.server`, in two cases side by side: the list
//   unchanged between calls, and one project renamed before every call.
//   Goal: under 2x the static file in both cases, on both surfaces.
// Ratios are medians of paired runs; each prints its goal beside it.
// VO_BENCH_SMOKE=1 runs a few iterations of each, with at most 100 projects.

#include "bench_support.hpp"
#include "commands/settings/settings_store.hpp"
#include "db/db.hpp"
#include "db/projects.hpp"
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
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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
        ::close(fd);
        throw std::runtime_error("connect failed");
    }
    return fd;
}

// One request on a new connection; the reply's status. The whole reply is
// read, as a client must.
int request(std::uint16_t port, const std::string& text, std::string* body = nullptr) {
    int fd = connect_to(port);
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    if (body != nullptr) {
        const auto end = reply.find("\r\n\r\n");
        *body = end == std::string::npos ? std::string() : reply.substr(end + 4);
    }
    return reply.size() >= 12 ? std::stoi(reply.substr(9, 3)) : 0;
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

// Gives the project listed first a new name through a connection of its own,
// as the window's update does: the next listing must show it.
void rename_one(vo::db::Connection& conn, std::size_t call) {
    vo::db::UpdateProjectRequest rename;
    rename.id = "00000000-5c1e-4a53-9d2b-000000000000";
    rename.name = fmt::format("Project 0, take {}", call);
    if (!vo::db::projects::db_update_project(conn, rename)) throw std::runtime_error("renaming a project failed");
}

struct Timings {
    std::vector<double> statics, remotes, ipcs, alones;
};

// get_projects through the remote API and the IPC dispatch against the same
// bytes as a static file, in both cases: the list unchanged between calls,
// and one project renamed before every call. Which of the two servers goes
// first alternates from call to call, so neither always meets a warm cache.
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
    const auto ipc_call = [&] {
        std::size_t size = 0;
        dispatcher.invoke_handler("get_projects", vo::ipc::Payload(vo::foundation::json::Value()),
                                  [&](vo::ipc::Reply reply) { size = reply.ok ? reply.text().size() : 0; });
        return size;
    };

    const vo::foundation::json::Value null;
    auto renaming = vo::db::open_connection().value();
    std::size_t renames = 0;
    Timings unchanged, renamed;
    std::size_t call = 0;
    for (auto _ : state) {
        for (const bool rename : {false, true}) {
            Timings& t = rename ? renamed : unchanged;
            const bool static_first = call++ % 2 == 0;
            const auto fetch_static = [&] {
                const auto t0 = Clock::now();
                expect_ok(state, request(g_fixture->file_server->port(), static_file));
                t.statics.push_back(micros(Clock::now() - t0));
            };
            if (static_first) fetch_static();
            if (rename) rename_one(renaming, renames++);
            auto t0 = Clock::now();
            expect_ok(state, request(g_fixture->port, invoke));
            t.remotes.push_back(micros(Clock::now() - t0));
            if (rename) rename_one(renaming, renames++);
            t0 = Clock::now();
            if (ipc_call() == 0) state.SkipWithError("IPC get_projects failed");
            t.ipcs.push_back(micros(Clock::now() - t0));
            if (!static_first) fetch_static();
            // The remote answer's text alone, without HTTP: what the server's path adds beyond it.
            if (rename) rename_one(renaming, renames++);
            t0 = Clock::now();
            if (!remote_api::dispatch::dispatch_text(g_fixture->app, "get_projects", null))
                state.SkipWithError("get_projects failed");
            t.alones.push_back(micros(Clock::now() - t0));
        }
    }
    state.counters["answer_kb"] = static_cast<double>(answer.size()) / 1024;
    const std::string_view reference = "the static file (python3 -m http.server)";
    for (const auto& [label, t] :
         {std::pair{"unchanged", &unchanged}, std::pair{"renamed before every call", &renamed}}) {
        const double s = vo::bench::median(t->statics);
        const double r = vo::bench::median(t->remotes);
        const double i = vo::bench::median(t->ipcs);
        const std::string_view prefix = t == &unchanged ? "unchanged_" : "renamed_";
        state.counters[std::string(prefix) + "static_us"] = s;
        state.counters[std::string(prefix) + "remote_us"] = r;
        state.counters[std::string(prefix) + "ipc_us"] = i;
        state.counters[std::string(prefix) + "alone_us"] = vo::bench::median(t->alones);
        vo::bench::print_goal(fmt::format("get_projects, {} projects, {}, remote API", count, label), r / s, reference,
                              "<", 2);
        vo::bench::print_goal(fmt::format("get_projects, {} projects, {}, IPC", count, label), i / s, reference, "<",
                              2);
    }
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
    if (vo::bench::smoke()) projects->Arg(10)->Arg(100);
    else projects->Arg(1000)->Arg(10000)->Arg(50000)->Iterations(21);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_fixture = nullptr;
    return 0;
}
