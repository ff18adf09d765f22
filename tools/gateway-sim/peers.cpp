/*
 * Starts and stops the parties a network program talks to: a mosquitto broker, an HTTP server, a
 * TCP port that accepts and stays mute, and MQTT clients run as command-line tools. Child carries
 * the broker and the subscriber: it forks a program, and a reader thread splits the output into
 * lines that other threads wait for under one mutex and condition variable. Broker and Subscriber
 * both judge readiness from such lines. The HTTP server and the mute port are instead attached to
 * the WaitLoop that is current when their start() is called.
 */
#include "peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <microhttpd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <tuple>

namespace rig {

namespace {

// Port and address go in network byte order. Port 0 is a valid argument and leaves the choice to
// the kernel at bind().
sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A listening TCP socket on 127.0.0.1:port, -1 when the port cannot be had.
int listen_on_loopback(uint16_t port) {
    // A failed socket() needs no branch of its own: bind() on -1 fails too and leads to the same
    // -1.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets a listener come back on its port while connections of the previous one still linger in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Inside single quotes a shell takes every character literally except the quote itself, so each
// quote closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. An
// empty string becomes '', which is still one argument.
std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

}  // namespace

// Gives 16 hex digits whatever the value, since %016llx pads with zeros: 255 becomes
// 00000000000000ff. The buffer's 17th byte holds the terminator.
std::string random_hex64() {
    uint64_t v = 0;
    if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
        std::random_device rd;  // no getrandom (an old kernel): the library's own source
        // Each draw gives 32 bits, so the first is widened before the shift; shifting the 32-bit
        // value itself by 32 would be undefined.
        v = (uint64_t{rd()} << 32) ^ rd();
    }
    char b[17];
    std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(v));
    return b;
}

// Binds port 0, asks the kernel which port it took, and lets it go again. The result is a hint and
// no reservation, so a caller must be ready for its own bind to fail. Returns 0 when no port could
// be had.
uint16_t free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    if (fd >= 0) {
        close(fd);
    }
    return port;
}

