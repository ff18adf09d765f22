// Model of the EC800M LTE modem on the gateway's USART0, with its supply, power-key and reset
// lines.
//
// Wire face: characters from the chip's TX arrive through on_char(); answers go out through a
// SerialTx connected to the chip's RX with connect(). Pins (attach_pins):
//   PD2  supply enable: the modem is powered while it is high; low cuts the power (the modem
//        forgets everything but its files).
//   PC1  PWRKEY, wired straight to the module: low presses the key. The modem turns on once the
//        key has been held for `power_key_hold` while powered (at the release of the reset if
//        that comes later), then prints "RDY" after `boot_time`.
//   PB8  RESET_N, wired straight: low holds the modem in reset (off and silent); releasing it
//        does not turn the modem on by itself, the key does.
// The gateway's sequence (PC1 low for 1120 ms, PB8 low during its first 320 ms) turns the modem
// on 500 ms into the key press; with the default boot time "RDY" comes 180 ms after the
// sequence has ended (after the firmware's one look for it), and the firmware's data bearer
// commands, sent 250 ms after the sequence, are answered.
//
// Control face: timing parameters, the host-name mapping that sends the modem's HTTP and MQTT
// connections to test servers on loopback, the file system (kept in memory and, when a folder is
// given, mirrored to it so that it survives the process), fault controls, and a transcript of
// the command lines received.
//
// Network calls (HTTP through libcurl's multi interface, MQTT through libmosquitto's external
// loop) go on in the wait loop of the thread that drives the modem (io/wait_loop.h); nothing
// blocks it. How the answers meet virtual time depends on the board:
//   - Paced to real time (attach() to a realtime board, or set_paced): virtual time keeps to the
//     wall clock, so nothing is held. A request goes out; its answer (the HTTP response, the
//     CONNACK, the SUBACK), an incoming message or a lost link is taken as the loop reads it and
//     appears at the modelled latency after that, never before the command's own network
//     latency has passed. No periodic look at the broker.
//   - Faster than real time: virtual time holds while the server answers, within a wall-clock
//     bound: until the HTTP response has come (at most `wall_timeout_ms`), and for a CONNECT or
//     SUBSCRIBE a short bound (`answer_hold_ms`). Without an answer by then, the model waits on
//     in virtual time as the module does: the packet time-out and retransmissions of
//     AT+QMTCFG="timeout" (5 s, 3 times by default), then the failure result ("+QMTCONN: 0,2",
//     "+QMTSUB: 0,<msgid>,2") and, for a CONNACK that never came, "+QMTSTAT: 0,4". So a
//     listener that accepts TCP and never speaks MQTT costs a run that bound, not the broker
//     library's own time-outs. The answer that came appears at a modelled latency. Incoming
//     messages and a broker that went away are looked for at a periodic look in virtual time
//     (`mqtt_poll`); while nothing is pending the loop is looked at no more often than every
//     `mqtt_poll_wall` of wall time, which keeps a fast run from spending its time in system
//     calls, and a look that comes sooner than that doubles the period, up to `mqtt_poll_max`,
//     so that a fast board does not break its run fifty times a virtual second to read the
//     clock (a request, a hold or a found message brings it back to `mqtt_poll`). What the loop
//     reads meanwhile (in another model's hold) is taken at once.
//
// Where the model differs from the real modem:
//   - No radio: the data bearer is always available once "AT+QIACT" has been answered (and also
//     before: the HTTP and MQTT commands do not check it).
//   - AT+QMTOPEN only probes the TCP port; the MQTT connection itself (libmosquitto's own socket)
//     is made at AT+QMTCONN. A retransmission is a further wait: the CONNECT or SUBSCRIBE went
//     out once. The keep-alive runs on libmosquitto's wall clock, so a broker that falls silent
//     while connected is noticed in wall time, not after the module's ping time-out.
//   - A second AT+QMTCONN or AT+QMTSUB while one is under way is refused ("ERROR").
//   - Only MQTT client 0 and one HTTP context exist; QoS 0 only for publishing; one file handle
//     at a time (the handle number is a parameter).
//   - Data phases are not echoed; commands are case-insensitive only in their name.
//   - Unknown commands and anything malformed get "ERROR"; file errors "+CME ERROR: <n>".
//   - The echo, each answer (an information response together with its "OK") and each notice
//     are bursts of their own, `burst_gap` apart at least. AT+QFDWL's "CONNECT" line, the file
//     and its trailer are one burst, or two `download_gap` apart.
//   - AT+QMTPUBEX refuses (ERROR, no prompt) a length above `publish_max`; a length of 0 is
//     taken (nothing follows the prompt: with the retain flag it clears the topic's retained
//     message), inferred: the manuals give no lower bound.
//   - Incoming messages: AT+QMTCFG="recv/mode",<idx>,0[,<len_enable>] chooses whether the
//     "+QMTRECV" notice carries the payload's length; mode 1 (messages kept in the module and
//     read with AT+QMTRECV) is not modelled and refused (ERROR). The payload stands in the notice
//     as it came, unescaped. The largest message the client takes (`recv_max`) is not documented
//     for this module and differs across the family (inferred: a parameter); a longer one is
//     dropped by the module without a word, or, with `recv_oversize_whole`, handed over whole
//     in one notice however long, the host's receiver's worst case.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "board/pins.h"
#include "board/serial_line.h"
#include "board/sim_time.h"

