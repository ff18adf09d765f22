/*
 * Answers HTTP requests, hands commands to the control and streams its events, all from the wait
 * loop that drives libmicrohttpd. A request gathers its body over several calls of handle(); a
 * command then suspends its connection and waits in pending_ until serve_pending() runs it and
 * wakes the connection, whose next call sends the answer. An event stream sleeps while its buffer
 * is empty, and push() fills and wakes it. The daemon's callbacks end both kinds of object:
 * completed() frees requests and closed() frees streams, each taking its pointer off the list
 * first.
 */
#include "web_face.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#include "io/http_daemon.h"
#include "io/wait_loop.h"

namespace rig {

namespace {

constexpr size_t kBodyLimit = 64 * 1024;         // a command's arguments
constexpr size_t kImageLimit = 4 * 1024 * 1024;  // an image upload
constexpr size_t kStreamBehind = 1024 * 1024;    // what a slow event reader may lag

// The body is copied because it is often a temporary and the daemon sends it after this returns.
// Destroying the response drops only the reference held here; a queued response lives on until it
// is sent.
bool queue(MHD_Connection* c, unsigned status, const std::string& body, const char* type) {
    MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                      MHD_RESPMEM_MUST_COPY);
    MHD_add_response_header(r, "Content-Type", type);
    MHD_add_response_header(r, "Cache-Control", "no-store");
    const bool ok = MHD_queue_response(c, status, r) == MHD_YES;
    MHD_destroy_response(r);
    return ok;
}

// `a.json` goes in as it stands, so it has to be valid JSON already; an empty one becomes null,
// since a missing value would break the object.
std::string answer_json(const control::Answer& a) {
    return std::string("{\"ok\":") + (a.ok ? "true" : "false") +
           ",\"text\":" + control::json_string(a.text) +
           ",\"data\":" + (a.json.empty() ? "null" : a.json) + "}";
}

const char* content_type(const std::string& path) {
    auto ends = [&](const char* e) {
        const size_t n = std::strlen(e);
        return path.size() >= n && path.compare(path.size() - n, n, e) == 0;
    };
    if (ends(".html")) {
        return "text/html; charset=utf-8";
    }
    if (ends(".js")) {
        return "text/javascript; charset=utf-8";
    }
    if (ends(".css")) {
        return "text/css; charset=utf-8";
    }
    if (ends(".svg")) {
        return "image/svg+xml";
    }
    return "application/octet-stream";
}

}  // namespace

// Lives from the first handle() call of a request to completed(). The connection stays suspended
// between the setting of `queued` and that of `answered`, unless it is woken early.
struct WebFace::Request {
    MHD_Connection* connection = nullptr;
    std::string name;  // the command ("upload" for an image)
    std::string body;
    bool too_large = false;
    bool queued = false;    // waits for serve_pending()
    bool answered = false;  // serve_pending() has carried it out
    control::Answer answer;
};

// `buffer` holds only what is not yet sent. `suspended` mirrors the connection's state, so that
// each suspension is matched by one resume.
struct WebFace::Stream {
    WebFace* face = nullptr;
    MHD_Connection* connection = nullptr;
    std::string buffer;
    bool suspended = false;
    bool cut = false;
};

struct WebFace::Attachment {
    sim::HttpDaemonInLoop loop;
};

namespace {

// `r` refers to the daemon's own slot for the request, so what handle() stores there on the first
// call comes back on later ones. MHD_NO makes the daemon close the connection.
MHD_Result on_access(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                     const char* upload_data, size_t* upload_data_size, void** con_cls) {
    auto* face = static_cast<WebFace*>(cls);
    auto*& r = reinterpret_cast<WebFace::Request*&>(*con_cls);
    return face->handle(c, url, method, upload_data, upload_data_size, r) ? MHD_YES : MHD_NO;
}

void on_completed(void* cls, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode) {
    auto* face = static_cast<WebFace*>(cls);
    face->completed(static_cast<WebFace::Request*>(*con_cls));
    *con_cls = nullptr;
}

// The position argument is ignored because sent bytes are erased: with 20000 bytes waiting and a
// `max` of 16000, one call gives 16000 and the next 4000. Returning 0 without suspending would
// make the daemon ask again at once.
ssize_t on_stream_read(void* cls, uint64_t, char* buf, size_t max) {
    auto* s = static_cast<WebFace::Stream*>(cls);
    if (s->cut) {
        return MHD_CONTENT_READER_END_WITH_ERROR;
    }
    if (s->buffer.empty()) {
        // Nothing to say: the connection sleeps until the next event wakes it.
        s->suspended = true;
        MHD_suspend_connection(s->connection);
        return 0;
    }
    const size_t n = std::min(max, s->buffer.size());
    std::memcpy(buf, s->buffer.data(), n);
    s->buffer.erase(0, n);
    return static_cast<ssize_t>(n);
}

void on_stream_free(void* cls) {
    auto* s = static_cast<WebFace::Stream*>(cls);
    s->face->closed(s);
}

}  // namespace