// Tells only that something accepts connections on the port, not who. Broker::start() therefore
// asks it after the broker's own log line.
bool port_open(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in a = loopback(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// Splits "host:port" at the last colon; without a colon the whole string is the host and the port
// is 1883. "box:" , ":1883" and "box:0" are refused. The outputs are written only on success, and
// either may be null.
bool parse_broker(const std::string& s, std::string* host, uint16_t* port) {
    const size_t colon = s.rfind(':');
    const std::string h = s.substr(0, colon);
    unsigned long p = 1883;
    if (colon != std::string::npos) {
        const std::string digits = s.substr(colon + 1);
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        p = 0;
        for (char d : digits) {
            p = p * 10 + static_cast<unsigned long>(d - '0');
            // Checked after each digit, so a long run of digits cannot overflow p: "70000" goes 7,
            // 70, 700, 7000, 70000 and is refused at the last step.
            if (p > 65535) {
                return false;
            }
        }
    }
    if (h.empty() || p == 0) {
        return false;
    }
    if (host != nullptr) {
        *host = h;
    }
    if (port != nullptr) {
        *port = static_cast<uint16_t>(p);
    }
    return true;
}

// A name with a slash is checked as a path, as exec does. Other names are looked up in PATH and
// then in the sbin folders, which an ordinary user's PATH often lacks and where daemons tend to be
// installed.
bool have_program(const std::string& program) {
    if (program.find('/') != std::string::npos) {
        return access(program.c_str(), X_OK) == 0;
    }
    const char* path = std::getenv("PATH");
    std::string p = path != nullptr ? path : "/usr/bin:/bin";
    p += ":/usr/sbin:/sbin";
    std::stringstream ss(p);
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

// --- Child ---------------------------------------------------------------------------------------

Child::~Child() {
    stop();
}

// Returns true once the fork has worked, even if the program cannot be run: that shows later as
// exit status 127. argv needs at least the program name. A second start() needs a stop() first,
// because assigning to a thread that is still joinable ends the whole process.
bool Child::start(const std::vector<std::string>& argv, bool merge_stderr) {
    int fds[2];
    // Close-on-exec keeps these ends out of other programs started meanwhile. A stray copy of the
    // write end would hold back the end of file that the reader waits for.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        // In a process group of its own the child does not get the terminal's Ctrl-C, so the
        // parent decides when it stops.
        setpgid(0, 0);
        // A peer never outlives the program that started it, even one that crashed.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The copy made by dup2 does not carry the close-on-exec flag, so descriptors 1 and 2
        // survive the exec while the originals go.
        dup2(fds[1], 1);
        if (merge_stderr) {
            dup2(fds[1], 2);
        } else {
            int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
            dup2(devnull, 2);
        }
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        // exec finds the end of the arguments by this null. The other pointers refer to the
        // strings in argv, which live until the exec replaces the process.
        args.push_back(nullptr);
        std::string prog = argv[0];
        // exec returns only on failure, so reaching the next line means the PATH search found
        // nothing that runs, and /usr/sbin is tried after it.
        execvp(prog.c_str(), args.data());
        std::string sbin = "/usr/sbin/" + prog;
        execv(sbin.c_str(), args.data());
        _exit(127);
    }
    // The parent must drop its write end, or read() would never report the end of file and stop()
    // would hang in join().
    close(fds[1]);
    {
        std::lock_guard<std::mutex> lock(mu_);
        eof_ = false;
    }
    // Everything the reader or wait_exit() looks at is reset before the thread starts. Lines and
    // text of an earlier run are kept.
    exit_status_ = -1;
    pid_ = pid;
    thread_ = std::thread([this, fd = fds[0]] { reader(fd); });
    return true;
}

// Runs on the child's thread and owns fd. Raw text is published before it is cut into lines, so
// wait_output() can see a prompt without a newline; such an unfinished tail never enters lines_.
void Child::reader(int fd) {
    std::string partial;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        {
            std::lock_guard<std::mutex> lock(mu_);
            text_.append(buf, static_cast<size_t>(n));
        }
        cv_.notify_all();
        partial.append(buf, static_cast<size_t>(n));
        size_t nl;
        // One read may hold several lines or half of one: "ab\ncd" yields the line "ab" and leaves
        // "cd" in partial until its newline arrives.
        while ((nl = partial.find('\n')) != std::string::npos) {
            std::string line = partial.substr(0, nl);
            partial.erase(0, nl + 1);
            std::function<void(const std::string&)> fn;
            {
                std::lock_guard<std::mutex> lock(mu_);
                lines_.push_back(line);
                fn = on_line_;
            }
            cv_.notify_all();
            // The callback is copied under the lock but called without it, so it may use lines()
            // or output() without a deadlock. It runs on the reader thread, after its line is
            // stored, and holds up further reading while it works.
            if (fn) {
                fn(line);
            }
        }
    }
    close(fd);
    {
        std::lock_guard<std::mutex> lock(mu_);
        eof_ = true;
    }
    cv_.notify_all();
}

void Child::on_line(std::function<void(const std::string&)> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    on_line_ = std::move(fn);
}

// Also reaps: the call that finds the child gone collects its status. waitpid() can deliver that
// status only once, which is why it is kept in exit_status_.
bool Child::running() {
    if (pid_ <= 0) {
        return false;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped(status);
        return false;
    }
    return true;
}

// Clearing pid_ matters because the kernel may give the number to another process once the child
// is reaped; a later stop() must not signal it. Death by a signal is recorded as -1.
void Child::reaped(int status) {
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
}

// Returns the exit code, or -1 both when the limit passes and when a signal ended the child. Polls
// every 10 ms.
int Child::wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return -1;
        }
        usleep(10000);
    }
    // The pipe may still hold the last output: give the reader the rest of the limit.
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_until(lock, deadline, [this] { return eof_ || !thread_.joinable(); });
    return exit_status_;
}

// Asks with SIGTERM, polls for about two seconds (200 times 10 ms), then uses SIGKILL, after which
// the blocking wait is short. May be called again, or after the child has already been reaped.
void Child::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        bool gone = false;
        for (int i = 0; i < 200 && !gone; ++i) {
            gone = waitpid(pid_, &status, WNOHANG) == pid_;
            if (!gone) {
                usleep(10000);
            }
        }
        if (!gone) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        reaped(status);
    }
    // Outside the pid check on purpose: a child reaped by running() still has a reader thread to
    // join, and destroying a joinable std::thread ends the program.
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::vector<std::string> Child::lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
}

// Hands the lines over and clears the raw text too, so wait_output() afterwards finds only newer
// output.
std::vector<std::string> Child::take_lines() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    out.swap(lines_);
    text_.clear();
    return out;
}

std::string Child::output() const {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
}

