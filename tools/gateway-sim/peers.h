// Real peers on loopback for the virtual gateway and its tests: a mosquitto broker, an HTTP
// configuration server, child processes with their output, and the mosquitto_sub/mosquitto_pub
// clients a cloud user would run.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "io/http_daemon.h"
#include "io/wait_loop.h"

struct MHD_Connection;
struct MHD_Daemon;

namespace rig {

// A TCP port on 127.0.0.1 that nothing listens on right now.
uint16_t free_port();
// 16 lowercase hex digits (64 bits) from the kernel's random source, for the part of a name
// that runs sharing one broker or folder must not share: a process id repeats across pid
// namespaces (each container's runner may be pid 1), across machines and over time.
std::string random_hex64();
// Whether something accepts connections on 127.0.0.1:`port`.
bool port_open(uint16_t port);
// Whether `program` can be found on PATH (or is an executable path).
bool have_program(const std::string& program);
// An MQTT broker's address as typed: HOST or HOST:PORT, the port decimal digits from 1 to 65535
// (1883 when left out). False for anything else; `host` and `port` (either may be null) are
// set only when it is good.
bool parse_broker(const std::string& s, std::string* host, uint16_t* port);

// A child process with its standard output read on a thread, as lines and as text.
class Child {
  public:
    Child() = default;
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Starts `argv`; stdout (and stderr when `merge_stderr`) go to lines().
    bool start(const std::vector<std::string>& argv, bool merge_stderr = false);
    void stop();  // SIGTERM, then SIGKILL after a grace period; reaps it
    bool running();
    int pid() const { return pid_; }
    // Waits (wall clock) for the process to end and its output to be read; its exit status, or
    // -1 when it is still running at the limit or was ended by a signal.
    int wait_exit(std::chrono::milliseconds limit);
    // Lines read so far (without the newline).
    std::vector<std::string> lines() const;
    // Everything read so far, including a last line without its newline.
    std::string output() const;
    // Takes the lines read so far and forgets them and the output text (a long run keeps
    // bounded memory this way).
    std::vector<std::string> take_lines();
    // Waits (wall clock) until `text` appears in output().
    bool wait_output(const std::string& text, std::chrono::milliseconds limit);
    // Waits (wall clock) until a line satisfies `pred`; returns it.
    std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& pred,
                                         std::chrono::milliseconds limit, size_t from = 0);
    // Called for each line as it arrives (on the reader thread).
    void on_line(std::function<void(const std::string&)> fn);

  private:
    void reader(int fd);
    void reaped(int status);
    int pid_ = -1;
    int exit_status_ = -1;
    std::thread thread_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    std::string text_;
    bool eof_ = false;
    std::function<void(const std::string&)> on_line_;
};

// mosquitto on 127.0.0.1, anonymous access. stop() and start() keep the port.
class Broker {
  public:
    explicit Broker(uint16_t port = 0);
    ~Broker();
    bool start();  // waits until the port accepts connections (up to 20 s)
    void stop();
    // From the next start on, the broker keeps its retained messages and sessions in its folder
    // across a stop and a start, as a broker that restarts does.
    void set_persistent(bool persistent);
    bool running() const { return child_ != nullptr; }
    uint16_t port() const { return port_; }
    // What the running broker has logged so far (its connections, takeovers, refusals).
    std::vector<std::string> log() const;

  private:
    void write_config(bool persistent);
    uint16_t port_;
    bool chosen_;           // the port was picked here, not given
    bool started_ = false;  // someone may have been told the port
    bool persistent_ = false;
    std::string dir_;
    std::unique_ptr<Child> child_;
};

// An HTTP/1.1 server (libmicrohttpd) on 127.0.0.1 answering every GET with one status and
// document. It has no thread: it is served by the wait loop of the thread that starts it
// (io/wait_loop.h), whenever that thread waits there (a paced board's sleep, the modem's hold
// for the answer, a runner's loop). Stopped, it refuses connections, as a server that is down
// does.
class ConfigServer {
  public:
    explicit ConfigServer(std::string body = {}, uint16_t port = 0);
    ~ConfigServer();
    bool start();
    void stop();
    // The port it listens on: the one given, or the one the kernel picked at its first start
    // (0 before it).
    uint16_t port() const { return port_; }
    void set_body(std::string body);
    // The status and body of every answer from now on (200 until set).
    void set_response(int status, std::string body);
    // Request paths, oldest first.
    std::vector<std::string> requests() const;
    size_t request_count() const;
    void on_request(std::function<void(const std::string& path)> fn) { on_request_ = fn; }
    // Answers each request by `fn` (status and body for the path) instead of the one document.
    void answer_by(std::function<std::pair<int, std::string>(const std::string& path)> fn) {
        std::lock_guard<std::mutex> lock(mu_);
        answer_by_ = std::move(fn);
    }

    // Serves one request's answer (for libmicrohttpd's handler).
    int answer(MHD_Connection* connection, const char* method, const char* url);

  private:
    uint16_t port_;
    MHD_Daemon* daemon_ = nullptr;
    std::unique_ptr<sim::HttpDaemonInLoop> in_loop_;
    mutable std::mutex mu_;
    int status_ = 200;
    std::string body_;
    std::vector<std::string> requests_;
    std::function<void(const std::string&)> on_request_;
    std::function<std::pair<int, std::string>(const std::string&)> answer_by_;
};

// A listener on 127.0.0.1 that accepts every TCP connection and never says a word: a broker
// that is up but silent. The connections stay open until stop(). Served by the wait loop of the
// thread that starts it, as the configuration server is.
class SilentListener {
  public:
    explicit SilentListener(uint16_t port = 0);
    ~SilentListener();
    bool start();
    void stop();
    uint16_t port() const { return port_; }
    unsigned accepted() const { return accepted_; }

  private:
    uint16_t port_;
    int listen_fd_ = -1;
    sim::WaitLoop* loop_ = nullptr;
    sim::WaitLoop::Id listen_id_ = 0;
    std::vector<int> open_;
    unsigned accepted_ = 0;
};

// mosquitto_sub -v on `topic`: lines "topic payload".
class Subscriber {
  public:
    Subscriber(const std::string& host, uint16_t port, const std::string& topic);
    bool ok() const { return ok_; }
    // Messages received so far: the payloads.
    std::vector<std::string> payloads() const;
    std::optional<std::string> wait_payload(const std::function<bool(const std::string&)>& pred,
                                            std::chrono::milliseconds limit, size_t from = 0);
    Child& child() { return child_; }
    std::string topic() const { return topic_; }

  private:
    std::string topic_;
    Child child_;
    bool ok_ = false;
};

// One message with mosquitto_pub (with the retain flag when `retain`); true when the client
// reported success.
bool publish(const std::string& host, uint16_t port, const std::string& topic,
             const std::string& payload, bool retain = false);
// The command line a user would type for the same.
std::string publish_command_line(const std::string& host, uint16_t port, const std::string& topic,
                                 const std::string& payload);

}  // namespace rig