namespace sim {

struct ModemTiming {
    Cycles power_key_hold = from_ms(500);
    // From turning on to "RDY". The real module needs a few seconds; the gateway sends its
    // first command 250 ms after its power-key sequence, and the default lets that be answered.
    Cycles boot_time = from_ms(800);
    // Start-up notices after "RDY", each its own burst this long after the previous one.
    std::vector<std::string> boot_urcs{"+CFUN: 1", "+CPIN: READY"};
    Cycles boot_urc_gap = from_ms(10);
    // From the end of a command line to the answer of a local command (a separate burst from
    // the echo when longer than a character time).
    Cycles response_latency = from_ms(60);
    // AT+QIACT's "OK": the network has to activate the context first.
    Cycles pdp_activation = from_ms(400);
    // From "OK" to the result notice of a network command (QMTOPEN, QMTCONN, QMTSUB, QHTTPGET,
    // QHTTPREADFILE, QMTPUBEX), added to the time the server took, which is not modelled.
    Cycles network_latency = from_ms(300);
    // Idle line between the end of AT+QFDWL's "CONNECT" line and the first byte of the file.
    // 0: the file follows the line at once, in the same burst, as the real modem sends it (it
    // documents no pause there). Otherwise the file is a burst of its own, this long after the
    // line and never less than `burst_gap`; a pause shorter than a character time does not end a
    // burst for the receiver either.
    Cycles download_gap = 0;
    // Least idle time between two bursts of the model.
    Cycles burst_gap = from_ms(1);
    // How often the MQTT client looks for incoming messages and a lost broker.
    Cycles mqtt_poll = from_ms(20);
    // The longest the period grows to while the looks find the wall-clock bound not yet passed.
    Cycles mqtt_poll_max = from_s(1);
    // Least wall time between two looks at the broker's socket while no request is pending.
    int mqtt_poll_wall_ms = 5;
    // Wall time that virtual time holds for the broker's answer to a request.
    int answer_hold_ms = 500;
    // The MQTT client's packet time-out and retransmissions (AT+QMTCFG="timeout" sets them; these
    // are the module's defaults) and whether each retransmission is reported.
    Cycles mqtt_packet_timeout = from_s(5);
    int mqtt_retries = 3;
    bool mqtt_timeout_notice = false;
    // After the last CONNECT retransmission without a CONNACK the client closes with
    // "+QMTSTAT: 0,4" (inferred from the error code's meaning: a parameter).
    bool connack_timeout_stat = true;
    // Largest AT+QMTPUBEX payload.
    size_t publish_max = 32768;
    // Where AT+QMTPUBEX's prompt stands. The manual gives it no bound and says nothing of the
    // notices around it: URCs may come between a command and its answer, and the module's output
    // keeps its order, so the prompt leaves behind every notice queued before it. Its data phase
    // begins when the prompt is out. `prompt_delay`: with notices queued at the command, the
    // prompt is held this long after the command line, the notices that come meanwhile going
    // first, or until the stream ends (the module busy with a stream of notices; worst case
    // inferred, a parameter). `prompt_joins_notices`: the prompt goes out in the same
    // burst as the notice queued last before it (the module writes its output without a pause).
    Cycles prompt_delay = 0;
    bool prompt_joins_notices = false;
    // Least idle line before each "+QMTRECV" notice: the module hands on the messages it holds
    // one at a time, this far apart (0: as fast as the line takes them). The manual gives the
    // forwarding no pace (inferred: a parameter); a slow one keeps a stream of notices, and an
    // answer queued behind it, going for seconds after a burst of messages has come.
    Cycles notice_gap = 0;
    // Largest incoming message the MQTT client passes on, and what becomes of a longer one.
    size_t recv_max = 4096;
    bool recv_oversize_whole = false;
    // Handle that AT+QFOPEN hands out.
    int file_handle = 1;
    // Wall-clock bound of one network operation.
    int wall_timeout_ms = 20000;
};

// Fault controls for tests.
struct ModemFaults {
    bool silent = false;               // hears and answers nothing, not even the echo
    Cycles extra_latency = 0;          // added to every answer
    bool error_all = false;            // every command answered with "ERROR"
    std::set<std::string> error_cmds;  // these commands ("+QMTOPEN", "+QHTTPGET") answer "ERROR"
    // These AT+QMTCFG settings ("recv/mode", "qmtping") answer "ERROR" and are left as they were:
    // the manual allows ERROR for any of them (a module of the family without the setting).
    std::set<std::string> error_cfgs;
    bool http_fail = false;          // the HTTP request fails ("+QHTTPGET: 716")
    int http_status = 0;             // when not 0: the server's status is replaced by this
    unsigned corrupt_downloads = 0;  // next N AT+QFDWL transfers carry one flipped byte
    bool broker_down = false;        // QMTOPEN fails ("+QMTOPEN: 0,-1")
};

struct ModemLine {
    Cycles at;         // end of the line (its CR)
    std::string text;  // without CR/LF
};

class ModemMqtt;
class ModemHttp;
class Board;

class Modem : public SerialSink {
  public:
    explicit Modem(Scheduler& scheduler, ModemTiming timing = {}, std::string name = "modem");
    ~Modem() override;
    Modem(const Modem&) = delete;
    Modem& operator=(const Modem&) = delete;

