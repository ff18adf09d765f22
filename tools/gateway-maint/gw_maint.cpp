// The PC side of the maintenance port (see gw_maint.h).
#include "gw_maint.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <cstdint>

namespace gwmaint {

namespace {

using Clock = std::chrono::steady_clock;

// Rounds down and never goes negative: 0.7 ms left gives 0, which the callers take as the deadline
// reached.
int ms_left(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Reads in slices short enough to notice a cancel soon.
constexpr int kSliceMs = 100;

}  // namespace

std::vector<uint8_t> transfer_request() {
    return {0xEE, 0x05, 0x00, 0x00, 0xBB};
}

// The CRC of XMODEM: polynomial 0x1021, starting from 0, highest bit first, with no final
// inversion. The single byte 0x01 becomes 0x0100, reaches 0x8000 after seven shifts, and the
// eighth pushes the bit out and leaves 0x1021.
uint16_t crc16(const uint8_t* data, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= static_cast<uint16_t>(data[i] << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000u) ? static_cast<uint16_t>((crc << 1) ^ 0x1021u)
                                  : static_cast<uint16_t>(crc << 1);
        }
    }
    return crc;
}

// The sum modulo 256, for receivers that invite with NAK: 0xFF and 0x02 add up to 0x101 and give
// 0x01.
uint8_t checksum(const uint8_t* data, size_t n) {
    uint8_t sum = 0;
    for (size_t i = 0; i < n; ++i) {
        sum = static_cast<uint8_t>(sum + data[i]);
    }
    return sum;
}

size_t time_limited_bytes() {
    const double blocks = (kTransferLimitS - kStartMarginS) * 1000.0 / kMeasuredBlockMs;
    // The fraction is dropped before multiplying, because a block is sent whole or not at all:
    // 12.9 blocks count as 12, or 1536 bytes at 128 bytes a block.
    return static_cast<size_t>(blocks) * kBlockBytes;
}

// Both limits hold at once, so the smaller one decides.
size_t max_image_bytes() {
    return std::min(kFlashBehindBootloader, time_limited_bytes());
}

// Returns an empty string when `image` holds the file, otherwise the reason. A refusal before the
// read leaves `image` as it was; one after it leaves it empty.
std::string load_image(const std::string& path, std::vector<uint8_t>& image) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return path + ": no such file";
    }
    if (!S_ISREG(st.st_mode)) {
        return path + ": not a file";
    }
    // Judged by its size before any byte is read: a file of gigabytes is refused at once, not
    // read into memory. What is read is bounded too, should the file grow meanwhile.
    const auto refusal = [&](uintmax_t size) -> std::string {
        if (size == 0) {
            return path + ": empty file, nothing to send";
        }
        // The sender fills up the last block, so the padded size is what counts: 129 bytes become
        // (129 + 127) / 128 = 2 blocks, or 256 bytes.
        const uintmax_t padded = (size + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
        if (padded > kFlashBehindBootloader) {
            return path + ": " + std::to_string(size) + " bytes do not fit the " +
                   std::to_string(kFlashBehindBootloader) + " bytes of flash behind the bootloader";
        }
        // Tested after the flash size, so a file over both limits is reported as too big for the
        // flash.
        if (padded > time_limited_bytes()) {
            return path + ": " + std::to_string(size) + " bytes take longer than the " +
                   std::to_string(kTransferLimitS) + " s the gateway gives one transfer (at most " +
                   std::to_string(time_limited_bytes()) + " bytes at " +
                   std::to_string(static_cast<int>(kMeasuredBlockMs)) + " ms per 128-byte block)";
        }
        return {};
    };
    std::string why = refusal(static_cast<uintmax_t>(st.st_size));
    if (!why.empty()) {
        return why;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return path + ": cannot be read";
    }
    // One byte more than the flash holds: a file that has grown past it fills the extra byte and
    // is refused below, where a buffer of the exact size would cut it silently.
    image.resize(kFlashBehindBootloader + 1);
    in.read(reinterpret_cast<char*>(image.data()), static_cast<std::streamsize>(image.size()));
    // A file shorter than the buffer sets the end and fail flags, which is the normal case here.
    // Only bad() means a real read error.
    if (in.bad()) {
        image.clear();
        return path + ": cannot be read";
    }
    image.resize(static_cast<size_t>(in.gcount()));
    // Judged again by the bytes actually read, since the file may have grown or been emptied after
    // stat().
    why = refusal(image.size());
    if (!why.empty()) {
        image.clear();
    }
    return why;
}