WebFace::WebFace(control::Control& control, Options options)
    : control_(control), options_(std::move(options)) {
    control_.subscribe([this](const control::Event& e) { push(e); });
}

WebFace::~WebFace() {
    if (daemon_ != nullptr) {
        // The daemon must not stop with a connection suspended: every one is woken, the
        // waiting commands answered, the event streams ended.
        for (Request* r : pending_) {
            r->answer = {false, "the runner is stopping", ""};
            r->answered = true;
            MHD_resume_connection(r->connection);
        }
        pending_.clear();
        for (Stream* s : streams_) {
            s->cut = true;
            if (s->suspended) {
                s->suspended = false;
                MHD_resume_connection(s->connection);
            }
        }
        // One pass lets the woken connections move on while the daemon is still attached. Stopping
        // it afterwards can still call completed() and closed(), which use the two lists, so both
        // steps belong here, before the members are destroyed.
        MHD_run(daemon_);
    }
    attachment_.reset();
    if (daemon_ != nullptr) {
        MHD_stop_daemon(daemon_);
    }
}

std::string WebFace::make_token() {
    std::random_device rd;
    std::string t;
    char b[3];
    for (int i = 0; i < 16; ++i) {
        std::snprintf(b, sizeof b, "%02x", static_cast<unsigned>(rd() & 0xFF));
        t += b;
    }
    return t;
}

bool WebFace::start() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(options_.port);
    if (inet_pton(AF_INET, options_.bind.c_str(), &addr.sin_addr) != 1) {
        error_ = "not an IPv4 address: " + options_.bind;
        return false;
    }
    // A timeout of 0 turns off the closing of idle connections, which a quiet event stream needs.
    daemon_ = MHD_start_daemon(
        sim::HttpDaemonInLoop::start_flags() | MHD_ALLOW_SUSPEND_RESUME, options_.port, nullptr,
        nullptr, &on_access, this, MHD_OPTION_SOCK_ADDR, &addr, MHD_OPTION_NOTIFY_COMPLETED,
        &on_completed, this, MHD_OPTION_CONNECTION_TIMEOUT, 0u, MHD_OPTION_END);
    if (daemon_ == nullptr) {
        error_ = "cannot listen on " + options_.bind + ":" + std::to_string(options_.port);
        return false;
    }
    // With port 0 the kernel picks one, so the daemon is asked for the real number that url()
    // prints.
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    port_ = info != nullptr ? info->port : options_.port;
    attachment_ = std::make_unique<Attachment>();
    if (!attachment_->loop.attach(sim::WaitLoop::current(), daemon_)) {
        error_ = "the HTTP daemon has no descriptor for the wait loop";
        return false;
    }
    return true;
}

std::string WebFace::url() const {
    return "http://" + options_.bind + ":" + std::to_string(port_) + "/" +
           (options_.token.empty() ? "" : "?token=" + options_.token);
}

bool WebFace::authorised(MHD_Connection* c) const {
    if (options_.token.empty()) {
        return true;
    }
    const char* q = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "token");
    const char* h = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "X-Token");
    return (q != nullptr && options_.token == q) || (h != nullptr && options_.token == h);
}