    // --- wire face -----------------------------------------------------------------------------
    // Where the modem's characters go (the chip's USART0 receiver).
    void connect(SerialSink* chip_rx) { tx_.connect(chip_rx); }
    // A character from the chip's USART0 TX.
    void on_char(const WireChar& c) override;
    // Watches the supply (PD2), power key (PC1) and reset (PB8) lines. The pin bus keeps the
    // watchers, so the modem must outlive every pin change (destroy it after the board).
    void attach_pins(PinBus& pins, Pin supply = {'D', 2}, Pin power_key = {'C', 1},
                     Pin reset = {'B', 8});
    // Joins the modem to a board: USART0 both ways and the three pins above.
    void attach(Board& board);
    // Powers the modem on at once (no pins): for tests of the AT dialogue alone.
    void power_on_now();

    // --- control face --------------------------------------------------------------------------
    ModemTiming& timing() { return timing_; }
    ModemFaults& faults() { return faults_; }
    // Connections to `host` (any port) go to 127.0.0.1:`port` instead.
    void map_host(const std::string& host, uint16_t port);
    bool running() const { return state_ == State::kRunning; }
    // Whether virtual time keeps to the wall clock (see above); attach() takes the board's.
    void set_paced(bool paced);
    bool paced() const { return paced_; }
    bool powered() const { return supply_; }
    // Times the modem printed "RDY", and when it last did.
    unsigned boots() const { return boots_; }
    Cycles booted_at() const { return booted_at_; }

    // File system. Names without the "UFS:" prefix.
    void use_folder(const std::string& dir);  // mirrors the files to a host folder (loads it)
    std::optional<std::vector<uint8_t>> file(const std::string& name) const;
    std::optional<std::string> file_text(const std::string& name) const;
    void set_file(const std::string& name, const std::vector<uint8_t>& data);
    void set_file(const std::string& name, const std::string& text);
    void delete_file(const std::string& name);
    std::vector<std::string> file_names() const;