// Sorts a mixed stream of log text and protocol bytes. Handshake bytes and the start marker count
// only while no line is begun; in the middle of a line the same values are text. `line` is written
// only when kLine is returned.
LineSplitter::Kind LineSplitter::feed(uint8_t b, std::string& line) {
    if (partial_.empty()) {
        if (b == kCrcRequest || b == kAck || b == kNak || b == kCan || b == kEot) {
            return Kind::kHandshake;
        }
        if (b == kStartMarker) {
            return Kind::kStartMarker;
        }
        // An empty line is a line, as a terminal shows it; a CR alone starts none.
        if (b == '\r') {
            return Kind::kNone;
        }
    }
    if (b == '\n') {
        line = partial_;
        // Takes off one CR, so "abc" ended by CR LF or by LF alone gives "abc" both times.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        partial_.clear();
        return Kind::kLine;
    }
    partial_.push_back(static_cast<char>(b));
    return Kind::kNone;
}

// Hands out a line that has not been ended yet. False, with `line` untouched, when there is none.
bool LineSplitter::flush(std::string& line) {
    if (partial_.empty()) {
        return false;
    }
    line = partial_;
    partial_.clear();
    return true;
}

const char* to_string(XmodemResult r) {
    switch (r) {
        case XmodemResult::kDone:
            return "done";
        case XmodemResult::kCancelled:
            return "cancelled";
        case XmodemResult::kReceiverCancelled:
            return "cancelled by the receiver";
        case XmodemResult::kNoStart:
            return "no invitation from the receiver";
        case XmodemResult::kRetriesExhausted:
            return "the receiver did not acknowledge a block";
        case XmodemResult::kStreamGone:
            return "the port went away";
    }
    return "?";
}

// Returns the inviting byte itself (the CRC request or NAK), 0 when the time is up, -1 when the
// user cancelled and -2 when the stream is gone. It sends nothing; the caller decides whether the
// receiver must be told.
int XmodemSender::wait_invitation(int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    uint8_t buf[256];
    for (;;) {
        if (cancelled()) {
            return -1;
        }
        const int left = ms_left(deadline);
        if (left == 0) {
            return 0;
        }
        // With 250 ms left the reads wait at most 100, 100 and 50 ms, so a cancel is seen between
        // them and the deadline still holds.
        const int n = stream_.read(buf, sizeof buf, std::min(left, kSliceMs));
        if (n < 0) {
            return -2;
        }
        for (int i = 0; i < n; ++i) {
            const LineSplitter::Kind k = lines_.feed(buf[i], line_);
            if (k == LineSplitter::Kind::kLine && line_cb_) {
                line_cb_(line_);
            }
            // Other handshake bytes are passed over. Whatever follows the invitation in `buf` is
            // dropped.
            if (k == LineSplitter::Kind::kHandshake && (buf[i] == kCrcRequest || buf[i] == kNak)) {
                return buf[i];
            }
        }
    }
}

// Waits for the receiver's verdict on the frame just written. Log text that arrives meanwhile goes
// to the line callback and does not extend the deadline.
XmodemSender::Answer XmodemSender::wait_answer(int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    bool can_before = false;
    uint8_t b = 0;
    for (;;) {
        if (cancelled()) {
            return kAnswerUser;
        }
        const int left = ms_left(deadline);
        if (left == 0) {
            return kAnswerTimeout;
        }
        // One byte at a time, so that what follows the answer stays in the stream for the next
        // wait.
        const int n = stream_.read(&b, 1, std::min(left, kSliceMs));
        if (n < 0) {
            return kAnswerGone;
        }
        // Silence leaves can_before alone: two CANs with a pause between them still cancel, as
        // long as both come within this wait.
        if (n == 0) {
            continue;
        }
        if (b == kAck) {
            return kAnswerAck;
        }
        // Another invitation while the first block's answer is awaited: the receiver did not get
        // it (it may have flushed its input while setting its line up), as a NAK says.
        if (b == kNak || (b == kCrcRequest && first_block_)) {
            return kAnswerNak;
        }
        // Two in a row cancel; one alone may be noise.
        if (b == kCan && can_before) {
            return kAnswerCancel;
        }
        // Any other byte in between breaks the pair: CAN, x, CAN is no cancel.
        can_before = b == kCan;
        // Anything else (a late invitation, log text) is no answer.
        if (b != kCan && b != kCrcRequest) {
            const LineSplitter::Kind k = lines_.feed(b, line_);
            if (k == LineSplitter::Kind::kLine && line_cb_) {
                line_cb_(line_);
            }
        }
    }
}