bool Child::wait_output(const std::string& text, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    // Searches all text kept so far, so output that came before the call counts, as does a match
    // split over two reads.
    return cv_.wait_for(lock, limit, [&] { return text_.find(text) != std::string::npos; });
}

// Looks at stored lines starting at index from, then at new ones as they arrive. pred runs with
// mu_ held and so must not call back into this Child.
std::optional<std::string> Child::wait_line(const std::function<bool(const std::string&)>& pred,
                                            std::chrono::milliseconds limit, size_t from) {
    std::unique_lock<std::mutex> lock(mu_);
    auto deadline = std::chrono::steady_clock::now() + limit;
    // i lives across wake-ups, so no line is offered to pred twice.
    size_t i = from;
    for (;;) {
        for (; i < lines_.size(); ++i) {
            if (pred(lines_[i])) {
                return lines_[i];
            }
        }
        // A timeout ends the wait only if no unseen line is left; one that arrived right at the
        // deadline is still checked.
        if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && i >= lines_.size()) {
            return std::nullopt;
        }
    }
}

// --- Broker --------------------------------------------------------------------------------------

Broker::Broker(uint16_t port) : port_(port != 0 ? port : free_port()), chosen_(port == 0) {
    // mkdtemp() writes the chosen name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/gw-broker-XXXXXX";
    // Without a folder of its own there is no broker (start() says so): a shared fallback would
    // be every other broker's too.
    const char* d = mkdtemp(tmpl);
    dir_ = d != nullptr ? d : "";
    write_config(false);
}

// Rewrites the file only; mosquitto reads it as it starts, so a running broker keeps its old
// setting until stop() and start().
void Broker::set_persistent(bool persistent) {
    persistent_ = persistent;
    write_config(persistent);
}

void Broker::write_config(bool persistent) {
    if (dir_.empty()) {
        return;
    }
    // Opening truncates, so the whole configuration is written anew whenever the port or the
    // persistence changes.
    std::ofstream conf(dir_ + "/mosquitto.conf");
    // Keeping the user avoids the broker's change of credentials, which would cancel the
    // signal that stops it with its parent.
    const passwd* pw = getpwuid(getuid());
    if (pw != nullptr) {
        conf << "user " << pw->pw_name << "\n";
    }
    conf << "listener " << port_ << " 127.0.0.1\n"
         << "allow_anonymous true\n"
         << (persistent ? "persistence true\npersistence_location " + dir_ + "/\n"
                        : std::string("persistence false\n"));
}

Broker::~Broker() {
    // The broker must be gone before its files are removed, or it could still save its database
    // there. rmdir() works only on an empty folder, hence the two removals first.
    stop();
    if (dir_.empty()) {
        return;
    }
    std::remove((dir_ + "/mosquitto.conf").c_str());
    std::remove((dir_ + "/mosquitto.db").c_str());
    rmdir(dir_.c_str());
}

bool Broker::start() {
    if (child_) {
        return true;
    }
    if (dir_.empty()) {
        return false;
    }
    // A free port is only free when it was looked at: another process (a test, a runner, a
    // fleet beside this one) may bind it before mosquitto does. Ours is up once it says it runs,
    // having bound its listener; a connection to the port alone might reach someone else's.
    // Until anyone has been told the port (the first start), a broker that could not bind it
    // takes another.
    for (int attempt = 0; attempt < 8; ++attempt) {
        child_ = std::make_unique<Child>();
        if (!child_->start({"mosquitto", "-c", dir_ + "/mosquitto.conf"}, true)) {
            child_.reset();
            return false;
        }
        // The predicate accepts failure as well as success, so a bind error ends the wait at once
        // instead of after 20 seconds. The last 8 characters are compared because the log line
        // announcing "starting" names the version too.
        const auto said = child_->wait_line(
            [](const std::string& l) {
                return l.find("Error: ") != std::string::npos ||
                       (l.find("mosquitto version") != std::string::npos && l.size() >= 8 &&
                        l.compare(l.size() - 8, 8, " running") == 0);
            },
            std::chrono::seconds(20));
        if (said && said->find("Error: ") == std::string::npos && child_->running() &&
            port_open(port_)) {
            started_ = true;
            return true;
        }
        // Destroying the Child stops and reaps the failed broker before another attempt.
        child_.reset();
        if (started_ || !chosen_) {
            return false;
        }
        port_ = free_port();
        write_config(persistent_);
    }
    return false;
}

void Broker::stop() {
    // The captured lines go with the child, so log() is empty after this.
    child_.reset();
}

