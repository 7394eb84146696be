// nginx on loopback, for the interop tests and the HTTP benchmark: a free port, a
// configuration in a folder of its own (content under dir/www, logs, pid and temporary files
// beside it), start and stop. Header-only, so that the benchmark, which links only the
// libraries, can use it too.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {

// A port on 127.0.0.1 that was free a moment ago.
inline int FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    ::close(fd);
    return ntohs(a.sin_port);
}

inline bool CanConnectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Writes dir/nginx.conf: one unprivileged process serving dir/www on 127.0.0.1:port.
// httpLines and serverLines (each line indented and ending in "\n") go into the http and
// the server block.
inline void WriteNginxConfig(const std::string& dir, int port, const std::string& httpLines,
                             const std::string& serverLines) {
    const std::string tmp = dir + "/tmp";
    std::ofstream conf(dir + "/nginx.conf", std::ios::binary | std::ios::trunc);
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "error_log " << dir << "/error.log warn;\npid " << dir << "/nginx.pid;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n  access_log off;\n" << httpLines << "  keepalive_timeout 30;\n"
         << "  client_body_temp_path " << tmp << "/body;\n  proxy_temp_path " << tmp << "/proxy;\n"
         << "  fastcgi_temp_path " << tmp << "/fastcgi;\n  uwsgi_temp_path " << tmp << "/uwsgi;\n"
         << "  scgi_temp_path " << tmp << "/scgi;\n"
         << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << dir << "/www;\n"
         << serverLines << "  }\n}\n";
}

// Starts nginx on dir/nginx.conf and waits up to 5 s for the port to take connections.
// Returns the process, or 0 when nginx could not be started.
inline pid_t StartNginx(const std::string& dir, int port) {
    std::vector<std::string> args = {"nginx", "-e", dir + "/error.log", "-p", dir + "/", "-c", dir + "/nginx.conf"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "nginx", nullptr, nullptr, argv.data(), environ) != 0) return 0;
    for (int i = 0; i < 200 && !CanConnectLoopback(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return pid;
}

// A graceful stop, and a kill when nginx takes longer than 5 s over it.
inline void StopNginx(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGQUIT);
    int status = 0;
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
}

}  // namespace testsupport
