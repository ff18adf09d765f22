// The PC side of the gateway's maintenance port, as a library: an XMODEM sender (checksum and
// CRC variants, 128-byte blocks) over a ByteStream, the upload of a firmware image (the request
// frame, the gateway's invitation, the transfer, its restart), the check of an image before any
// of that, and the maintenance log split into lines. The command-line tool (gateway-maint) and
// the browser view are front ends over it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "byte_stream.h"

namespace gwmaint {

constexpr uint8_t kSoh = 0x01, kEot = 0x04, kAck = 0x06, kNak = 0x15, kCan = 0x18;
constexpr uint8_t kCrcRequest = 0x43;   // 'C'
constexpr uint8_t kStartMarker = 0x21;  // '!': the gateway's start-up is complete
constexpr size_t kBlockBytes = 128;

// The request frame that switches the maintenance port into firmware-transfer mode.
std::vector<uint8_t> transfer_request();

// CRC-16/XMODEM and the one-byte checksum of the checksum variant.
uint16_t crc16(const uint8_t* data, size_t n);
uint8_t checksum(const uint8_t* data, size_t n);

// --- what fits -------------------------------------------------------------------------------
// The flash behind the bootloader: 1024 KiB less its 20 KiB.
constexpr size_t kFlashBehindBootloader = 1024 * 1024 - 0x5000;
// The gateway gives one transfer 1000 s from its first invitation.
constexpr int kTransferLimitS = 1000;
// Time one block takes at the gateway, measured by build/host/tests/ota/bench_ota (the modem
// model answering each file command after 60 ms), and what the start of a transfer may take.
constexpr double kMeasuredBlockMs = 152.0;
constexpr double kStartMarginS = 5.0;
// The largest image one transfer can carry within its time limit at that rate, and the largest
// the tool accepts (the smaller of that and the flash).
size_t time_limited_bytes();
size_t max_image_bytes();

// Reads the image at `path`. Empty when it is fit to send (`image` holds it); otherwise one line
// saying why not: missing or unreadable, empty, larger than the flash or than one transfer can
// carry.
std::string load_image(const std::string& path, std::vector<uint8_t>& image);

// --- lines from the gateway ------------------------------------------------------------------
// Splits what the gateway sends into log lines, as a technician's terminal shows them. The
// XMODEM bytes between lines (the invitation 'C', ACK, NAK, CAN, and EOT, which a terminal does
// not show) and the start-up marker '!' are told apart from the text: a byte is part of a line
// once a byte of text has come since the last line end. Every line end ends a line, an empty one
// too.
class LineSplitter {
  public:
    enum class Kind { kNone, kLine, kHandshake, kStartMarker };
    // Feeds one byte; a complete line (without CR LF) goes to `line`.
    Kind feed(uint8_t b, std::string& line);
    bool inside_line() const { return !partial_.empty(); }
    // Ends an unfinished line (the sender restarted): true, and the line in `line`, when there
    // was one.
    bool flush(std::string& line);

  private:
    std::string partial_;
};

// --- XMODEM sender ---------------------------------------------------------------------------
struct XmodemTiming {
    int start_timeout_ms = 60000;   // for the receiver's first NAK or 'C'
    int answer_timeout_ms = 10000;  // for the answer to a block or an EOT
    unsigned max_retries = 10;      // sends of one block or EOT after the first
};

enum class XmodemResult {
    kDone,               // every block and the EOT acknowledged
    kCancelled,          // the user cancelled (the receiver was told with CANs)
    kReceiverCancelled,  // two CANs from the receiver
    kNoStart,            // no invitation in time
    kRetriesExhausted,   // one block or the EOT never acknowledged (the receiver was told)
    kStreamGone,         // the port went away
};
const char* to_string(XmodemResult r);

struct Progress {
    size_t blocks_done;
    size_t blocks_total;
    size_t bytes_done;
    size_t bytes_total;
    double seconds;  // since the first block went out
    unsigned resends;
};

class XmodemSender {
  public:
    explicit XmodemSender(ByteStream& stream, XmodemTiming timing = {})
        : stream_(stream), timing_(timing) {}
    // Polled between reads: once true, the transfer is cancelled.
    void set_cancel_flag(const std::atomic<bool>* flag) { cancel_ = flag; }
    void on_progress(std::function<void(const Progress&)> fn) { progress_ = std::move(fn); }
    // Log lines the receiver sent meanwhile.
    void on_line(std::function<void(const std::string&)> fn) { line_cb_ = std::move(fn); }