std::vector<std::string> Broker::log() const {
    return child_ ? child_->lines() : std::vector<std::string>{};
}

// --- ConfigServer --------------------------------------------------------------------------------

ConfigServer::ConfigServer(std::string body, uint16_t port) : port_(port), body_(std::move(body)) {}

ConfigServer::~ConfigServer() {
    stop();
}

void ConfigServer::set_body(std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    body_ = std::move(body);
}

void ConfigServer::set_response(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    body_ = std::move(body);
}

std::vector<std::string> ConfigServer::requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

size_t ConfigServer::request_count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_.size();
}

namespace {

// The C callback the daemon calls: self is the ConfigServer that start() passed along. MHD_NO
// makes the daemon drop the connection.
MHD_Result config_answer(void* self, MHD_Connection* c, const char* url, const char* method,
                         const char*, const char*, size_t*, void**) {
    return static_cast<ConfigServer*>(self)->answer(c, method, url) == MHD_YES ? MHD_YES : MHD_NO;
}

}  // namespace

bool ConfigServer::start() {
    if (daemon_ != nullptr) {
        return true;
    }
    sockaddr_in a = loopback(port_);
    // The first start binds a port the kernel picks as it binds (port 0): a port looked up
    // beforehand could be bound meanwhile by another server, and with SO_REUSEPORT (which a
    // server that comes back on its port needs) the two would share it, each answering some of
    // the other's requests. The kernel never picks a port that a socket of the same user shares
    // that way.
    const bool pick = port_ == 0;
    // The socket address keeps the daemon on loopback and overrides the port argument. The options
    // are read as variadic unsigned ints, hence the u suffixes.
    daemon_ = MHD_start_daemon(sim::HttpDaemonInLoop::start_flags(), port_, nullptr, nullptr,
                               &config_answer, this, MHD_OPTION_SOCK_ADDR, &a,
                               MHD_OPTION_LISTENING_ADDRESS_REUSE, 1u,
                               MHD_OPTION_CONNECTION_TIMEOUT, 10u, MHD_OPTION_END);
    if (pick && daemon_ != nullptr) {
        const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
        if (info == nullptr || info->port == 0) {
            stop();
            return false;
        }
        // Remembered beyond stop(), so a restart returns to the port that clients already know.
        port_ = info->port;
    }
    if (daemon_ == nullptr) {
        return false;
    }
    in_loop_ = std::make_unique<sim::HttpDaemonInLoop>();
    if (!in_loop_->attach(sim::WaitLoop::current(), daemon_)) {
        stop();
        return false;
    }
    return true;
}

void ConfigServer::stop() {
    // The loop lets go of the daemon before the daemon closes its sockets; otherwise it would go
    // on watching descriptors that no longer exist. start() also relies on this to undo a
    // half-finished start.
    if (in_loop_) {
        in_loop_->detach();
        in_loop_.reset();
    }
    if (daemon_ != nullptr) {
        MHD_stop_daemon(daemon_);
        daemon_ = nullptr;
    }
}

// Copies the settings under the lock and runs the callbacks without it, so a callback may call
// set_response() or requests(). What answer_by_ returns replaces the fixed status and body, and
// on_request_ runs before the reply is queued.
int ConfigServer::answer(MHD_Connection* connection, const char* method, const char* url) {
    int status;
    std::string body;
    std::function<void(const std::string&)> fn;
    std::function<std::pair<int, std::string>(const std::string&)> by;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // A fleet's server would keep every path: it keeps none.
        if (!answer_by_) {
            requests_.push_back(url != nullptr ? url : "");
        }
        status = status_;
        body = body_;
        fn = on_request_;
        by = answer_by_;
    }
    if (by) {
        std::tie(status, body) = by(url != nullptr ? url : "");
    }
    if (fn) {
        fn(url != nullptr ? url : "");
    }
    (void)method;  // HEAD: the daemon sends the head alone
    MHD_Response* r =
        MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "application/json");
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
    const MHD_Result rc = MHD_queue_response(connection, static_cast<unsigned>(status), r);
    // Gives up this function's reference only; the queued reply holds its own until it is sent.
    MHD_destroy_response(r);
    return rc;
}

// --- SilentListener ------------------------------------------------------------------------------

SilentListener::SilentListener(uint16_t port) : port_(port != 0 ? port : free_port()) {}

SilentListener::~SilentListener() {
    stop();
}

