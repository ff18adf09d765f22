// The wait loop against real descriptors (pipes, sockets, a libmicrohttpd daemon) and the wall
// clock. Bounds on the wall clock are generous: they tell a wait that ended from one that hung.
#include "io/wait_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "io/http_daemon.h"

namespace {

using sim::WaitLoop;

// Feeds a poll-based wait loop from real pipes, timers, deadlines and an HTTP daemon, and checks
// what its callbacks recorded. Each test builds its own loop, registers callbacks that write to
// the test's locals, then drives the loop with poll_now, wait_until or run_until. The callbacks
// run inside those calls on the test's thread, so their records need no lock; a helper thread,
// where there is one, just writes to a pipe. Times are absolute nanoseconds on the scale of
// now_ns.
constexpr int64_t kMs = 1'000'000;

// Owns both descriptors and closes them, so it is held in place and not copied. If pipe2 fails
// both stay -1 and the first put() reports it.
struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        if (pipe2(fds, O_NONBLOCK) == 0) {
            r = fds[0];
            w = fds[1];
        }
    }
    ~Pipe() {
        close(r);
        close(w);
    }
    void put(const char* s) const { ASSERT_EQ(write(w, s, strlen(s)), ssize_t(strlen(s))); }
    // One read takes up to 256 bytes, so two puts in a row come back joined. The pipe is
    // non-blocking: an empty one gives an empty string instead of a hang.
    std::string take() const {
        char buf[256];
        const ssize_t n = read(r, buf, sizeof buf);
        return n > 0 ? std::string(buf, size_t(n)) : std::string();
    }
};

