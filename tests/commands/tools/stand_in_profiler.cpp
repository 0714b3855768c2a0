// A stand-in for a profiler that wraps the program it profiles, for launch
// tests on machines without Nsight Systems or VTune. It takes either
// profiler's command line (or a custom wrapper's: options, then the program):
//   stand_in_profiler profile -o <base> [--opt=value…] <exe> [args…]   report <base>.nsys-rep
//   stand_in_profiler -collect <kind> -r <dir> [opts…] -- <exe> [args…] report <dir>/report.json
//   stand_in_profiler [opts…] <exe> [args…]                          report $STAND_IN_PROFILER_REPORT
// runs the program as its child with the same environment and streams,
// waits for it, then writes the report: one JSON object with the program,
// its arguments, its pid and its exit code. Exits with the program's code.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    std::string report;
    int i = 1;
    if (i < argc && std::strcmp(argv[i], "profile") == 0) ++i;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if ((a == "-o" || a == "-r" || a == "-collect") && i + 1 < argc) {
            if (a == "-o") report = std::string(argv[i + 1]) + ".nsys-rep";
            if (a == "-r") {
                ::mkdir(argv[i + 1], 0755);
                report = std::string(argv[i + 1]) + "/report.json";
            }
            ++i;
            continue;
        }
        if (a.starts_with("-")) continue;
        break;
    }
    if (i >= argc) {
        std::fprintf(stderr, "stand_in_profiler: no program to profile\n");
        return 2;
    }
    if (report.empty() && std::getenv("STAND_IN_PROFILER_REPORT") != nullptr)
        report = std::getenv("STAND_IN_PROFILER_REPORT");

    std::vector<char*> child_argv(argv + i, argv + argc);
    child_argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execv(child_argv[0], child_argv.data());
        std::fprintf(stderr, "stand_in_profiler: cannot run %s: %s\n", child_argv[0], std::strerror(errno));
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (!report.empty()) {
        std::string json = "{\"program\":" + quoted(argv[i]) + ",\"args\":[";
        for (int k = i + 1; k < argc; ++k) json += (k > i + 1 ? "," : "") + quoted(argv[k]);
        json += "],\"pid\":" + std::to_string(pid) + ",\"exit\":" + std::to_string(code) + "}\n";
        // Written aside and renamed, so a reader never sees half a report.
        const std::string partial = report + ".partial";
        if (FILE* f = std::fopen(partial.c_str(), "w")) {
            std::fputs(json.c_str(), f);
            std::fclose(f);
            std::rename(partial.c_str(), report.c_str());
        }
    }
    return code;
}