    // MQTT: the broker drops the connection now (the modem then reports "+QMTSTAT: 0,1").
    void drop_mqtt();
    bool mqtt_connected() const;
    // When the modem last reported its MQTT connection made ("+QMTCONN: 0,0,0") or closed.
    Cycles mqtt_changed_at() const { return mqtt_changed_at_; }
    // The next MQTT poll waits up to `wall_ms` for a message or a link change before it looks,
    // so that a fast run does not pass a message a test has just sent (paced: no effect, what
    // comes is taken as it comes).
    void hold_mqtt(int wall_ms);
    // Called when a payload given with AT+QMTPUBEX has been handed to the broker (`sent`) or
    // could not be (the link was down), and for every "+QMTRECV" notice the modem prints.
    std::function<void(const std::string& topic, const std::string& payload, bool sent)> on_publish;
    std::function<void(const std::string& topic, const std::string& payload)> on_receive;
    // Times the MQTT client library was asked to read or write, over every connection.
    uint64_t mqtt_loops() const;
    // Incoming messages the client dropped for their size (past `recv_max`).
    uint64_t mqtt_recv_dropped() const { return mqtt_recv_dropped_; }

    // While the core stands under a debugger no poll event comes, as virtual time stands still:
    // the board's owner calls this instead, so the broker connection stays alive (on the wall
    // clock) and what arrives meanwhile is delivered at the next poll, in virtual time.
    void keep_links_alive();

    // Command lines received, oldest first.
    const std::vector<ModemLine>& lines() const { return lines_; }
    void clear_lines() { lines_.clear(); }
    // Every byte the modem has sent, echo included (since the last clear).
    const std::string& sent() const { return sent_; }
    void clear_sent() { sent_.clear(); }

    // Helpers for the network clients.
    std::string resolve_host(const std::string& host, uint16_t& port) const;
    std::string connect_to(const std::string& host, uint16_t port) const;  // curl CONNECT_TO

  private:
    enum class State : uint8_t { kOff, kBooting, kRunning };
    enum class Mode : uint8_t { kCommand, kAwaitData, kData };
    struct Burst {
        Cycles when;
        std::string bytes;
        Cycles gap = 0;       // least idle line before it, when longer than `burst_gap`
        bool prompt = false;  // ends with AT+QMTPUBEX's prompt: the data phase starts after it
    };
    struct OpenFile {
        std::string name;
        size_t pos = 0;
    };

    // Power.
    void on_supply(bool level);
    void on_key(bool level);
    void on_reset_pin(bool level);
    void turn_off();
    void on_key_held();
    void check_turn_on();
    void turn_on();
    void on_booted();

    // Output.
    void answer(const std::string& text, Cycles delay);  // CR LF text CR LF
    // Raw bytes as one burst, `gap` at least after the previous one (`burst_gap` if longer).
    void emit(std::string bytes, Cycles delay, Cycles gap = 0);
    void info_ok(const std::string& text);  // a response line and "OK", one burst
    void send_due();
    Cycles latency(Cycles base) const { return base + faults_.extra_latency; }

    // Commands.
    void on_line(const std::string& line);
    void execute(const std::string& line);
    // Takes `len` data bytes once the prompt (sent `prompt_at` from now; kWhenPromptSent: when
    // the burst that carries it has gone out) is out, or what came within `timeout` after it.
    void enter_data(size_t len, Cycles prompt_at, Cycles timeout,
                    std::function<void(std::string)> done);
    static constexpr Cycles kWhenPromptSent = ~Cycles(0);
    void start_data();
    void data_timeout();
    void ok() { answer("OK", latency(timing_.response_latency)); }
    void error() { answer("ERROR", latency(timing_.response_latency)); }
    void cme(int code) {
        answer("+CME ERROR: " + std::to_string(code), latency(timing_.response_latency));
    }

