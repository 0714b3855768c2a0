// A stand-in for a Houdini GUI process in session tests.
//   fake_houdini exit N      exits with status N
//   fake_houdini sleep       sleeps until killed
//   fake_houdini checkin N   registers on $VO_SESSION_ENDPOINT with its own pid
//                            using $VO_SESSION_ID/$VO_SESSION_TOKEN, then exits N
// Its own /proc/<pid>/exe is this program, as a real Houdini's would be.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int check_in() {
    const char* endpoint = std::getenv("VO_SESSION_ENDPOINT");
    const char* id = std::getenv("VO_SESSION_ID");
    const char* token = std::getenv("VO_SESSION_TOKEN");
    if (!endpoint || !id || !token || !std::getenv("VO_SESSION_NONCE")) return 10;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, endpoint, sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 11;
    const std::string line = std::string(R"({"jsonrpc":"2.0","id":1,"method":"sessions.register","params":{"sessionId":")") +
                             id + R"(","token":")" + token + R"(","pid":)" + std::to_string(::getpid()) +
                             R"(,"port":4567}})" "\n";
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 12;
    std::string reply;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return reply.find(R"("result":{"ok":true})") == std::string::npos ? 13 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const int code = argc > 2 ? std::atoi(argv[2]) : 0;
    if (mode == "exit") return code;
    if (mode == "sleep") {
        for (;;) ::pause();
    }
    if (mode == "checkin") {
        const int r = check_in();
        return r != 0 ? r : code;
    }
    std::fprintf(stderr, "fake_houdini: unknown mode\n");
    return 2;
}
