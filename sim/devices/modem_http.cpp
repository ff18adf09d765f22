/*
 * Runs one HTTP request at a time without blocking, by tying libcurl's multi interface to a
 * WaitLoop. start() queues the transfer, and curl then asks through on_socket and on_timer for
 * what it wants watched. When a descriptor is ready or the timer expires, the loop calls action(),
 * which lets curl work and then has check_done() look for the end. The outcome stays in error_,
 * status_ and body_ until the next start().
 */
#include "devices/modem_http.h"
#include "devices/close_on_exec.h"

#include <sys/socket.h>

namespace sim {

namespace {

void curl_init_once() {
    // A function-local static runs its initialiser once, even when several threads construct
    // clients together.
    static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)done;
}

}  // namespace

ModemHttp::ModemHttp(WaitLoop& loop) : loop_(loop) {
    curl_init_once();
    {
        NewDescriptorsCloseOnExec wakeup_pair;
        multi_ = curl_multi_init();
    }
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &ModemHttp::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &ModemHttp::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
}

ModemHttp::~ModemHttp() {
    cancel();
    // Cleanup can still call on_socket as it closes kept connections, so sockets_ and loop_ must
    // be usable here; the sweep below takes whatever is left.
    curl_multi_cleanup(multi_);
    for (const auto& [s, id] : sockets_) {
        loop_.remove_fd(id);
    }
    loop_.cancel_timer(timer_);
}

int ModemHttp::on_socket(CURL*, curl_socket_t s, int what, void* self, void*) {
    auto* h = static_cast<ModemHttp*>(self);
    auto it = h->sockets_.find(s);
    if (what == CURL_POLL_REMOVE) {
        if (it != h->sockets_.end()) {
            h->loop_.remove_fd(it->second);
            h->sockets_.erase(it);
        }
        return 0;
    }
    const short events = static_cast<short>(((what & CURL_POLL_IN) != 0 ? POLLIN : 0) |
                                            ((what & CURL_POLL_OUT) != 0 ? POLLOUT : 0));
    if (it == h->sockets_.end()) {
        h->sockets_[s] = h->loop_.add_fd(s, events, [h, s](short rev) {
            int flags = 0;
            // A hang-up counts as readable, so that curl reads the remaining data and finds the
            // end of the stream itself.
            flags |= (rev & (POLLIN | POLLHUP)) != 0 ? CURL_CSELECT_IN : 0;
            flags |= (rev & POLLOUT) != 0 ? CURL_CSELECT_OUT : 0;
            flags |= (rev & (POLLERR | POLLNVAL)) != 0 ? CURL_CSELECT_ERR : 0;
            h->action(s, flags);
        });
    } else {
        h->loop_.set_events(it->second, events);
    }
    return 0;
}

int ModemHttp::on_timer(CURLM*, long timeout_ms, void* self) {
    auto* h = static_cast<ModemHttp*>(self);
    h->loop_.cancel_timer(h->timer_);
    h->timer_ = 0;
    // A negative time-out from curl means no timer is wanted; 250 ms becomes a deadline
    // 250,000,000 ns from now.
    if (timeout_ms >= 0) {
        // curl must not be called back from inside this callback: the loop's timer does it.
        h->timer_ = h->loop_.add_timer(WaitLoop::now_ns() + int64_t{timeout_ms} * 1'000'000, [h] {
            // Cleared before action(), during which curl may call on_timer and store a new id that
            // a later reset would lose.
            h->timer_ = 0;
            h->action(CURL_SOCKET_TIMEOUT, 0);
        });
    }
    return 0;
}

size_t ModemHttp::on_data(char* data, size_t size, size_t n, void* self) {
    static_cast<ModemHttp*>(self)->body_.append(data, size * n);
    // Any other count would make curl abort the transfer with a write error.
    return size * n;
}

namespace {

// The download's connection, close-on-exec like every descriptor of the board's.
curl_socket_t open_close_on_exec(void*, curlsocktype, curl_sockaddr* a) {
    return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

}  // namespace

bool ModemHttp::start(const std::string& url, const std::string& connect_to, int wall_timeout_ms) {
    cancel();
    error_ = 0;
    status_ = 0;
    body_.clear();
    easy_ = curl_easy_init();
    if (easy_ == nullptr) {
        return false;
    }
    if (!connect_to.empty()) {
        // curl keeps the pointer to this list without copying it, so the list has to live as long
        // as the easy handle; cancel() frees it after the handle.
        connect_to_ = curl_slist_append(nullptr, connect_to.c_str());
        curl_easy_setopt(easy_, CURLOPT_CONNECT_TO, connect_to_);
    }
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &ModemHttp::on_data);
    curl_easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, &open_close_on_exec);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(wall_timeout_ms));
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_PROXY, "");
    // Adding the handle makes curl request a timer through on_timer, and its expiry in the loop
    // starts the transfer.
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
        cancel();
        return false;
    }
    return true;
}

void ModemHttp::cancel() {
    if (easy_ != nullptr) {
        curl_multi_remove_handle(multi_, easy_);
        curl_easy_cleanup(easy_);
        easy_ = nullptr;
    }
    curl_slist_free_all(connect_to_);
    connect_to_ = nullptr;
}

void ModemHttp::action(int s, int flags) {
    int running = 0;
    curl_multi_socket_action(multi_, s, flags, &running);
    check_done();
}

void ModemHttp::check_done() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
        if (m->msg != CURLMSG_DONE || m->easy_handle != easy_) {
            continue;
        }
        // Copied out because cancel() removes the handle, after which m is no longer valid.
        const CURLcode rc = m->data.result;
        if (rc == CURLE_OK) {
            // An HTTP error status is still an answer: a 404 leaves error_ at 0 and sets status_
            // to 404.
            curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status_);
        } else if (rc == CURLE_OPERATION_TIMEDOUT) {
            error_ = 702;
        } else if (rc == CURLE_COULDNT_RESOLVE_HOST) {
            error_ = 714;
        } else if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
            error_ = 711;
        } else {
            error_ = 716;
        }
        // The handle goes before on_done runs, so busy() is already false there and the callback
        // may call start() again. Returning straight afterwards keeps this loop off that new
        // request.
        cancel();
        if (on_done) {
            on_done();
        }
        return;
    }
}

}  // namespace sim
