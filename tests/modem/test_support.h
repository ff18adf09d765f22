// Peers and probes for the modem tests: a loopback HTTP/1.1 server, a real mosquitto broker on a
// free loopback port, child processes with their output, and a recorder of the bursts a serial
// line carries.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board/serial_line.h"
#include "board/sim_time.h"

namespace gwtest {

// A free TCP port on 127.0.0.1 (bound, then released).
uint16_t free_port();
// Whether a TCP connection to 127.0.0.1:port opens within `wall_ms`.
bool port_open(uint16_t port, int wall_ms);

// A minimal HTTP/1.1 server on 127.0.0.1: answers every GET with the current status and body,
// records the request paths.
class HttpServer {
  public:
    HttpServer();
    ~HttpServer();
    uint16_t port() const { return port_; }
    void respond(int status, const std::string& body);
    std::vector<std::string> paths() const;
    void stop();

  private:
    void serve();
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> running_{true};
    mutable std::mutex mu_;
    int status_ = 200;
    std::string body_;
    std::vector<std::string> paths_;
};

// A child process whose standard output is collected.
class Process {
  public:
    explicit Process(const std::vector<std::string>& argv);
    ~Process();
    // Reads what is available, waiting up to `wall_ms` for `text` to appear in the output.
    bool wait_for_output(const std::string& text, int wall_ms);
    // Waits up to `wall_ms` for the process to end; its exit status, or -1.
    int wait_exit(int wall_ms);
    void kill_now();
    const std::string& output() const { return out_; }
    pid_t pid() const { return pid_; }

  private:
    void drain(int wall_ms);
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string out_;
    bool exited_ = false;
    int status_ = -1;
};

// A mosquitto broker on a free loopback port, anonymous access, stopped with the object.
class Broker {
  public:
    Broker();
    ~Broker();
    uint16_t port() const { return port_; }
    bool ok() const { return ok_; }
    void stop();
    bool start();

  private:
    std::string dir_;
    std::string conf_;
    uint16_t port_ = 0;
    bool ok_ = false;
    Process* proc_ = nullptr;
};

// Records what a serial line carries, grouped into bursts: a character that starts one
// character time or more after the previous one ended opens a new burst.
class BurstRecorder : public sim::SerialSink {
  public:
    struct Burst {
        sim::Cycles start;
        sim::Cycles end;
        std::string bytes;
    };
    void on_char(const sim::WireChar& c) override;
    const std::vector<Burst>& bursts() const { return bursts_; }
    std::string all() const;
    void clear() { bursts_.clear(); }

  private:
    std::vector<Burst> bursts_;
};

}  // namespace gwtest
