#include "devices/modem.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include "board/board.h"
#include "board/usart.h"
#include "devices/modem_http.h"
#include "devices/modem_mqtt.h"

namespace sim {

namespace {

const char kCrLf[] = "\r\n";

// Splits AT arguments at commas outside double quotes; quotes are removed.
std::vector<std::string> split_args(const std::string& s) {
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false;
    for (char c : s) {
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    // The last field is pushed even when empty, so the result has at least one element, and
    // commands run in their set form may read a[0] unchecked. The text 1,"a,b", gives three
    // fields: 1, then a,b, then an empty one.
    out.push_back(cur);
    return out;
}

// The whole string must be a number: 12x is refused. An empty string leaves v alone, but a refused
// one may already have changed it, so callers must not use v after a failure.
bool to_int(const std::string& s, long& v) {
    if (s.empty()) {
        return false;
    }
    char* end = nullptr;
    v = std::strtol(s.c_str(), &end, 10);
    return end != nullptr && *end == 0;
}

std::string upper(std::string s) {
    for (char& c : s) {
        // toupper() is undefined for negative values other than EOF, hence the cast to unsigned
        // char first.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return s;
}

// XOR of the data as 16-bit words, high byte first; an odd last byte is taken as the high half of
// a word. Bytes 01 02 03 give 0x0102 ^ 0x0300 = 0x0202.
uint16_t qfdwl_checksum(const std::vector<uint8_t>& d) {
    uint16_t sum = 0;
    size_t i = 0;
    for (; i + 1 < d.size(); i += 2) {
        sum ^= static_cast<uint16_t>((d[i] << 8) | d[i + 1]);
    }
    if (i < d.size()) {
        sum ^= static_cast<uint16_t>(d[i] << 8);
    }
    return sum;
}

}  // namespace

Modem::Modem(Scheduler& scheduler, ModemTiming timing, std::string name)
    : sched_(scheduler),
      timing_(std::move(timing)),
      name_(std::move(name)),
      tx_(scheduler, name_ + ".tx"),
      send_event_(scheduler, name_ + ".send", [this] { send_due(); }),
      boot_event_(scheduler, name_ + ".boot", [this] { on_booted(); }),
      key_event_(scheduler, name_ + ".key", [this] { on_key_held(); }),
      data_event_(scheduler, name_ + ".data", [this] { data_timeout(); }),
      data_start_event_(scheduler, name_ + ".prompt", [this] { start_data(); }),
      mqtt_event_(scheduler, name_ + ".mqtt", [this] { mqtt_poll(); }),
      mqtt_timeout_event_(scheduler, name_ + ".mqtt-timeout", [this] { mqtt_timeout(); }),
      mqtt_ready_event_(scheduler, name_ + ".mqtt-ready",
                        [this] {
                            if (state_ == State::kRunning && mqtt_state_ >= Mqtt::kConnecting) {
                                mqtt_collect(latency(timing_.burst_gap));
                            }
                        }),
      http_event_(scheduler, name_ + ".http", [this] { http_done(); }),
      http_(std::make_unique<ModemHttp>()) {
    new_mqtt_client();
    http_->on_done = [this] { http_event_.schedule_in(0); };
    mqtt_pkt_timeout_ = timing_.mqtt_packet_timeout;
    mqtt_pkt_retries_ = timing_.mqtt_retries;
    mqtt_pkt_notice_ = timing_.mqtt_timeout_notice;
}

// ModemMqtt is a complete type here, as the unique_ptr needs in order to delete it.
Modem::~Modem() = default;

// --- power ---------------------------------------------------------------------------------------

void Modem::attach_pins(PinBus& pins, Pin supply, Pin power_key, Pin reset) {
    pins_ = &pins;
    // Levels as the module sees them, whether the chip drives the line or leaves it floating.
    supply_ = pins.level(supply);
    // Key and reset are active low: a low level means pressed or held in reset.
    key_pressed_ = !pins.level(power_key);
    in_reset_ = !pins.level(reset);
    // The callbacks capture this, so the modem must stay alive and in place as long as the pin bus
    // can call them.
    pins.watch(supply, [this](bool level) { on_supply(level); });
    pins.watch(power_key, [this](bool level) { on_key(level); });
    pins.watch(reset, [this](bool level) { on_reset_pin(level); });
}

void Modem::attach(Board& board) {
    Usart* port = board.usart(0);
    if (port != nullptr) {
        port->connect_tx(this);
        connect(port);
    }
    attach_pins(board.pins());
    set_paced(board.config().realtime);
}

void Modem::set_paced(bool paced) {
    paced_ = paced;
    if (paced_) {
        mqtt_event_.cancel();
    } else if (mqtt_state_ >= Mqtt::kConnecting) {
        schedule_mqtt_poll();
    }
}

// Skips the key hold and the boot time. turn_on() has just scheduled the boot event, so it is
// cancelled before on_booted() is called directly; otherwise the modem would boot twice, with a
// second RDY.
void Modem::power_on_now() {
    supply_ = true;
    in_reset_ = false;
    turn_on();
    boot_event_.cancel();
    on_booted();
}

// Losing the supply turns the module off at once, but its return only records the level. Starting
// is left to check_turn_on(), which runs when a key hold completes or reset is released.
void Modem::on_supply(bool level) {
    supply_ = level;
    if (!level) {
        turn_off();
    }
}

// Each edge starts the hold afresh. A release before power_key_hold has passed cancels the event,
// so a short press does nothing.
void Modem::on_key(bool level) {
    key_pressed_ = !level;
    key_held_ = false;
    if (key_pressed_) {
        key_event_.schedule_in(timing_.power_key_hold);
    } else {
        key_event_.cancel();
    }
}

// Reset wipes the same state as a loss of supply. Once it is released, the module stays off unless
// the key is still down after a full hold.
void Modem::on_reset_pin(bool level) {
    in_reset_ = !level;
    if (in_reset_) {
        turn_off();
    } else {
        check_turn_on();  // a key held long enough during the reset counts at its release
    }
}

void Modem::on_key_held() {
    key_held_ = key_pressed_;
    check_turn_on();
}

// The test for kOff makes a key hold harmless while the module boots or runs: it neither restarts
// it nor switches it off.
void Modem::check_turn_on() {
    if (state_ == State::kOff && supply_ && !in_reset_ && key_held_) {
        turn_on();
    }
}

// Until on_booted() sets kRunning, on_char() throws away what the host sends.
void Modem::turn_on() {
    state_ = State::kBooting;
    boot_event_.schedule_in(timing_.boot_time);
}

void Modem::turn_off() {
    state_ = State::kOff;
    boot_event_.cancel();
    data_event_.cancel();
    data_start_event_.cancel();
    send_event_.cancel();
    out_.clear();
    tx_.clear();
    last_burst_end_ = 0;
    mode_ = Mode::kCommand;
    line_.clear();
    data_.clear();
    echo_ = true;
    open_.reset();
    http_url_.clear();
    http_have_response_ = false;
    http_->cancel();
    http_pending_ = false;
    http_event_.cancel();
    // The module's TCP link dies with its power; the broker sees the socket close.
    mqtt_close(Mqtt::kClosed);
    mqtt_keepalive_ = 120;
    mqtt_recv_len_ = false;
    mqtt_pkt_timeout_ = timing_.mqtt_packet_timeout;
    mqtt_pkt_retries_ = timing_.mqtt_retries;
    mqtt_pkt_notice_ = timing_.mqtt_timeout_notice;
}

void Modem::on_booted() {
    state_ = State::kRunning;
    boots_++;
    booted_at_ = sched_.now();
    answer("RDY", 0);
    Cycles t = 0;
    for (const auto& u : timing_.boot_urcs) {
        t += timing_.boot_urc_gap;
        answer(u, t);
    }
}

// --- output --------------------------------------------------------------------------------------

void Modem::answer(const std::string& text, Cycles delay) {
    // Frames the text the way a verbose result code looks: OK leaves as CR LF OK CR LF.
    emit(std::string(kCrLf) + text + kCrLf, delay);
}

void Modem::info_ok(const std::string& text) {
    // An information response and its final result code leave the modem in one go.
    answer(text + kCrLf + kCrLf + "OK", latency(timing_.response_latency));
}

void Modem::emit(std::string bytes, Cycles delay, Cycles gap) {
    Cycles when = sched_.now() + delay;
    auto at = out_.end();
    // A prompt held behind the stream (`prompt_delay`) lets what comes meanwhile go first.
    if (!out_.empty() && out_.back().prompt && when < out_.back().when) {
        at = std::prev(out_.end());
    }
    if (at != out_.begin() && when < std::prev(at)->when) {
        when = std::prev(at)->when;  // bursts keep their order
    }
    out_.insert(at, Burst{when, std::move(bytes), gap});
    if (!send_event_.pending() || send_event_.when() > out_.front().when) {
        send_event_.schedule_at(out_.front().when);
    }
}

void Modem::send_due() {
    if (out_.empty() || state_ != State::kRunning) {
        return;
    }
    // A burst must follow the previous one after an idle gap, or the two would be one burst.
    // The gap counts from the end of the previous burst (a later burst queued meanwhile may have
    // moved this event earlier) or of the echo still on the line.
    const Cycles gap = std::max(timing_.burst_gap, out_.front().gap);
    Cycles earliest = tx_.busy() ? tx_.idle_at() + gap : 0;
    if (last_burst_end_ != 0) {  // 0: nothing sent yet (a character takes time)
        earliest = std::max(earliest, last_burst_end_ + gap);
    }
    if (sched_.now() < earliest) {
        send_event_.schedule_at(earliest);
        return;
    }
    Burst b = std::move(out_.front());
    out_.pop_front();
    sent_ += b.bytes;
    tx_.send(b.bytes);
    last_burst_end_ = tx_.idle_at();
    if (b.prompt) {
        data_start_event_.schedule_at(last_burst_end_);
    }
    if (out_.size() == 1 && out_.front().prompt) {
        // Held behind a stream, the prompt never comes after a quiet line: it follows the
        // stream's last burst.
        out_.front().when = std::min(out_.front().when, sched_.now());
    }
    if (!out_.empty()) {
        const Cycles next_gap = std::max(timing_.burst_gap, out_.front().gap);
        send_event_.schedule_at(std::max(out_.front().when, last_burst_end_ + next_gap));
    }
}

// --- line discipline -----------------------------------------------------------------------------

void Modem::on_char(const WireChar& c) {
    if (state_ != State::kRunning || faults_.silent) {
        return;
    }
    const Received r = decode(c, tx_.frame());
    if (!r.clean) {
        return;  // garbled characters are lost on a real line as well
    }
    const char ch = static_cast<char>(r.value & 0xFF);
    if (mode_ == Mode::kAwaitData) {
        // The module reads its input in order: what comes before the prompt is data once the
        // prompt is out, but for the LF that ends the host's command line.
        if (!data_.empty() || ch != '\n') {
            data_ += ch;
        }
        return;
    }
    if (mode_ == Mode::kData) {
        data_ += ch;
        if (data_.size() >= data_len_) {
            data_event_.cancel();
            mode_ = Mode::kCommand;
            auto done = std::move(data_done_);
            data_done_ = nullptr;
            done(std::move(data_));
            data_.clear();
        }
        return;
    }
    if (echo_) {
        sent_ += ch;
        tx_.send(std::vector<uint8_t>{static_cast<uint8_t>(ch)});
    }
    if (ch == '\n') {
        return;
    }
    if (ch == '\r') {
        std::string line;
        line.swap(line_);
        on_line(line);
        return;
    }
    if (line_.size() < 4096) {
        line_ += ch;
    }
}

void Modem::enter_data(size_t len, Cycles prompt_at, Cycles timeout,
                       std::function<void(std::string)> done) {
    data_.clear();
    data_len_ = len;
    data_timeout_ = timeout;
    data_done_ = std::move(done);
    // Between the command's CR and the prompt the LF that ends the host's line is not the first
    // data byte; anything else that comes before the prompt is (see on_char).
    mode_ = Mode::kAwaitData;
    if (prompt_at != kWhenPromptSent) {
        data_start_event_.schedule_in(prompt_at);
    }
}

void Modem::start_data() {
    if (mode_ != Mode::kAwaitData) {
        return;
    }
    if (data_len_ == 0) {
        mode_ = Mode::kCommand;
        auto d = std::move(data_done_);
        data_done_ = nullptr;
        d(std::string());
        return;
    }
    mode_ = Mode::kData;
    if (data_.size() >= data_len_) {
        mode_ = Mode::kCommand;
        auto d = std::move(data_done_);
        data_done_ = nullptr;
        std::string got;
        got.swap(data_);
        got.resize(data_len_);  // what follows is lost with the data phase's end (simplified)
        d(std::move(got));
        return;
    }
    data_event_.schedule_in(data_timeout_);
}

// Hands over what has come so far. If 60 of 100 bytes arrived, AT+QMTPUBEX answers an error,
// whereas AT+QFWRITE writes the 60 and reports that count.
void Modem::data_timeout() {
    if (mode_ != Mode::kData) {
        return;
    }
    mode_ = Mode::kCommand;
    auto done = std::move(data_done_);
    data_done_ = nullptr;
    std::string got;
    got.swap(data_);
    done(std::move(got));
}

void Modem::on_line(const std::string& raw) {
    // Leading blanks and stray bytes before "AT" are ignored, as the module does.
    const size_t at = upper(raw).find("AT");
    // The search ran on an upper-cased copy of equal length, so the position holds for raw too. A
    // bare CR gets no answer; other text without AT gets an error.
    if (at == std::string::npos) {
        if (!raw.empty()) {
            error();
        }
        return;
    }
    const std::string line = raw.substr(at);
    // Logged before execution, so refused commands appear as well, with their original letter
    // case.
    lines_.push_back({sched_.now(), line});
    execute(line);
}

// Splits a command and picks its handler. AT+QFOPEN="UFS:a.bin",1 gives the name +QFOPEN and the
// arguments UFS:a.bin and 1. Names lose their letter case, arguments keep theirs.
void Modem::execute(const std::string& line) {
    // Name: up to '=', '?' or the end; upper-cased.
    const size_t stop = line.find_first_of("=?");
    const std::string name =
        upper(line.substr(2, stop == std::string::npos ? std::string::npos : stop - 2));
    const std::string rest = stop == std::string::npos ? "" : line.substr(stop);
    // The test form =? is not a set command, so branches that require is_set skip it and it ends
    // in the final error().
    const bool is_set = !rest.empty() && rest[0] == '=' && rest != "=?";
    const std::vector<std::string> args =
        is_set ? split_args(rest.substr(1)) : std::vector<std::string>{};

    // Injected errors come before any handler, so a failed command changes nothing. Entries in
    // error_cmds must be upper case and without AT, such as +QIACT.
    if (faults_.error_all || faults_.error_cmds.count(name) != 0) {
        error();
        return;
    }
    if (name.empty()) {
        ok();
    } else if (name == "E0" || name == "E1") {
        echo_ = name == "E1";
        ok();
    } else if (name == "I") {
        info_ok("Quectel\r\nEC800M\r\nRevision: EC800MCNGAR06A01M08");
    } else if (name == "+CPIN" && rest == "?") {
        info_ok("+CPIN: READY");
    } else if (name == "+QICSGP" && is_set) {
        // The context number and the argument count are checked, but nothing is stored.
        long cid = 0;
        if (args.size() < 3 || !to_int(args[0], cid)) {
            error();
        } else {
            ok();
        }
    } else if (name == "+QIACT" && is_set) {
        // Only the delay of the OK models the activation. No state is kept, so the query below
        // gives the same answer before and after it.
        answer("OK", latency(timing_.pdp_activation));
    } else if (name == "+QIACT" && rest == "?") {
        info_ok("+QIACT: 1,1,1,\"10.7.157.1\"");
    } else if (name == "+QHTTPURL" && is_set) {
        cmd_qhttpurl(args);
    } else if (name == "+QHTTPGET") {
        cmd_qhttpget(args);
    } else if (name == "+QHTTPREADFILE" && is_set) {
        cmd_qhttpreadfile(args);
    } else if (name == "+QFDWL" && is_set) {
        cmd_qfdwl(args);
    } else if (name == "+QFOPEN" && is_set) {
        cmd_qfopen(args);
    } else if (name == "+QFWRITE" && is_set) {
        cmd_qfwrite(args);
    } else if (name == "+QFREAD" && is_set) {
        cmd_qfread(args);
    } else if (name == "+QFSEEK" && is_set) {
        cmd_qfseek(args);
    } else if (name == "+QFCLOSE" && is_set) {
        cmd_qfclose(args);
    } else if (name == "+QFDEL" && is_set) {
        cmd_qfdel(args);
    } else if (name == "+QFLST") {
        cmd_qflst(args);
    } else if (name == "+QMTCFG" && is_set) {
        cmd_qmtcfg(args);
    } else if (name == "+QMTOPEN" && is_set) {
        cmd_qmtopen(args);
    } else if (name == "+QMTCONN" && is_set) {
        cmd_qmtconn(args);
    } else if (name == "+QMTSUB" && is_set) {
        cmd_qmtsub(args);
    } else if (name == "+QMTPUBEX" && is_set) {
        cmd_qmtpubex(args);
    } else if (name == "+QMTDISC" && is_set) {
        cmd_qmtdisc(args);
    } else {
        error();
    }
}

// --- HTTP
// ------------------------------------------------------------------------------------------

void Modem::map_host(const std::string& host, uint16_t port) {
    host_map_[host] = port;
}

// A mapped host becomes the loopback address and port is overwritten; for an unmapped one the name
// comes back and port keeps the caller's value. MQTT uses this, while HTTP gives curl the mapping
// so that the URL stays unchanged.
std::string Modem::resolve_host(const std::string& host, uint16_t& port) const {
    auto it = host_map_.find(host);
    if (it == host_map_.end()) {
        return host;
    }
    port = it->second;
    return "127.0.0.1";
}

void Modem::cmd_qhttpurl(const std::vector<std::string>& a) {
    long len = 0;
    long timeout_s = 60;
    if (a.empty() || !to_int(a[0], len) || len < 1 || len > 700 ||
        (a.size() > 1 && !to_int(a[1], timeout_s))) {
        error();
        return;
    }
    const Cycles prompt = latency(timing_.response_latency);
    answer("CONNECT", prompt);
    // The URL comes as raw data after CONNECT. A short one leaves the old URL and response in
    // place; a complete one discards the previous response, so AT+QHTTPREADFILE reports 705 until
    // the next successful GET.
    enter_data(static_cast<size_t>(len), prompt, from_s(static_cast<uint64_t>(timeout_s)),
               [this, len](std::string url) {
                   if (url.size() < static_cast<size_t>(len)) {
                       cme(726);  // input timeout
                       return;
                   }
                   http_url_ = url;
                   http_have_response_ = false;
                   ok();
               });
}

void Modem::cmd_qhttpget(const std::vector<std::string>& a) {
    (void)a;
    if (http_url_.empty()) {
        cme(712);  // empty URL
        return;
    }
    if (http_pending_) {
        cme(703);  // busy
        return;
    }
    ok();
    http_have_response_ = false;
    http_body_.clear();
    http_status_ = 0;
    const Cycles t = latency(timing_.response_latency + timing_.network_latency);
    http_not_before_ = sched_.now() + t;
    if (faults_.http_fail) {
        answer("+QHTTPGET: 716", t);
        return;
    }
    // The URL's host and port, to map the host name to a test server.
    std::string rest = http_url_;
    const size_t scheme = rest.find("://");
    if (scheme != std::string::npos) {
        rest = rest.substr(scheme + 3);
    }
    const std::string hostport = rest.substr(0, rest.find('/'));
    const std::string host = hostport.substr(0, hostport.rfind(':'));
    std::string connect_to;
    auto it = host_map_.find(host);
    if (it != host_map_.end()) {
        connect_to = host + "::127.0.0.1:" + std::to_string(it->second);
    }
    if (!http_->start(http_url_, connect_to, timing_.wall_timeout_ms)) {
        answer("+QHTTPGET: 701", t);
        return;
    }
    http_pending_ = true;
    if (!paced_) {
        // Virtual time holds until the server has answered (curl's time-out bounds it).
        WaitLoop::current().run_until(
            [this] { return !http_->busy(); },
            WaitLoop::now_ns() + int64_t{timing_.wall_timeout_ms + 1000} * 1'000'000);
        if (http_event_.pending()) {
            http_event_.cancel();
            http_done();
        }
    }
}

// The HTTP request has ended: its result notice, at the modelled latency after the answer and
// never before the command's own.
void Modem::http_done() {
    if (!http_pending_ || state_ != State::kRunning) {
        return;
    }
    http_pending_ = false;
    const Cycles now = sched_.now();
    const Cycles t =
        std::max(latency(timing_.burst_gap), http_not_before_ > now ? http_not_before_ - now : 0);
    if (http_->error() != 0) {
        answer("+QHTTPGET: " + std::to_string(http_->error()), t);
        return;
    }
    http_status_ = faults_.http_status != 0 ? faults_.http_status : http_->status();
    http_body_ = http_->body();
    http_have_response_ = true;
    answer("+QHTTPGET: 0," + std::to_string(http_status_) + "," + std::to_string(http_body_.size()),
           t);
}

void Modem::cmd_qhttpreadfile(const std::vector<std::string>& a) {
    const std::string name = file_name(a[0]);
    if (name.empty()) {
        cme(400);
        return;
    }
    ok();
    const Cycles t = latency(timing_.response_latency + timing_.network_latency);
    if (!http_have_response_) {
        answer("+QHTTPREADFILE: 705", t);  // no request
        return;
    }
    // The file exists from this moment, ahead of the notice that reports it. The response is kept,
    // so it can be saved again under another name.
    files_[name].assign(http_body_.begin(), http_body_.end());
    store(name);
    answer("+QHTTPREADFILE: 0", t);
}

// --- files
// -----------------------------------------------------------------------------------------

std::string Modem::file_name(const std::string& arg) {
    // UFS:fw.bin becomes fw.bin, and a/b becomes an empty string, which the commands treat as a
    // bad name. store() joins the result to folder_, so a name must be a single path element.
    std::string n = arg;
    if (n.rfind("UFS:", 0) == 0) {
        n = n.substr(4);
    }
    if (n.find('/') != std::string::npos || n == "." || n == "..") {
        return {};  // no folders in the modem's file system
    }
    return n;
}

// Loads the folder's regular files into files_, replacing entries of the same name. Files already
// in memory are not written out here; that happens when store() is next called for them.
void Modem::use_folder(const std::string& dir) {
    folder_ = dir;
    std::filesystem::create_directories(dir);
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (!e.is_regular_file()) {
            continue;
        }
        std::ifstream in(e.path(), std::ios::binary);
        files_[e.path().filename().string()] =
            std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
}

// Makes the disk copy of one file match files_: an entry is written whole, a missing entry removes
// the file. Callers therefore change files_ first and call this second. Without a folder the files
// live in memory only.
void Modem::store(const std::string& name) {
    if (folder_.empty()) {
        return;
    }
    const auto path = std::filesystem::path(folder_) / name;
    auto it = files_.find(name);
    if (it == files_.end()) {
        std::error_code ec;
        // The overload with an error code does not throw when there is nothing to remove.
        std::filesystem::remove(path, ec);
        return;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(it->second.data()),
              static_cast<std::streamsize>(it->second.size()));
}

// Returns a copy. An empty file gives an empty vector, a missing one gives nullopt.
std::optional<std::vector<uint8_t>> Modem::file(const std::string& name) const {
    auto it = files_.find(name);
    if (it == files_.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::optional<std::string> Modem::file_text(const std::string& name) const {
    auto f = file(name);
    if (!f) {
        return std::nullopt;
    }
    return std::string(f->begin(), f->end());
}

void Modem::set_file(const std::string& name, const std::vector<uint8_t>& data) {
    files_[name] = data;
    store(name);
}

void Modem::set_file(const std::string& name, const std::string& text) {
    set_file(name, std::vector<uint8_t>(text.begin(), text.end()));
}

void Modem::delete_file(const std::string& name) {
    files_.erase(name);
    store(name);
}

std::vector<std::string> Modem::file_names() const {
    std::vector<std::string> out;
    for (const auto& f : files_) {
        out.push_back(f.first);
    }
    return out;
}

void Modem::cmd_qfdwl(const std::vector<std::string>& a) {
    const std::string name = file_name(a[0]);
    auto it = files_.find(name);
    if (name.empty() || it == files_.end()) {
        cme(405);
        return;
    }
    std::vector<uint8_t> data = it->second;
    // The sum is taken before the fault below flips a bit, so the host receives data that does not
    // match the trailer's checksum.
    const uint16_t sum = qfdwl_checksum(data);
    if (faults_.corrupt_downloads > 0 && !data.empty()) {
        // Each corrupted download uses up one count; empty files leave it alone.
        faults_.corrupt_downloads--;
        data[data.size() / 2] ^= 0x01;  // one bit lost on the line
    }
    const Cycles t = latency(timing_.response_latency);
    char trailer[48];
    // The checksum is lower-case hex without leading zeros: a file of 01 02 03 ends with +QFDWL:
    // 3,202. Even a 20-digit size makes 43 characters, so the buffer is large enough.
    std::snprintf(trailer, sizeof trailer, "\r\n+QFDWL: %zu,%x\r\n\r\nOK\r\n", it->second.size(),
                  sum);
    std::string file = std::string(data.begin(), data.end()) + trailer;
    // With no gap set, CONNECT, the data and the trailer form one burst. Otherwise the data is a
    // second burst, at least download_gap after CONNECT has left the line.
    if (timing_.download_gap == 0) {
        emit(std::string(kCrLf) + "CONNECT" + kCrLf + file, t);
        return;
    }
    answer("CONNECT", t);
    emit(std::move(file), t, timing_.download_gap);
}

void Modem::cmd_qfopen(const std::vector<std::string>& a) {
    const std::string name = file_name(a[0]);
    long mode = 0;
    if (name.empty() || (a.size() > 1 && !to_int(a[1], mode)) || mode < 0 || mode > 2) {
        cme(400);
        return;
    }
    // There is a single open_ slot and one fixed handle, so a second open is refused even for
    // another file.
    if (open_) {
        cme(426);  // already open
        return;
    }
    auto it = files_.find(name);
    if (mode == 2 && it == files_.end()) {
        cme(405);
        return;
    }
    // Mode 0 opens a file or creates it, mode 1 also empties an existing one, and mode 2 has
    // already failed above if the file is missing. The position starts at 0 in all three.
    if (mode == 1 || it == files_.end()) {
        files_[name].clear();
        store(name);
    }
    open_ = OpenFile{name, 0};
    info_ok("+QFOPEN: " + std::to_string(timing_.file_handle));
}

void Modem::cmd_qfwrite(const std::vector<std::string>& a) {
    long handle = 0;
    long len = 0;
    long timeout_s = 5;
    if (a.size() < 2 || !to_int(a[0], handle) || !to_int(a[1], len) || len < 0 ||
        (a.size() > 2 && !to_int(a[2], timeout_s))) {
        cme(400);
        return;
    }
    if (!open_ || handle != timing_.file_handle) {
        cme(416);
        return;
    }
    const Cycles prompt = latency(timing_.response_latency);
    answer("CONNECT", prompt);
    enter_data(
        static_cast<size_t>(len), prompt, from_s(static_cast<uint64_t>(timeout_s)),
        [this](std::string d) {
            // Checked again because the callback runs later than the command's own check.
            if (!open_) {
                cme(416);
                return;
            }
            auto& f = files_[open_->name];
            // Writing overwrites from the position and grows the file only as needed. Five bytes
            // at position 8 of a 10-byte file make it 13 long, and the answer is +QFWRITE: 5,13,
            // the second number being the file's size.
            if (f.size() < open_->pos + d.size()) {
                f.resize(open_->pos + d.size());
            }
            std::copy(d.begin(), d.end(), f.begin() + static_cast<std::ptrdiff_t>(open_->pos));
            open_->pos += d.size();
            store(open_->name);
            info_ok("+QFWRITE: " + std::to_string(d.size()) + "," + std::to_string(f.size()));
        });
}

void Modem::cmd_qfread(const std::vector<std::string>& a) {
    long handle = 0;
    // A length of -1, the default, means up to the end of the file.
    long len = -1;
    if (a.empty() || !to_int(a[0], handle) || (a.size() > 1 && !to_int(a[1], len))) {
        cme(400);
        return;
    }
    if (!open_ || handle != timing_.file_handle) {
        cme(416);
        return;
    }
    const auto& f = files_[open_->name];
    // Bytes left after the position; the inner min() keeps the unsigned subtraction from wrapping.
    // At position 8 of 10 a request for 5 gives 2, and at the end the answer is CONNECT 0 followed
    // by OK.
    size_t n = f.size() - std::min(open_->pos, f.size());
    if (len >= 0) {
        n = std::min(n, static_cast<size_t>(len));
    }
    std::string bytes(f.begin() + static_cast<std::ptrdiff_t>(open_->pos),
                      f.begin() + static_cast<std::ptrdiff_t>(open_->pos + n));
    open_->pos += n;
    emit("\r\nCONNECT " + std::to_string(n) + "\r\n" + bytes + "\r\nOK\r\n",
         latency(timing_.response_latency));
}

void Modem::cmd_qfseek(const std::vector<std::string>& a) {
    long handle = 0;
    long offset = 0;
    long origin = 0;
    if (a.size() < 2 || !to_int(a[0], handle) || !to_int(a[1], offset) ||
        (a.size() > 2 && !to_int(a[2], origin)) || origin < 0 || origin > 2) {
        cme(400);
        return;
    }
    if (!open_ || handle != timing_.file_handle) {
        cme(416);
        return;
    }
    const long size = static_cast<long>(files_[open_->name].size());
    // Origin 0 counts from the start, 1 from the current position, 2 from the end. In a 100-byte
    // file, origin 2 with offset -10 gives 90, while offset 1 gives 101 and is refused. The end
    // itself is allowed, for appending.
    const long base = origin == 0 ? 0 : origin == 1 ? static_cast<long>(open_->pos) : size;
    const long pos = base + offset;
    if (pos < 0 || pos > size) {
        cme(401);
        return;
    }
    open_->pos = static_cast<size_t>(pos);
    ok();
}

void Modem::cmd_qfclose(const std::vector<std::string>& a) {
    long handle = 0;
    if (a.empty() || !to_int(a[0], handle)) {
        cme(400);
        return;
    }
    if (!open_ || handle != timing_.file_handle) {
        cme(416);
        return;
    }
    // Each write was stored as it came, so closing has nothing to flush and just frees the slot
    // for another file.
    open_.reset();
    ok();
}

void Modem::cmd_qfdel(const std::vector<std::string>& a) {
    const std::string arg = a[0].rfind("UFS:", 0) == 0 ? a[0].substr(4) : a[0];
    if (arg == "*") {
        // The names are copied first, because delete_file() erases from files_ and would upset a
        // loop over it.
        std::vector<std::string> names = file_names();
        for (const auto& n : names) {
            delete_file(n);
        }
        ok();
        return;
    }
    const std::string name = file_name(a[0]);
    if (name.empty() || files_.count(name) == 0) {
        cme(405);
        return;
    }
    if (open_ && open_->name == name) {
        cme(426);
        return;
    }
    delete_file(name);
    ok();
}

void Modem::cmd_qflst(const std::vector<std::string>& a) {
    (void)a;
    // A file pattern in the command is ignored and the whole list is sent in one burst. An entry
    // reads +QFLST: "UFS:a.bin",12; without files only the OK remains.
    std::string text;
    for (const auto& f : files_) {
        text += "\r\n+QFLST: \"UFS:" + f.first + "\"," + std::to_string(f.second.size());
    }
    emit(text + "\r\n\r\nOK\r\n", latency(timing_.response_latency));
}

// --- MQTT
// ------------------------------------------------------------------------------------------

void Modem::cmd_qmtcfg(const std::vector<std::string>& a) {
    if (a.size() < 2) {
        error();
        return;
    }
    const std::string what = a[0];
    long idx = 0;
    if (!to_int(a[1], idx) || idx < 0 || idx > 5 || faults_.error_cfgs.count(what) != 0) {
        error();
        return;
    }
    long v = 0;
    if (what == "version" || what == "keepalive" || what == "qmtping") {
        if (a.size() < 3 || !to_int(a[2], v)) {
            error();
            return;
        }
        if (what == "version" && v != 3 && v != 4) {
            error();
            return;
        }
        if (what == "keepalive" && (v < 0 || v > 3600)) {
            error();
            return;
        }
        if (what == "qmtping" && (v < 5 || v > 60)) {
            error();
            return;
        }
        if (what != "version") {
            mqtt_keepalive_ = static_cast<int>(v);
        }
        ok();
    } else if (what == "timeout") {
        long pkt = 0;
        long retries = 0;
        long notice = 0;
        if (a.size() < 5 || !to_int(a[2], pkt) || !to_int(a[3], retries) || !to_int(a[4], notice) ||
            pkt < 1 || pkt > 60 || retries < 0 || retries > 10 || notice < 0 || notice > 1) {
            error();
            return;
        }
        mqtt_pkt_timeout_ = from_s(static_cast<uint64_t>(pkt));
        mqtt_pkt_retries_ = static_cast<int>(retries);
        mqtt_pkt_notice_ = notice == 1;
        ok();
    } else if (what == "recv/mode") {
        long mode = 0;
        long len = 0;
        if ((a.size() > 2 && (!to_int(a[2], mode) || mode != 0)) ||
            (a.size() > 3 && (!to_int(a[3], len) || len < 0 || len > 1))) {
            error();
            return;
        }
        if (a.size() > 3) {
            mqtt_recv_len_ = len == 1;
        }
        ok();
    } else if (what == "session" || what == "will" || what == "ssl") {
        ok();
    } else {
        error();
    }
}

void Modem::cmd_qmtopen(const std::vector<std::string>& a) {
    long idx = 0;
    long port = 0;
    if (a.size() < 3 || !to_int(a[0], idx) || !to_int(a[2], port) || idx < 0 || idx > 5 ||
        port < 1 || port > 65535 || a[1].empty()) {
        error();
        return;
    }
    ok();
    const Cycles t = latency(timing_.response_latency + timing_.network_latency);
    const std::string prefix = "+QMTOPEN: " + std::to_string(idx) + ",";
    // Only client 0 is served. Opening it twice gives result 2, another number gives result 1;
    // both follow an OK, since the command itself was well formed.
    if (idx != 0 || mqtt_state_ != Mqtt::kClosed) {
        answer(prefix + (idx == 0 ? "2" : "1"), t);
        return;
    }
    // resolve_host() takes the port by reference and replaces it when the host is mapped.
    uint16_t p = static_cast<uint16_t>(port);
    const std::string host = resolve_host(a[1], p);
    if (faults_.broker_down || !ModemMqtt::probe(host, p, timing_.wall_timeout_ms)) {
        answer(prefix + "-1", t);
        return;
    }
    // Only the state, host and port are kept here; AT+QMTCONN starts the client with them.
    mqtt_state_ = Mqtt::kOpen;
    mqtt_host_ = host;
    mqtt_port_ = p;
    answer(prefix + "0", t);
}

void Modem::cmd_qmtconn(const std::vector<std::string>& a) {
    long idx = 0;
    if (a.size() < 2 || !to_int(a[0], idx)) {
        error();
        return;
    }
    if (idx != 0 || mqtt_state_ == Mqtt::kClosed || mqtt_state_ == Mqtt::kConnecting) {
        error();
        return;
    }
    ok();
    const Cycles t = latency(timing_.response_latency + timing_.network_latency);
    if (mqtt_state_ == Mqtt::kConnected) {
        answer("+QMTCONN: 0,0,0", t);
        return;
    }
    const std::string user = a.size() > 2 ? a[2] : "";
    const std::string pwd = a.size() > 3 ? a[3] : "";
    if (faults_.broker_down ||
        !mqtt_->start_connect(mqtt_host_, mqtt_port_, a[1], mqtt_keepalive_, user, pwd)) {
        answer("+QMTCONN: 0,2", t);
        return;
    }
    mqtt_state_ = Mqtt::kConnecting;
    mqtt_attempts_ = 0;
    mqtt_not_before_ = sched_.now() + t;
    // Faster than real time, virtual time holds a moment for the CONNACK; a broker that takes
    // longer is waited for in virtual time, with the packet time-out.
    if (!paced_) {
        mqtt_->wait(timing_.answer_hold_ms);
    }
    mqtt_collect(t);
    if (mqtt_state_ == Mqtt::kConnecting) {
        mqtt_timeout_event_.schedule_in(mqtt_pkt_timeout_);
    }
    schedule_mqtt_poll();
}

void Modem::cmd_qmtsub(const std::vector<std::string>& a) {
    long idx = 0;
    long msgid = 0;
    long qos = 0;
    if (a.size() < 4 || !to_int(a[0], idx) || !to_int(a[1], msgid) || !to_int(a[3], qos) ||
        msgid < 1 || msgid > 65535 || qos < 0 || qos > 2 || a[2].empty()) {
        error();
        return;
    }
    if (idx != 0 || mqtt_state_ != Mqtt::kConnected || sub_pending_) {
        error();
        return;
    }
    ok();
    const Cycles t = latency(timing_.response_latency + timing_.network_latency);
    if (!mqtt_->start_subscribe(a[2], static_cast<int>(qos))) {
        answer("+QMTSUB: 0," + std::to_string(msgid) + ",2", t);
        return;
    }
    sub_pending_ = true;
    sub_msgid_ = msgid;
    mqtt_attempts_ = 0;
    mqtt_not_before_ = sched_.now() + t;
    if (!paced_) {
        mqtt_->wait(timing_.answer_hold_ms);
    }
    mqtt_collect(t);
    if (sub_pending_) {
        mqtt_timeout_event_.schedule_in(mqtt_pkt_timeout_);
    }
}

void Modem::cmd_qmtpubex(const std::vector<std::string>& a) {
    long idx = 0;
    long msgid = 0;
    long qos = 0;
    long retain = 0;
    long len = 0;
    if (a.size() < 6 || !to_int(a[0], idx) || !to_int(a[1], msgid) || !to_int(a[2], qos) ||
        !to_int(a[3], retain) || !to_int(a[5], len) || a[4].empty() || len < 0 ||
        static_cast<size_t>(len) > timing_.publish_max || qos != 0) {
        error();
        return;
    }
    if (idx != 0 || mqtt_state_ != Mqtt::kConnected) {
        error();
        return;
    }
    const std::string topic = a[4];
    // The prompt, without line framing, behind what is queued (see `prompt_delay`).
    const Cycles prompt = latency(timing_.prompt_delay);
    if (timing_.prompt_joins_notices && !out_.empty() &&
        out_.back().bytes.find("+QMTRECV") != std::string::npos) {
        out_.back().bytes += '>';
        out_.back().prompt = true;
    } else {
        emit(">", timing_.prompt_delay != 0 && !out_.empty() ? prompt
                                                             : latency(timing_.response_latency));
        out_.back().prompt = true;
    }
    enter_data(static_cast<size_t>(len), kWhenPromptSent, from_s(10),
               [this, topic, msgid, len, retain](std::string payload) {
                   if (payload.size() < static_cast<size_t>(len)) {
                       error();
                       return;
                   }
                   const bool sent =
                       mqtt_state_ == Mqtt::kConnected &&
                       mqtt_->publish(topic, payload, timing_.wall_timeout_ms, retain == 1);
                   if (on_publish) {
                       on_publish(topic, payload, sent);
                   }
                   ok();
                   answer("+QMTPUBEX: 0," + std::to_string(msgid) + "," + (sent ? "0" : "2"),
                          latency(timing_.response_latency + timing_.network_latency));
               });
}

void Modem::cmd_qmtdisc(const std::vector<std::string>& a) {
    long idx = 0;
    if (a.empty() || !to_int(a[0], idx) || idx != 0) {
        error();
        return;
    }
    if (mqtt_state_ == Mqtt::kClosed) {
        error();
        return;
    }
    ok();
    // The client must say goodbye before mqtt_close() replaces it with a fresh one.
    mqtt_->disconnect();
    mqtt_close(Mqtt::kClosed);
    answer("+QMTDISC: 0,0", latency(timing_.response_latency + timing_.network_latency));
}

bool Modem::mqtt_connected() const {
    return mqtt_state_ == Mqtt::kConnected && mqtt_->connected();
}

uint64_t Modem::mqtt_loops() const {
    // Loops of clients already replaced plus those of the present one, so the total does not fall
    // back at a reconnect.
    return mqtt_loops_done_ + mqtt_->loops();
}

void Modem::drop_mqtt() {
    mqtt_->drop();
    mqtt_last_look_ns_ = 0;  // the next poll looks
    look_soon();
}

void Modem::mqtt_close(Mqtt to) {
    mqtt_loops_done_ += mqtt_->loops();
    new_mqtt_client();
    mqtt_state_ = to;
    mqtt_changed_at_ = sched_.now();
    sub_pending_ = false;
    mqtt_event_.cancel();
    mqtt_timeout_event_.cancel();
    mqtt_ready_event_.cancel();
}

void Modem::new_mqtt_client() {
    mqtt_ = std::make_unique<ModemMqtt>();
    // Whatever wait of the loop reads it, it is taken in virtual time at once.
    mqtt_->on_event = [this] {
        if (!mqtt_ready_event_.pending()) {
            mqtt_ready_event_.schedule_in(0);
        }
    };
}

void Modem::schedule_mqtt_poll() {
    mqtt_period_ = timing_.mqtt_poll;
    if (!paced_ && !mqtt_event_.pending()) {
        mqtt_event_.schedule_in(mqtt_period_);
    }
}

void Modem::hold_mqtt(int wall_ms) {
    mqtt_hold_ms_ = wall_ms;
    look_soon();
}

void Modem::look_soon() {
    // The next look comes at the shortest period, not at the end of a lengthened one.
    mqtt_period_ = timing_.mqtt_poll;
    if (!paced_ && mqtt_event_.pending() && mqtt_event_.when() > sched_.now() + mqtt_period_) {
        mqtt_event_.schedule_in(mqtt_period_);
    }
}

// What the client has received since the last look: the answer to a pending request, incoming
// messages, a lost link. `at`: delay of the notices from now.
void Modem::mqtt_collect(Cycles at) {
    const Cycles now = sched_.now();
    if (mqtt_not_before_ > now + at) {
        at = mqtt_not_before_ - now;
    }
    if (mqtt_state_ == Mqtt::kConnecting && mqtt_->connack()) {
        mqtt_timeout_event_.cancel();
        const int rc = mqtt_->connack_rc();
        answer("+QMTCONN: 0,0," + std::to_string(rc), at);
        if (rc == 0) {
            mqtt_state_ = Mqtt::kConnected;
            mqtt_changed_at_ = sched_.now() + at;
        } else {
            // The broker refused and closes its end; the network stays open for another try.
            mqtt_close(Mqtt::kOpen);
            return;
        }
    }
    if (sub_pending_ && mqtt_->suback()) {
        mqtt_timeout_event_.cancel();
        sub_pending_ = false;
        const int granted = mqtt_->granted();
        const std::string head = "+QMTSUB: 0," + std::to_string(sub_msgid_) + ",";
        answer(granted >= 0 && granted <= 2 ? head + "0," + std::to_string(granted) : head + "2",
               at);
    }
    std::vector<ModemMqtt::Message> msgs;
    mqtt_->take_messages(msgs);
    for (const auto& m : msgs) {
        if (m.payload.size() > timing_.recv_max && !timing_.recv_oversize_whole) {
            mqtt_recv_dropped_++;
            continue;
        }
        const std::string len = mqtt_recv_len_ ? std::to_string(m.payload.size()) + "," : "";
        emit(std::string(kCrLf) + "+QMTRECV: 0,0,\"" + m.topic + "\"," + len + "\"" + m.payload +
                 "\"" + kCrLf,
             at, timing_.notice_gap);
        if (on_receive) {
            on_receive(m.topic, m.payload);
        }
    }
    if (mqtt_->lost() && mqtt_state_ != Mqtt::kClosed) {
        if (mqtt_state_ == Mqtt::kConnecting) {
            answer("+QMTCONN: 0,2", at);
        }
        mqtt_close(Mqtt::kClosed);
        answer("+QMTSTAT: 0,1", at);
    }
}

void Modem::keep_links_alive() {
    if (state_ == State::kRunning) {
        mqtt_->keep_alive();
    }
}

void Modem::mqtt_poll() {
    if (state_ != State::kRunning || mqtt_state_ < Mqtt::kConnecting) {
        return;
    }
    const int hold = mqtt_hold_ms_;
    mqtt_hold_ms_ = 0;
    const bool pending = mqtt_state_ == Mqtt::kConnecting || sub_pending_;
    const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
    const size_t bursts = out_.size();
    if (hold > 0 || pending ||
        now_ns - mqtt_last_look_ns_ >= int64_t{timing_.mqtt_poll_wall_ms} * 1000000) {
        mqtt_last_look_ns_ = now_ns;
        mqtt_->wait(hold);
        mqtt_collect(latency(timing_.burst_gap));
        if (hold > 0 || pending || out_.size() != bursts) {
            mqtt_period_ = timing_.mqtt_poll;
        }
    } else {
        // Sooner than the wall clock lets it look: the next look comes later in virtual time.
        mqtt_period_ = std::min(std::max(mqtt_period_, timing_.mqtt_poll) * 2,
                                std::max(timing_.mqtt_poll_max, timing_.mqtt_poll));
    }
    if (mqtt_state_ >= Mqtt::kConnecting && !paced_) {
        mqtt_event_.schedule_in(std::max(mqtt_period_, timing_.mqtt_poll));
    }
}

// The packet time-out of the pending CONNECT or SUBSCRIBE.
void Modem::mqtt_timeout() {
    if (state_ != State::kRunning) {
        return;
    }
    // A last look, so that an answer already received counts even though the time-out has fired.
    mqtt_->wait(0);
    const Cycles t = latency(timing_.burst_gap);
    mqtt_collect(t);
    const bool connecting = mqtt_state_ == Mqtt::kConnecting;
    if (!connecting && !sub_pending_) {
        return;
    }
    // A retry here renews the wait and, if asked for, sends a notice. With 5 s and 3 retries the
    // notices come at 5, 10 and 15 s and the failure at 20 s.
    if (mqtt_attempts_ < mqtt_pkt_retries_) {
        mqtt_attempts_++;
        if (mqtt_pkt_notice_) {
            answer(connecting ? std::string("+QMTCONN: 0,1")
                              : "+QMTSUB: 0," + std::to_string(sub_msgid_) + ",1",
                   t);
        }
        mqtt_timeout_event_.schedule_in(mqtt_pkt_timeout_);
        return;
    }
    if (connecting) {
        answer("+QMTCONN: 0,2", t);
        mqtt_->close();
        // The timing profile decides whether an unanswered connect also ends the network, with its
        // own status notice, or leaves it open for another try.
        if (timing_.connack_timeout_stat) {
            mqtt_close(Mqtt::kClosed);
            answer("+QMTSTAT: 0,4", t);
        } else {
            mqtt_close(Mqtt::kOpen);
        }
        return;
    }
    // A failed subscribe leaves the session connected, and clearing the flag lets the host try
    // again.
    sub_pending_ = false;
    answer("+QMTSUB: 0," + std::to_string(sub_msgid_) + ",2", t);
}

}  // namespace sim