    // Waits for the receiver's invitation ('C': CRC blocks; NAK: checksum blocks), ignoring a
    // 'C' or NAK inside a text line, then sends `image` padded with 0x1A to whole blocks.
    XmodemResult send(const std::vector<uint8_t>& image);
    // The same when the invitation has been seen already (`crc`: it was a 'C').
    XmodemResult send_started(const std::vector<uint8_t>& image, bool crc);
    // Waits up to `timeout_ms` for an invitation; 'C' or NAK, or 0 when none came (and -1 when
    // the user cancelled, -2 when the port went away).
    int wait_invitation(int timeout_ms);
    // Tells the receiver to stop: CANs, then as many backspaces (as lrzsz does, so that a
    // terminal on the line shows nothing of them).
    void send_cancel();

    bool crc_mode() const { return crc_; }
    unsigned resends() const { return resends_; }

  private:
    enum Answer { kAnswerAck, kAnswerNak, kAnswerCancel, kAnswerTimeout, kAnswerUser, kAnswerGone };
    Answer wait_answer(int timeout_ms);
    bool cancelled() const { return cancel_ != nullptr && cancel_->load(); }

    ByteStream& stream_;
    XmodemTiming timing_;
    const std::atomic<bool>* cancel_ = nullptr;
    std::function<void(const Progress&)> progress_;
    std::function<void(const std::string&)> line_cb_;
    LineSplitter lines_;
    std::string line_;
    bool crc_ = true;
    bool first_block_ = false;
    unsigned resends_ = 0;
};

// --- upload ----------------------------------------------------------------------------------
struct UploadOptions {
    // The gateway takes the request only between acquisition cycles: after the cycle and the
    // publication under way, and then within a second. Bound the wait for its invitation by
    // that (its configured interval and a cycle's reads) with room.
    int invitation_timeout_s = 180;
    // From the last ACK to the start-up marker: the restart, modem power-up, configuration
    // download and MQTT connection.
    int restart_timeout_s = 180;
    XmodemTiming timing;
};

enum class UploadResult {
    kRestarted,          // the end confirmed and the gateway came up again
    kCancelled,          // by the user
    kReceiverCancelled,  // by the gateway
    kNoInvitation,       // the gateway did not invite within the bound
    kNoAnswer,           // the gateway stopped answering during the transfer
    kNoRestart,          // the end was confirmed but no start-up marker came
    kPortGone,
};

class Uploader {
  public:
    explicit Uploader(ByteStream& stream, UploadOptions options = {})
        : stream_(stream), options_(options) {}
    void set_cancel_flag(const std::atomic<bool>* flag) { cancel_ = flag; }
    void on_progress(std::function<void(const Progress&)> fn) { progress_ = std::move(fn); }
    // What the tool says while it waits ("waiting for the gateway's invitation ...").
    void on_status(std::function<void(const std::string&)> fn) { status_ = std::move(fn); }
    // Log lines the gateway sent meanwhile.
    void on_line(std::function<void(const std::string&)> fn) { line_ = std::move(fn); }

    UploadResult upload(const std::vector<uint8_t>& image);
    // One line for the result, as the tool ends with it.
    static std::string describe(UploadResult r);

  private:
    void status(const std::string& s) {
        if (status_) {
            status_(s);
        }
    }
    bool cancelled() const { return cancel_ != nullptr && cancel_->load(); }

    ByteStream& stream_;
    UploadOptions options_;
    const std::atomic<bool>* cancel_ = nullptr;
    std::function<void(const Progress&)> progress_;
    std::function<void(const std::string&)> status_;
    std::function<void(const std::string&)> line_;
};

}  // namespace gwmaint