TEST(WaitLoop, DescriptorsAreCalledWhenReadyAndOnlyThen) {
    WaitLoop loop;
    Pipe a, b;
    std::vector<std::string> got;
    loop.add_fd(a.r, POLLIN, [&](short) { got.push_back("a:" + a.take()); });
    loop.add_fd(b.r, POLLIN, [&](short) { got.push_back("b:" + b.take()); });
    EXPECT_EQ(loop.poll_now(), 0);
    b.put("x");
    EXPECT_EQ(loop.poll_now(), 1);
    a.put("y");
    b.put("z");
    EXPECT_EQ(loop.poll_now(), 2);
    EXPECT_EQ(got, (std::vector<std::string>{"b:x", "a:y", "b:z"}));
    // A writer on another thread ends a long wait.
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        a.put("late");
    });
    const int64_t t0 = WaitLoop::now_ns();
    // The limit is 60 s and the check below allows 30, so a wait that slept through to its limit
    // cannot pass as one ended by the writer.
    EXPECT_EQ(loop.wait_until(t0 + 60'000 * kMs), 1);
    writer.join();
    EXPECT_LT(WaitLoop::now_ns() - t0, 30'000 * kMs);
    EXPECT_EQ(got.back(), "a:late");
}

TEST(WaitLoop, CallbacksMayChangeTheSetTheyAreCalledFrom) {
    WaitLoop loop;
    Pipe a, b, c;
    std::vector<std::string> got;
    // Declared ahead and captured by reference: a's callback needs idb, which is assigned only
    // after that callback is registered.
    WaitLoop::Id ida = 0, idb = 0;
    // a's callback removes itself and b (ready in the same wait: b is not called) and adds c.
    ida = loop.add_fd(a.r, POLLIN, [&](short) {
        got.push_back("a:" + a.take());
        loop.remove_fd(ida);
        loop.remove_fd(idb);
        loop.add_fd(c.r, POLLIN, [&](short) { got.push_back("c:" + c.take()); });
    });
    idb = loop.add_fd(b.r, POLLIN, [&](short) { got.push_back("b:" + b.take()); });
    a.put("1");
    b.put("2");
    c.put("3");
    // All three pipes hold data, yet the count is 1: b was removed before its turn, and c, added
    // during the dispatch, has to wait for the next poll.
    EXPECT_EQ(loop.poll_now(), 1);
    EXPECT_EQ(loop.fd_count(), 1u);
    a.put("4");
    EXPECT_EQ(loop.poll_now(), 1);  // only c now
    EXPECT_EQ(got, (std::vector<std::string>{"a:1", "c:3"}));
    // Interest in writing, then none: a writable pipe is reported only while asked for.
    int writable = 0;
    // An empty pipe is writable at once, so the first poll counts one; with the events set to 0
    // the second adds nothing.
    const WaitLoop::Id w =
        loop.add_fd(c.w, POLLOUT, [&](short rev) { writable += (rev & POLLOUT) != 0; });
    loop.poll_now();
    loop.set_events(w, 0);
    loop.poll_now();
    EXPECT_EQ(writable, 1);
}

TEST(WaitLoop, TimersAndDeadlinesEndTheWaitAndRunOnce) {
    WaitLoop loop;
    const int64_t t0 = WaitLoop::now_ns();
    std::vector<std::string> got;
    loop.add_timer(t0 + 30 * kMs, [&] { got.push_back("timer"); });
    // Due first of all at 10 ms, so if cancelling failed it would show up at the head of the list.
    const WaitLoop::Id cancelled =
        loop.add_timer(t0 + 10 * kMs, [&] { got.push_back("cancelled"); });
    loop.cancel_timer(cancelled);
    int64_t deadline = t0 + 15 * kMs;
    // The loop asks this function for the time, so the callback has to move it to kNone; a
    // deadline left in the past would stay due.
    loop.add_deadline([&] { return deadline; },
                      [&] {
                          got.push_back("deadline");
                          deadline = WaitLoop::kNone;
                      });
    EXPECT_EQ(loop.next_deadline(), t0 + 15 * kMs);
    const int64_t far = t0 + 60'000 * kMs;
    EXPECT_TRUE(loop.run_until([&] { return got.size() == 2; }, far));
    EXPECT_LT(WaitLoop::now_ns() - t0, 30'000 * kMs);
    EXPECT_GE(WaitLoop::now_ns() - t0, 30 * kMs);  // never before what it waits for
    EXPECT_EQ(got, (std::vector<std::string>{"deadline", "timer"}));
    EXPECT_EQ(loop.next_deadline(), WaitLoop::kNone);
    // A run that nothing ends stops at its own limit.
    EXPECT_FALSE(loop.run_until([] { return false; }, WaitLoop::now_ns() + 5 * kMs));
}

TEST(WaitLoop, ARunFromInsideACallbackIsRefused) {
    WaitLoop loop;
    Pipe a;
    bool nested = true;
    loop.add_fd(a.r, POLLIN, [&](short) {
        a.take();
        // The condition is already true, so false can only mean the run was refused, not that it
        // timed out.
        nested = loop.run_until([] { return true; }, WaitLoop::now_ns() + 1000 * kMs);
    });
    a.put("x");
    loop.poll_now();
    EXPECT_FALSE(nested);
}

// poll has no FD_SETSIZE: a descriptor numbered above 1024 is served like any other.
TEST(WaitLoop, DescriptorsAbove1024Work) {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_max < 2100) {
        GTEST_SKIP() << "the descriptor limit is " << lim.rlim_max;
    }
    if (lim.rlim_cur < 2100) {
        lim.rlim_cur = 2100;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    }
    Pipe p;
    // F_DUPFD gives the lowest free number from 2000 up. The copy shares the pipe's read end, so
    // what p.put writes arrives here too; Pipe does not own it, hence the separate close.
    const int high = fcntl(p.r, F_DUPFD, 2000);
    ASSERT_GE(high, 2000);
    WaitLoop loop;
    std::string got;
    loop.add_fd(high, POLLIN, [&](short) {
        char c;
        if (read(high, &c, 1) == 1) {
            got += c;
        }
    });
    p.put("h");
    loop.poll_now();
    close(high);
    EXPECT_EQ(got, "h");
}

// --- an HTTP daemon served by the loop alone ---------------------------------------------------

MHD_Result answer(void*, MHD_Connection* c, const char* url, const char*, const char*, const char*,
                  size_t*, void**) {
    const std::string body = std::string("path=") + url;
    // The body is a local string that is gone once this handler returns, while the reply may be
    // sent later, so the library has to take a copy.
    MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                      MHD_RESPMEM_MUST_COPY);
    const MHD_Result rc = MHD_queue_response(c, 200, r);
    MHD_destroy_response(r);
    return rc;
}

TEST(HttpDaemonInLoop, AnswersAClientOfTheSameThread) {
    // Port 0 lets the system pick a free port, which is read back below for the client.
    MHD_Daemon* d = MHD_start_daemon(sim::HttpDaemonInLoop::start_flags(), 0, nullptr, nullptr,
                                     &answer, nullptr, MHD_OPTION_END);
    ASSERT_NE(d, nullptr);
    const MHD_DaemonInfo* info = MHD_get_daemon_info(d, MHD_DAEMON_INFO_BIND_PORT);
    ASSERT_NE(info, nullptr);
    WaitLoop loop;
    sim::HttpDaemonInLoop in_loop;
    ASSERT_TRUE(in_loop.attach(loop, d));

    // A non-blocking client on the same thread: it gets its answer only if the loop serves the
    // daemon while it waits for the client's socket.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(info->port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket is non-blocking, so the connection is normally still in progress here; its
    // completion shows as POLLOUT.
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::string request = "GET /iot/x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
    std::string reply;
    bool closed = false;
    WaitLoop::Id id = 0;
    id = loop.add_fd(fd, POLLOUT | POLLIN, [&](short rev) {
        if ((rev & POLLOUT) != 0 && !request.empty()) {
            const ssize_t n = send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            if (n > 0) {
                request.erase(0, size_t(n));
            }
            if (request.empty()) {
                // A connected socket with nothing to send stays writable, and keeping POLLOUT
                // would end every further wait at once.
                loop.set_events(id, POLLIN);
            }
        }
        if ((rev & (POLLIN | POLLHUP)) != 0) {
            char buf[512];
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) {
                reply.append(buf, size_t(n));
            } else if (n == 0) {
                closed = true;
                loop.remove_fd(id);
            }
        }
    });
    EXPECT_TRUE(loop.run_until([&] { return closed; }, WaitLoop::now_ns() + 20'000 * kMs));
    close(fd);
    // The loop lets go of the daemon before the daemon is stopped and closes its descriptors.
    in_loop.detach();
    MHD_stop_daemon(d);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
    EXPECT_NE(reply.find("path=/iot/x"), std::string::npos) << reply;
}

TEST(HttpDaemonInLoop, ADaemonWithoutEpollIsRefused) {
    MHD_Daemon* d =
        MHD_start_daemon(MHD_NO_FLAG, 0, nullptr, nullptr, &answer, nullptr, MHD_OPTION_END);
    ASSERT_NE(d, nullptr);
    WaitLoop loop;
    sim::HttpDaemonInLoop in_loop;
    EXPECT_FALSE(in_loop.attach(loop, d));
    // A refused attach must leave nothing registered in the loop.
    EXPECT_EQ(loop.fd_count(), 0u);
    MHD_stop_daemon(d);
}

}  // namespace
