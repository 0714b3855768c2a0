// The remote control API under load, each request on a connection of its own
// as local clients send them.
// - Health with 64 idle connections held open. Goal: under 50 ms a request.
// - A database-backed invoke (token read, then the command's own database
//   read) against a static file from a loopback file server, measured side by
//   side in one benchmark. Goal: "invoke_to_static" under 2.
// VO_BENCH_SMOKE=1 runs a few iterations of each.

#include "bench_support.hpp"
#include "commands/settings/settings_store.hpp"
#include "db/db.hpp"
#include "foundation/json/json_reader.hpp"
#include "ipc/command.hpp"
#include "remote_api/command_table.hpp"
#include "remote_api/control.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_home.hpp"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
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

// One request on a new connection; the reply's status.
int request(std::uint16_t port, const std::string& text) {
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
    return reply.size() >= 12 ? std::stoi(reply.substr(9, 3)) : 0;
}

struct Fixture {
    vo::test::TempHome home;
    // The application logs to a file; so does this run (one line per invoke).
    vo::test::LogCapture log{home.root() / "logs"};
    vo::ipc::ManagedState state;
    vo::ipc::Context app{nullptr, &state};
    std::uint16_t port = 0;
    std::string health;
    std::string invoke;

    httplib::Server files;
    std::unique_ptr<vo::test::LoopbackServer> file_server;
    std::string static_file;

    Fixture() {
        if (!vo::db::initialize_db()) throw std::runtime_error("database start-up failed");
        state.manage(std::make_shared<remote_api::RemoteApiControl>(remote_api::RemoteApiControl::Options{.port = 0}));
        remote_api::start(app);
        port = state.get<remote_api::RemoteApiControl>().bound_port();
        if (port == 0) throw std::runtime_error("remote API did not start");
        const std::string token = vo::commands::settings::remote_api_token().value();
        health = "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        const std::string body = R"({"command":"get_remote_session_compat"})";
        invoke = "POST /v1/invoke HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                 "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\nConnection: close\r\n\r\n" + body;

        const auto dir = home.root() / "static";
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "answer.json") << "true";
        if (!files.set_mount_point("/", dir.string())) throw std::runtime_error("mount failed");
        file_server = std::make_unique<vo::test::LoopbackServer>(files);
        static_file = "GET /answer.json HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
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
    for (auto _ : state)
        expect_ok(state, request(static_cast<std::uint16_t>(g_fixture->file_server->port()), g_fixture->static_file));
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
    const auto file_port = static_cast<std::uint16_t>(g_fixture->file_server->port());
    Clock::duration static_time{}, invoke_time{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        expect_ok(state, request(file_port, g_fixture->static_file));
        auto t1 = Clock::now();
        expect_ok(state, request(g_fixture->port, g_fixture->invoke));
        auto t2 = Clock::now();
        static_time += t1 - t0;
        invoke_time += t2 - t1;
    }
    const double s = std::chrono::duration<double, std::micro>(static_time).count();
    const double i = std::chrono::duration<double, std::micro>(invoke_time).count();
    const auto n = static_cast<double>(state.iterations());
    state.counters["static_us"] = s / n;
    state.counters["invoke_us"] = i / n;
    state.counters["invoke_to_static"] = s > 0 ? i / s : 0;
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
    iterations(benchmark::RegisterBenchmark("BM_InvokeAgainstStaticFile", BM_InvokeAgainstStaticFile));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_fixture = nullptr;
    return 0;
}