bool WebFace::handle(MHD_Connection* c, const std::string& url, const std::string& method,
                     const char* upload_data, size_t* upload_data_size, Request*& r) {
    const bool api = url.rfind("/api/", 0) == 0;
    // The daemon calls this several times for one request: first with the headers, then for each
    // piece of the body, then with no data left, and again after a resume.
    if (r == nullptr) {
        r = new Request;
        r->connection = c;
        r->name = api ? url.substr(5) : url;
        return true;  // the body, if any, comes in the next calls
    }
    if (*upload_data_size > 0) {
        const size_t limit = r->name == "upload" ? kImageLimit : kBodyLimit;
        // A piece that would pass the limit is not kept, so `body` stays within it, and the
        // refusal waits until the upload has been read to its end. Setting the size to 0 tells the
        // daemon that the piece was consumed.
        if (r->body.size() + *upload_data_size > limit) {
            r->too_large = true;
        } else {
            r->body.append(upload_data, *upload_data_size);
        }
        *upload_data_size = 0;
        return true;
    }
    if (!api) {
        if (method != "GET" && method != "HEAD") {
            return queue(c, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET here\n", "text/plain");
        }
        return serve_file(c, url);
    }
    if (!authorised(c)) {
        return queue(c, MHD_HTTP_FORBIDDEN,
                     "{\"ok\":false,\"text\":\"this API needs the token the runner printed\"}",
                     "application/json");
    }
    if (r->too_large) {
        return queue(c, 413, "{\"ok\":false,\"text\":\"the body is too large\"}",
                     "application/json");
    }
    if (r->name == "events") {
        return open_stream(c);
    }
    if (r->name == "gateways") {
        // One gateway per runner for now; a fleet lists each with the path of its page.
        return queue(c, MHD_HTTP_OK,
                     "[{\"deviceId\":" + control::json_string(control_.device_id()) +
                         ",\"phase\":" + control::json_string(control_.phase()) +
                         ",\"path\":\"/\"}]",
                     "application/json");
    }
    if (method != "GET" && method != "POST") {
        return queue(c, MHD_HTTP_METHOD_NOT_ALLOWED, "{\"ok\":false,\"text\":\"GET or POST\"}",
                     "application/json");
    }
    // Returning true without a response is allowed because the connection is suspended; the call
    // after the resume finds `queued` set and goes on to the answer.
    if (!r->queued) {
        r->queued = true;
        pending_.push_back(r);
        MHD_suspend_connection(c);
        return true;
    }
    if (!r->answered) {
        return true;  // woken early: the command has not been carried out yet
    }
    return queue(c, r->answer.ok ? MHD_HTTP_OK : MHD_HTTP_BAD_REQUEST, answer_json(r->answer),
                 "application/json");
}

void WebFace::serve_pending() {
    std::vector<Request*> now;
    // Swapping gives this call a fixed list. An event raised by a command can reach push(), which
    // runs the daemon and may queue new requests; those wait for the next call.
    now.swap(pending_);
    for (Request* r : now) {
        if (r->name == "upload") {
            r->answer = control_.upload(std::vector<uint8_t>(r->body.begin(), r->body.end()));
        } else {
            r->answer = control_.run_json(r->name, r->body);
        }
        r->answered = true;
        MHD_resume_connection(r->connection);
    }
    // Resumed connections move on only when the daemon runs, so it gets its turn now and not at
    // the loop's next wake.
    if (!now.empty() && attachment_) {
        attachment_->loop.run();
    }
}

void WebFace::completed(Request* r) {
    if (r == nullptr) {
        return;
    }
    // A request that ends while still queued has to leave pending_, or serve_pending() would use
    // freed memory.
    pending_.erase(std::remove(pending_.begin(), pending_.end(), r), pending_.end());
    delete r;
}

bool WebFace::serve_file(MHD_Connection* c, const std::string& url) {
    std::string path;
    if (url == "/" || url == "/index.html") {
        path = options_.page_dir + "/index.html";
    } else if (url == "/app.js" || url == "/style.css") {
        path = options_.page_dir + url;
    } else if (url.rfind("/vendor/", 0) == 0 && url.find("..") == std::string::npos) {
        // Taking the text from position 7 keeps the slash: "/vendor/plot.js" adds "/plot.js" to
        // the folder.
        path = options_.vendor_dir + url.substr(7);
    } else {
        return queue(c, MHD_HTTP_NOT_FOUND, "not found\n", "text/plain");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return queue(c, MHD_HTTP_NOT_FOUND, "not found: " + url + "\n", "text/plain");
    }
    const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return queue(c, MHD_HTTP_OK, body, content_type(path));
}

bool WebFace::open_stream(MHD_Connection* c) {
    auto* s = new Stream;
    s->face = this;
    s->connection = c;
    // The kept events fill the buffer before the stream is listed, so those push() adds later
    // follow them in order. The blank line ends each event, and its JSON must therefore stay on
    // one line.
    for (const auto& e : control_.history()) {
        s->buffer += "data: " + e.json + "\n\n";
    }
    MHD_Response* r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16 * 1024,
                                                        &on_stream_read, s, &on_stream_free);
    MHD_add_response_header(r, "Content-Type", "text/event-stream");
    MHD_add_response_header(r, "Cache-Control", "no-store");
    // Listed before it is queued: if queueing fails, destroying the response frees the stream
    // through on_stream_free(), and closed() takes it off the list. `s` must not be used after
    // that.
    streams_.push_back(s);
    const bool ok = MHD_queue_response(c, MHD_HTTP_OK, r) == MHD_YES;
    MHD_destroy_response(r);
    return ok;
}

void WebFace::push(const control::Event& e) {
    bool woke = false;
    for (Stream* s : streams_) {
        if (s->cut) {
            continue;
        }
        // The size is tested before appending, so an event may carry a buffer past the limit; it
        // is the following event that cuts the stream.
        if (s->buffer.size() > kStreamBehind) {
            // A reader this far behind would hold the board's memory: it is cut off, and says
            // so by the gap when it comes back.
            s->cut = true;
            s->buffer.clear();
            ++dropped_streams_;
            if (on_notice) {
                on_notice("an event reader fell " + std::to_string(kStreamBehind) +
                          " bytes behind and was cut off (" + std::to_string(dropped_streams_) +
                          " so far)");
            }
        } else {
            s->buffer += "data: " + e.json + "\n\n";
        }
        if (s->suspended) {
            s->suspended = false;
            MHD_resume_connection(s->connection);
            woke = true;
        }
    }
    // The daemon runs only after the loop: it may end a stream, and closed() would then change
    // streams_ while it is being walked.
    if (woke && attachment_) {
        attachment_->loop.run();
    }
}

void WebFace::closed(Stream* s) {
    streams_.erase(std::remove(streams_.begin(), streams_.end(), s), streams_.end());
    delete s;
}

}  // namespace rig