// Eight CANs, more than the two in a row that cancel, in case some are lost; the eight backspaces
// rub them out on a terminal. The write's result is ignored, because the transfer is being given
// up anyway.
void XmodemSender::send_cancel() {
    std::vector<uint8_t> bytes(8, kCan);
    bytes.insert(bytes.end(), 8, 0x08);
    (void)stream_.write(bytes.data(), bytes.size());
}

// The whole transfer in one call. Uploader calls the two halves itself instead, to report its
// status between them.
XmodemResult XmodemSender::send(const std::vector<uint8_t>& image) {
    const int got = wait_invitation(timing_.start_timeout_ms);
    if (got == -1) {
        send_cancel();
        return XmodemResult::kCancelled;
    }
    if (got == -2) {
        return XmodemResult::kStreamGone;
    }
    if (got == 0) {
        return XmodemResult::kNoStart;
    }
    return send_started(image, got == kCrcRequest);
}

// Needs an invitation to have come already; `crc` says which kind it was and so which check ends
// every block. Each frame is repeated until it is acknowledged, and only then is the next one
// built.
XmodemResult XmodemSender::send_started(const std::vector<uint8_t>& image, bool crc) {
    crc_ = crc;
    resends_ = 0;
    // Rounded up: 300 bytes make 3 blocks. An empty image makes none, and only the EOT would go
    // out.
    const size_t blocks = (image.size() + kBlockBytes - 1) / kBlockBytes;
    const auto start = Clock::now();
    auto report = [&](size_t done) {
        if (progress_) {
            const double s = std::chrono::duration<double>(Clock::now() - start).count();
            // Capped at the image's size, so the filler is not counted: after the third block of
            // 300 bytes it reports 300, not 384.
            progress_(Progress{done, blocks, std::min(done * kBlockBytes, image.size()),
                               image.size(), s, resends_});
        }
    };
    std::vector<uint8_t> frame;
    // Blocks 1..N, then the EOT (number 0 here).
    for (size_t i = 1; i <= blocks + 1; ++i) {
        if (i <= blocks) {
            // The number is one byte and wraps: block 255 is followed by 0, then 1. Its complement
            // goes with it, so block 1 is sent as 0x01 0xFE.
            const uint8_t number = static_cast<uint8_t>(i);
            frame.assign({kSoh, number, static_cast<uint8_t>(~number)});
            const auto first = image.begin() + static_cast<std::ptrdiff_t>((i - 1) * kBlockBytes);
            const auto last = image.begin() +
                              static_cast<std::ptrdiff_t>(std::min(i * kBlockBytes, image.size()));
            frame.insert(frame.end(), first, last);
            // Fills a short last block up to full length with 0x1A, behind the three header bytes.
            // Of a 300-byte image the third block carries 44 bytes and 84 of filler. This must
            // come before the check value, which covers the filler too.
            frame.resize(3 + kBlockBytes, 0x1A);
            if (crc_) {
                // Over the data alone, without the header, and sent high byte first.
                const uint16_t c = crc16(frame.data() + 3, kBlockBytes);
                frame.push_back(static_cast<uint8_t>(c >> 8));
                frame.push_back(static_cast<uint8_t>(c & 0xFF));
            } else {
                frame.push_back(checksum(frame.data() + 3, kBlockBytes));
            }
        } else {
            frame.assign({kEot});
        }
        for (unsigned tries = 0;; ++tries) {
            if (cancelled()) {
                send_cancel();
                return XmodemResult::kCancelled;
            }
            if (!stream_.write(frame.data(), frame.size())) {
                return XmodemResult::kStreamGone;
            }
            // Set before the wait, because wait_answer takes a repeated CRC request as a NAK only
            // for the first frame.
            first_block_ = i == 1;
            const Answer a = wait_answer(timing_.answer_timeout_ms);
            if (a == kAnswerAck) {
                break;
            }
            // The receiver has ended the transfer itself, so no CANs are sent back.
            if (a == kAnswerCancel) {
                return XmodemResult::kReceiverCancelled;
            }
            if (a == kAnswerUser) {
                send_cancel();
                return XmodemResult::kCancelled;
            }
            if (a == kAnswerGone) {
                return XmodemResult::kStreamGone;
            }
            // NAK or no answer: again, up to the retries (an EOT's first NAK is the receiver
            // making sure the end is meant).
            if (tries + 1 > timing_.max_retries) {
                send_cancel();
                return XmodemResult::kRetriesExhausted;
            }
            ++resends_;
        }
        if (i <= blocks) {
            report(i);
        }
    }
    return XmodemResult::kDone;
}

