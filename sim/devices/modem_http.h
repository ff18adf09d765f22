// The modem model's HTTP client: libcurl's multi interface on the wait loop of the thread that
// made it (io/wait_loop.h). curl's sockets join the loop's poll set and its time-outs are the
// loop's deadlines, so a request never blocks the thread: it goes on whenever the loop waits (a
// paced board's sleep, a hold), and on_done is called from the loop when it has ended.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "io/wait_loop.h"

namespace sim {

class ModemHttp {
  public:
    explicit ModemHttp(WaitLoop& loop = WaitLoop::current());
    ~ModemHttp();
    ModemHttp(const ModemHttp&) = delete;
    ModemHttp& operator=(const ModemHttp&) = delete;

    // Starts a GET of `url`; `connect_to` (curl's CONNECT_TO entry, "host::addr:port", or empty)
    // sends the connection elsewhere. Ends by itself after `wall_timeout_ms`. False when curl
    // refused to start it; a request under way is abandoned first.
    bool start(const std::string& url, const std::string& connect_to, int wall_timeout_ms);
    bool busy() const { return easy_ != nullptr; }
    // Abandons the request under way (its on_done is not called).
    void cancel();

    // The last request's outcome, once it has ended: the AT error code (0: an answer came, with
    // `status` and `body`; 702 time-out, 711 bad URL, 714 no such host, 716 any other failure).
    int error() const { return error_; }
    long status() const { return status_; }
    const std::string& body() const { return body_; }
    // Called from a loop callback when the request has ended.
    std::function<void()> on_done;

  private:
    static int on_socket(CURL* easy, curl_socket_t s, int what, void* self, void* socketp);
    static int on_timer(CURLM* multi, long timeout_ms, void* self);
    static size_t on_data(char* data, size_t size, size_t n, void* self);
    void action(int s, int flags);
    void check_done();

    WaitLoop& loop_;
    CURLM* multi_ = nullptr;
    CURL* easy_ = nullptr;
    curl_slist* connect_to_ = nullptr;
    std::map<int, WaitLoop::Id> sockets_;
    WaitLoop::Id timer_ = 0;
    int error_ = 0;
    long status_ = 0;
    std::string body_;
};

}  // namespace sim