    void cmd_qhttpurl(const std::vector<std::string>& a);
    void cmd_qhttpget(const std::vector<std::string>& a);
    void cmd_qhttpreadfile(const std::vector<std::string>& a);
    void cmd_qfdwl(const std::vector<std::string>& a);
    void cmd_qfopen(const std::vector<std::string>& a);
    void cmd_qfwrite(const std::vector<std::string>& a);
    void cmd_qfread(const std::vector<std::string>& a);
    void cmd_qfseek(const std::vector<std::string>& a);
    void cmd_qfclose(const std::vector<std::string>& a);
    void cmd_qfdel(const std::vector<std::string>& a);
    void cmd_qflst(const std::vector<std::string>& a);
    void cmd_qmtcfg(const std::vector<std::string>& a);
    void cmd_qmtopen(const std::vector<std::string>& a);
    void cmd_qmtconn(const std::vector<std::string>& a);
    void cmd_qmtsub(const std::vector<std::string>& a);
    void cmd_qmtpubex(const std::vector<std::string>& a);
    void cmd_qmtdisc(const std::vector<std::string>& a);

    // Files.
    static std::string file_name(const std::string& arg);
    void store(const std::string& name);  // mirrors one file to the folder

    // MQTT.
    enum class Mqtt : uint8_t { kClosed, kOpen, kConnecting, kConnected };
    void mqtt_poll();
    void mqtt_timeout();
    void mqtt_collect(Cycles at);  // answers what the client received
    void mqtt_close(Mqtt to);
    void new_mqtt_client();
    void schedule_mqtt_poll();
    void look_soon();
    void http_done();

    Scheduler& sched_;
    Cycles booted_at_ = 0;
    Cycles mqtt_changed_at_ = 0;
    ModemTiming timing_;
    ModemFaults faults_;
    std::string name_;
    SerialTx tx_;
    Event send_event_;
    Event boot_event_;
    Event key_event_;
    Event data_event_;
    Event data_start_event_;
    Event mqtt_event_;
    Event mqtt_timeout_event_;
    Event mqtt_ready_event_;  // the client has read something
    Event http_event_;        // the HTTP request has ended

    // Power.
    PinBus* pins_ = nullptr;
    bool supply_ = false;
    bool key_pressed_ = false;
    bool key_held_ = false;
    bool in_reset_ = false;
    State state_ = State::kOff;
    unsigned boots_ = 0;
    unsigned urcs_left_ = 0;

    // Line discipline.
    bool echo_ = true;
    Mode mode_ = Mode::kCommand;
    std::string line_;
    std::string data_;
    size_t data_len_ = 0;
    Cycles data_timeout_ = 0;
    std::function<void(std::string)> data_done_;
    std::deque<Burst> out_;
    Cycles last_burst_end_ = 0;  // end of the last burst's last character
    std::vector<ModemLine> lines_;
    std::string sent_;

    bool paced_ = false;

    // HTTP.
    std::unique_ptr<ModemHttp> http_;
    bool http_pending_ = false;
    Cycles http_not_before_ = 0;  // the result notice comes no earlier
    std::map<std::string, uint16_t> host_map_;
    std::string http_url_;
    bool http_have_response_ = false;
    long http_status_ = 0;
    std::string http_body_;

    // Files.
    std::map<std::string, std::vector<uint8_t>> files_;
    std::string folder_;
    std::optional<OpenFile> open_;

    // MQTT.
    std::unique_ptr<ModemMqtt> mqtt_;
    Mqtt mqtt_state_ = Mqtt::kClosed;
    std::string mqtt_host_;
    uint16_t mqtt_port_ = 0;
    int mqtt_keepalive_ = 120;
    bool mqtt_recv_len_ = false;  // "+QMTRECV" carries the payload length
    uint64_t mqtt_recv_dropped_ = 0;
    int mqtt_hold_ms_ = 0;
    Cycles mqtt_not_before_ = 0;  // a request's result notice comes no earlier
    // AT+QMTCFG="timeout" of client 0.
    Cycles mqtt_pkt_timeout_ = 0;
    int mqtt_pkt_retries_ = 0;
    bool mqtt_pkt_notice_ = false;
    // The request waiting for its answer: its retransmissions so far.
    int mqtt_attempts_ = 0;
    bool sub_pending_ = false;
    long sub_msgid_ = 0;
    int64_t mqtt_last_look_ns_ = 0;
    Cycles mqtt_period_ = 0;        // of the periodic look, from mqtt_poll to mqtt_poll_max
    uint64_t mqtt_loops_done_ = 0;  // of the clients already closed
};

}  // namespace sim
