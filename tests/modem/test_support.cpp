#include "test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace gwtest {

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

}  // namespace

uint16_t free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

bool port_open(uint16_t port, int wall_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(wall_ms);
    do {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback(port);
        const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (ok) {
            return true;
        }
        usleep(20000);
    } while (Clock::now() < deadline);
    return false;
}

// --- HTTP ----------------------------------------------------------------------------------------

HttpServer::HttpServer() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(0);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(listen_fd_, 8);
    thread_ = std::thread([this] { serve(); });
}

HttpServer::~HttpServer() {
    stop();
}

void HttpServer::stop() {
    if (!running_.exchange(false)) {
        return;
    }
    shutdown(listen_fd_, SHUT_RDWR);
    close(listen_fd_);
    if (thread_.joinable()) {
        thread_.join();
    }
}

void HttpServer::respond(int status, const std::string& body) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    body_ = body;
}

std::vector<std::string> HttpServer::paths() const {
    std::lock_guard<std::mutex> lock(mu_);
    return paths_;
}

void HttpServer::serve() {
    while (running_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) {
            continue;
        }
        std::string req;
        char buf[2048];
        while (req.find("\r\n\r\n") == std::string::npos) {
            pollfd q{fd, POLLIN, 0};
            if (poll(&q, 1, 5000) <= 0) {
                break;
            }
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            req.append(buf, static_cast<size_t>(n));
        }
        int status;
        std::string body;
        {
            std::lock_guard<std::mutex> lock(mu_);
            const size_t sp = req.find(' ');
            const size_t sp2 = req.find(' ', sp + 1);
            if (sp != std::string::npos && sp2 != std::string::npos) {
                paths_.push_back(req.substr(sp + 1, sp2 - sp - 1));
            }
            status = status_;
            body = body_;
        }
        std::string head =
            "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n";
        const std::string resp = head + body;
        size_t off = 0;
        while (off < resp.size()) {
            ssize_t n = write(fd, resp.data() + off, resp.size() - off);
            if (n <= 0) {
                break;
            }
            off += static_cast<size_t>(n);
        }
        close(fd);
    }
}

// --- processes -----------------------------------------------------------------------------------

Process::Process(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe(fds) != 0) {
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    fd_ = fds[0];
    fcntl(fd_, F_SETFL, O_NONBLOCK);
}

Process::~Process() {
    kill_now();
    if (fd_ >= 0) {
        close(fd_);
    }
}

void Process::drain(int wall_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (fd_ < 0 || poll(&p, 1, wall_ms) <= 0) {
        return;
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(fd_, buf, sizeof buf)) > 0) {
        out_.append(buf, static_cast<size_t>(n));
    }
}

bool Process::wait_for_output(const std::string& text, int wall_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(wall_ms);
    while (out_.find(text) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        drain(static_cast<int>(left < 100 ? left : 100));
    }
    return true;
}

int Process::wait_exit(int wall_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(wall_ms);
    while (!exited_) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            exited_ = true;
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            break;
        }
        if (Clock::now() >= deadline) {
            return -1;
        }
        drain(20);
    }
    drain(0);
    return status_;
}

void Process::kill_now() {
    if (pid_ > 0 && !exited_) {
        ::kill(pid_, SIGTERM);
        int st = 0;
        waitpid(pid_, &st, 0);
        exited_ = true;
    }
}

// --- broker --------------------------------------------------------------------------------------

Broker::Broker() {
    char tmpl[] = "/tmp/gw-broker-XXXXXX";
    dir_ = mkdtemp(tmpl);
    port_ = free_port();
    conf_ = dir_ + "/mosquitto.conf";
    std::ofstream(conf_) << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\n"
                         << "persistence false\n";
    start();
}

bool Broker::start() {
    stop();
    proc_ = new Process({"mosquitto", "-c", conf_});
    ok_ = port_open(port_, 20000);
    return ok_;
}

void Broker::stop() {
    if (proc_ != nullptr) {
        delete proc_;  // SIGTERM and wait
        proc_ = nullptr;
    }
    ok_ = false;
}

Broker::~Broker() {
    stop();
    std::remove(conf_.c_str());
    rmdir(dir_.c_str());
}

// --- bursts --------------------------------------------------------------------------------------

void BurstRecorder::on_char(const sim::WireChar& c) {
    const char ch = static_cast<char>(c.payload & 0xFF);
    if (bursts_.empty() || c.start >= bursts_.back().end + c.frame.char_time()) {
        bursts_.push_back({c.start, c.end, std::string(1, ch)});
    } else {
        bursts_.back().bytes += ch;
        bursts_.back().end = c.end;
    }
}

std::string BurstRecorder::all() const {
    std::string s;
    for (const auto& b : bursts_) {
        s += b.bytes;
    }
    return s;
}

}  // namespace gwtest