UploadResult Uploader::upload(const std::vector<uint8_t>& image) {
    // Must come before the request: an old byte still waiting in the input could pass for the
    // gateway's invitation.
    stream_.discard_input();
    const std::vector<uint8_t> request = transfer_request();
    if (!stream_.write(request.data(), request.size())) {
        return UploadResult::kPortGone;
    }
    status(
        "transfer requested; waiting for the gateway's invitation (it comes once its current "
        "acquisition cycle and publication are over; up to " +
        std::to_string(options_.invitation_timeout_s) + " s)");
    XmodemSender sender(stream_, options_.timing);
    sender.set_cancel_flag(cancel_);
    sender.on_progress(progress_);
    sender.on_line(line_);
    const int got = sender.wait_invitation(options_.invitation_timeout_s * 1000);
    // Every real invitation is a positive byte value, so this catches time-out, cancel and lost
    // port together.
    if (got <= 0) {
        if (got == -2) {
            return UploadResult::kPortGone;
        }
        // The port is in transfer mode: the CANs send it back to its work at once.
        sender.send_cancel();
        return got == -1 ? UploadResult::kCancelled : UploadResult::kNoInvitation;
    }
    status(std::string("invited; sending ") + std::to_string(image.size()) + " bytes in " +
           std::to_string((image.size() + kBlockBytes - 1) / kBlockBytes) + " blocks (" +
           (got == kCrcRequest ? "CRC" : "checksum") + ")");
    switch (sender.send_started(image, got == kCrcRequest)) {
        case XmodemResult::kDone:
            break;
        case XmodemResult::kCancelled:
            return UploadResult::kCancelled;
        case XmodemResult::kReceiverCancelled:
            return UploadResult::kReceiverCancelled;
        case XmodemResult::kStreamGone:
            return UploadResult::kPortGone;
        // send_started does not return kNoStart, as the invitation is already in; it is listed to
        // keep the switch complete.
        case XmodemResult::kNoStart:
        case XmodemResult::kRetriesExhausted:
            return UploadResult::kNoAnswer;
    }
    status("end confirmed; waiting for the gateway to restart (up to " +
           std::to_string(options_.restart_timeout_s) + " s)");
    const auto deadline = Clock::now() + std::chrono::seconds(options_.restart_timeout_s);
    // A fresh splitter, because the start marker is recognised only when no line is begun. A piece
    // of a line left in the sender's splitter would otherwise hide it.
    LineSplitter lines;
    std::string line;
    uint8_t buf[256];
    for (;;) {
        const int left = ms_left(deadline);
        // (A cancel now has nothing left to stop: the image is recorded.)
        if (left == 0 || cancelled()) {
            return UploadResult::kNoRestart;
        }
        const int n = stream_.read(buf, sizeof buf, std::min(left, kSliceMs));
        if (n < 0) {
            return UploadResult::kPortGone;
        }
        for (int i = 0; i < n; ++i) {
            const LineSplitter::Kind k = lines.feed(buf[i], line);
            if (k == LineSplitter::Kind::kLine && line_) {
                line_(line);
            }
            // Lines completed before the marker have already been passed on at this point; bytes
            // behind it in `buf` are dropped.
            if (k == LineSplitter::Kind::kStartMarker) {
                return UploadResult::kRestarted;
            }
        }
    }
}

std::string Uploader::describe(UploadResult r) {
    switch (r) {
        case UploadResult::kRestarted:
            return "done: the gateway confirmed the end of the image and restarted";
        case UploadResult::kCancelled:
            return "cancelled: the gateway was told to stop, no image was recorded";
        case UploadResult::kReceiverCancelled:
            return "cancelled by the gateway: no image was recorded";
        case UploadResult::kNoInvitation:
            return "the gateway did not answer: no invitation came";
        case UploadResult::kNoAnswer:
            return "the gateway did not answer: a block was not acknowledged, no image was "
                   "recorded";
        case UploadResult::kNoRestart:
            return "the gateway did not answer: the end was confirmed, but it did not restart";
        case UploadResult::kPortGone:
            return "the port went away";
    }
    return "?";
}

}  // namespace gwmaint