// Accepted sockets are kept open and never read or written, so a client connects and then waits
// for an answer that does not come.
bool SilentListener::start() {
    if (listen_fd_ >= 0) {
        return true;
    }
    const int fd = listen_on_loopback(port_);
    if (fd < 0) {
        return false;
    }
    listen_fd_ = fd;
    // Kept so that stop() removes the watch from the same loop that start() added it to.
    loop_ = &sim::WaitLoop::current();
    listen_id_ = loop_->add_fd(fd, POLLIN, [this](short) {
        const int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
            open_.push_back(c);
            ++accepted_;
        }
    });
    return true;
}

void SilentListener::stop() {
    if (listen_fd_ < 0) {
        return;
    }
    // The watch goes before the descriptor closes, since the number could soon belong to another
    // file. Clients see their connections end here, while accepted_ keeps its count over a
    // restart.
    loop_->remove_fd(listen_id_);
    close(listen_fd_);
    listen_fd_ = -1;
    for (int c : open_) {
        close(c);
    }
    open_.clear();
}

// --- MQTT clients --------------------------------------------------------------------------------

Subscriber::Subscriber(const std::string& host, uint16_t port, const std::string& topic)
    : topic_(topic) {
    // A private topic lets the subscriber prove it is subscribed before anyone relies on it.
    // Random, not the process id: subscribers of runners in other pid namespaces on the same
    // broker would otherwise share it and take each other's sync for their own.
    const std::string sync = "gateway-sim/sync/" + random_hex64();
    if (!child_.start({"mosquitto_sub", "-h", host, "-p", std::to_string(port), "-v", "-t", topic,
                       "-t", sync})) {
        return;
    }
    // Each round publishes again, because a message sent before the subscription took hold may not
    // arrive. If no sync returns in 100 rounds of up to 200 ms waiting each, ok_ stays false.
    for (int i = 0; i < 100 && !ok_; ++i) {
        publish(host, port, sync, "sync");
        ok_ = child_
                  .wait_line([&](const std::string& l) { return l.rfind(sync + " ", 0) == 0; },
                             std::chrono::milliseconds(200))
                  .has_value();
    }
}

// With -v mosquitto_sub prints "topic payload", and the prefix test drops the sync lines. It
// prints the actual topic, so topic_ has to be a plain one without wildcards.
std::vector<std::string> Subscriber::payloads() const {
    std::vector<std::string> out;
    const std::string prefix = topic_ + " ";
    for (const auto& l : child_.lines()) {
        if (l.rfind(prefix, 0) == 0) {
            out.push_back(l.substr(prefix.size()));
        }
    }
    return out;
}

std::optional<std::string> Subscriber::wait_payload(
    const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds limit,
    size_t from) {
    const std::string prefix = topic_ + " ";
    size_t seen = 0;
    auto line = child_.wait_line(
        [&](const std::string& l) {
            if (l.rfind(prefix, 0) != 0) {
                return false;
            }
            // Counts this topic's payloads alone, so from matches an index into payloads(): with
            // from 2, payloads 0 and 1 pass without reaching pred. pred runs under the child's
            // lock and must not call payloads().
            return seen++ >= from && pred(l.substr(prefix.size()));
        },
        limit);
    if (!line) {
        return std::nullopt;
    }
    return line->substr(prefix.size());
}

// Blocks until mosquitto_pub exits and is true only for exit code 0; a missing program gives 127
// and so false. No shell is involved, so topic and payload need no quoting.
bool publish(const std::string& host, uint16_t port, const std::string& topic,
             const std::string& payload, bool retain) {
    pid_t pid = fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(devnull, 1);
        dup2(devnull, 2);
        std::string p = std::to_string(port);
        // Without retain the first null already ends the list; with it, "-r" comes first and the
        // second null ends it.
        execlp("mosquitto_pub", "mosquitto_pub", "-h", host.c_str(), "-p", p.c_str(), "-t",
               topic.c_str(), "-m", payload.c_str(), retain ? "-r" : static_cast<char*>(nullptr),
               static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Builds text for a shell, unlike publish(), so topic and payload are quoted and may hold spaces
// or quotes.
std::string publish_command_line(const std::string& host, uint16_t port, const std::string& topic,
                                 const std::string& payload) {
    return "mosquitto_pub -h " + host + " -p " + std::to_string(port) + " -t " +
           shell_quote(topic) + " -m " + shell_quote(payload);
}

}  // namespace rig
