// A stand-in for Houdini's hython in headless-run tests. It takes the script
// path as argv[1] and follows the script's lines, one directive each (other
// lines are ignored, so a script may be Python-looking text):
//   out TEXT        writes TEXT and a line feed to standard output
//   err TEXT        the same on standard error
//   badbytes        writes the bytes "a\xff\xfeb" to standard output
//   record PATH     writes argv, the working folder and the VO_* and HOUDINI_*
//                   variables to PATH as JSON
//   alloc MB        allocates MB MiB, touches every page and keeps it
//   sleep SECS      sleeps
//   until PATH      waits until PATH exists (at most a minute)
//   grandchild PATH starts a child that keeps the output pipes open for 60 s
//                   and writes its pid to PATH
//   signal N        raises signal N
//   exit N          exits with status N
// After the last line it exits 0.

#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

void record(const std::string& path, int argc, char** argv) {
    nlohmann::json out;
    out["argv"] = std::vector<std::string>(argv, argv + argc);
    char cwd[4096];
    out["cwd"] = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
    nlohmann::json env = nlohmann::json::object();
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        const std::string name = entry.substr(0, eq);
        if (name.starts_with("VO_") || name.starts_with("HOUDINI_")) env[name] = entry.substr(eq + 1);
    }
    out["env"] = env;
    std::ofstream(path) << out.dump();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    std::ifstream script(argv[1]);
    if (!script) return 66;
    std::vector<char*> kept;
    for (std::string line; std::getline(script, line);) {
        const auto space = line.find(' ');
        const std::string word = line.substr(0, space);
        const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        if (word == "out") {
            std::printf("%s\n", rest.c_str());
            std::fflush(stdout);
        } else if (word == "err") {
            std::fprintf(stderr, "%s\n", rest.c_str());
        } else if (word == "badbytes") {
            std::fwrite(
                "a\xff\xfe"
                "b",
                1, 4, stdout);
            std::fflush(stdout);
        } else if (word == "record") {
            record(rest, argc, argv);
        } else if (word == "alloc") {
            const std::size_t bytes = std::strtoull(rest.c_str(), nullptr, 10) << 20;
            char* block = static_cast<char*>(std::malloc(bytes));
            if (block == nullptr) return 70;
            std::memset(block, 1, bytes);
            kept.push_back(block);
        } else if (word == "sleep") {
            ::sleep(static_cast<unsigned>(std::atoi(rest.c_str())));
        } else if (word == "until") {
            for (int i = 0; i < 600 && ::access(rest.c_str(), F_OK) != 0; ++i) ::usleep(100'000);
        } else if (word == "grandchild") {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::sleep(60);
                std::_Exit(0);
            }
            std::ofstream(rest) << pid;
        } else if (word == "signal") {
            ::raise(std::atoi(rest.c_str()));
        } else if (word == "exit") {
            return std::atoi(rest.c_str());
        }
    }
    return 0;
}
