// The HTTP face of a running gateway's control: a JSON API over its command table, its events as
// server-sent events, and the page at `/`, on libmicrohttpd served by the thread's wait loop.
//
//   GET  /                      the page (and its scripts, style and the vendored plot library)
//   GET  /api/gateways          the gateways this runner shows, each with the path of its page
//   GET  /api/events            server-sent events: every event the control has kept, then each
//                               new one, as `data: {json}` (a slow reader that falls a megabyte
//                               behind is cut off, counted and told on standard output)
//   POST /api/upload            the body is an image to send over the maintenance port
//   POST /api/NAME              a command of the table, its arguments a JSON object of named
//   GET  /api/NAME              values; the answer {"ok":..,"text":..,"data":..}
//
// A command is carried out between two runs of the board, never inside one (the firmware may be
// standing in a register access there): the request waits, suspended, until serve_pending().
// Bound to another address than loopback, every /api request needs the token (`?token=` or an
// X-Token header): the API writes to field devices.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "control.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace rig {

class WebFace {
  public:
    struct Options {
        std::string bind = "127.0.0.1";
        uint16_t port = 0;  // 0: any free one
        std::string token;  // empty: none asked for
        std::string page_dir;
        std::string vendor_dir;
    };
    WebFace(control::Control& control, Options options);
    ~WebFace();
    WebFace(const WebFace&) = delete;
    WebFace& operator=(const WebFace&) = delete;

    // Starts listening and joins the calling thread's wait loop; false with error() when not.
    bool start();
    std::string error() const { return error_; }
    uint16_t port() const { return port_; }
    // The page's address, with the token when one is needed.
    std::string url() const;
    // Carries out the commands that came since the last call.
    void serve_pending();
    // Told about what a face must not hide (a reader cut off).
    std::function<void(const std::string&)> on_notice;
    // A random token of 32 hexadecimal digits.
    static std::string make_token();

    // For the daemon's callbacks: one request's steps, its end, a stream's end.
    struct Request;
    struct Stream;
    bool handle(MHD_Connection* c, const std::string& url, const std::string& method,
                const char* upload_data, size_t* upload_data_size, Request*& r);
    void completed(Request* r);
    void closed(Stream* s);

  private:
    bool serve_file(MHD_Connection* c, const std::string& url);
    bool open_stream(MHD_Connection* c);
    void push(const control::Event& e);
    bool authorised(MHD_Connection* c) const;

    control::Control& control_;
    Options options_;
    MHD_Daemon* daemon_ = nullptr;
    struct Attachment;
    std::unique_ptr<Attachment> attachment_;
    uint16_t port_ = 0;
    std::string error_;
    std::vector<Request*> pending_;
    std::vector<Stream*> streams_;
    unsigned dropped_streams_ = 0;
};

}  // namespace rig
