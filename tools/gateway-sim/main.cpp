// gateway-sim: starts a gateway on the virtual board with everything it talks to.
//
// By default: mosquitto on a free loopback port, an HTTP configuration server on loopback that
// serves the example configuration document at the URL the firmware builds, the simulated field
// devices on the RS-485 bus, and a subscriber that prints every message on the gateway's topic.
// Virtual time is paced to the wall clock unless --fast is given.
#include <CLI/CLI.hpp>
#include <cjson/cJSON.h>
#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <functional>
#include <map>
#include <thread>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

#include "board/debug_target.h"
#include "board/gdb_server.h"
#include "devices/modem_mqtt.h"
#include "console.h"
#include "control.h"
#include "fleet.h"
#include "gateway_rig.h"
#include "gw_maint.h"
#include "io/wait_loop.h"
#include "web_face.h"
#include "peers.h"

namespace {

// Set by the signal handler and polled by the main loop, the wait for the terminal's program and
// the final wait for messages.
std::atomic<bool> g_stop{false};
// The signal that asked for the stop, kept for the exit status on_stop_overdue gives.
volatile sig_atomic_t g_signal = 0;

// SIGINT and SIGTERM ask the run to end; a firmware that never reaches a pre-emption point would
// keep the board from returning to the loop that looks, so the process ends by itself a few
// seconds later in any case.
void on_stop_signal(int sig) {
    g_stop = true;
    g_signal = sig;
    // Arms SIGALRM for five seconds from now. A run that ends in time takes the alarm with it;
    // another Ctrl-C starts the five seconds again.
    alarm(5);
}
void on_stop_overdue(int) {
    // _exit may be called from a signal handler and runs no destructors. The status follows the
    // shell's custom of 128 plus the signal: 130 after SIGINT, 143 after SIGTERM.
    _exit(128 + (g_signal != 0 ? g_signal : SIGTERM));
}
// Keeps each output line whole, as say() is called from callbacks as well as from the main loop.
std::mutex g_out;

void say(const std::string& tag, const std::string& text) {
    std::lock_guard<std::mutex> lock(g_out);
    // std::endl flushes, so a line shows at once even when the output goes into a pipe.
    std::cout << "[" << tag << "] " << text << std::endl;
}

struct Options {
    bool fast = false;
    std::string broker_host;
    uint16_t broker_port = 0;
    std::string config_file;
    std::array<uint32_t, 3> uid{0x34373233u, 0x0A3B1C2Du, 0x47584931u};
    std::string vcd;
    std::string serial_log;
    double duration_s = 0;  // 0: until Ctrl-C
    double progress_s = 0;
    long interval_ms = -1;  // -1: as the document says
    std::string modem_files;
    bool rs485_pty = false;
    bool maint_pty = false;
    std::string elf;  // empty: the host build
    std::string rs485_dev;
    std::string maint_dev;
    std::string real;  // device identifiers, comma-separated, or "all"
    long hold_ms = 1000;
    int gdb_port = -1;  // -1: no debugger server
    bool gdb_wait = false;
    bool precise = false;
    int web_port = -1;  // -1: no HTTP face
    std::string web_bind = "127.0.0.1";
};

// A check of an option's text: true when it is acceptable. What it accepts is said in the
// option's table line, and that is what a user who typed something else is told.
using TextCheck = std::function<bool(const std::string&)>;

template <typename T>
TextCheck number_in(T lo, T hi, bool lo_open = false) {
    return [=](const std::string& s) {
        T v{};
        if (s.empty() || std::isspace(static_cast<unsigned char>(s[0])) ||
            !CLI::detail::lexical_cast(s, v)) {
            return false;
        }
        if constexpr (std::is_floating_point_v<T>) {
            if (!std::isfinite(v)) {
                return false;
            }
        }
        return (lo_open ? v > lo : v >= lo) && v <= hi;
    };
}

bool any_text(const std::string& s) {
    return !s.empty();
}

// A hexadecimal 32-bit word: 1 to 8 digits, with or without 0x.
bool hex_word(const std::string& w, uint32_t* out) {
    const size_t skip = (w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) ? 2 : 0;
    const size_t digits = w.size() - skip;
    if (digits == 0 || digits > 8 ||
        w.find_first_not_of("0123456789abcdefABCDEF", skip) != std::string::npos) {
        return false;
    }
    if (out != nullptr) {
        *out = static_cast<uint32_t>(std::stoul(w.substr(skip), nullptr, 16));
    }
    return true;
}

bool parse_uid(const std::string& s, std::array<uint32_t, 3>* out) {
    std::array<uint32_t, 3> words{};
    size_t at = 0;
    for (size_t k = 0; k < 3; ++k) {
        const size_t comma = s.find(',', at);
        if ((comma == std::string::npos) != (k == 2)) {
            return false;
        }
        if (!hex_word(s.substr(at, comma == std::string::npos ? std::string::npos : comma - at),
                      &words[k])) {
            return false;
        }
        at = comma + 1;
    }
    if (out != nullptr) {
        *out = words;
    }
    return true;
}

bool ipv4(const std::string& s) {
    in_addr a{};
    return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool readable_file(const std::string& s) {
    return !s.empty() && std::ifstream(s).good();
}

// The runner's options, one line each: name, value, what it accepts, what it does.
class OptionTable {
  public:
    explicit OptionTable(CLI::App& app) : app_(app) {}

    template <typename T>
    CLI::Option* value(const std::string& name, T& var, const std::string& value_name,
                       const std::string& accepts, TextCheck check, const std::string& help) {
        CLI::Option* opt = app_.add_option(name, var, help);
        return finish(opt, name, value_name, accepts, std::move(check));
    }
    // An option whose text is taken apart by `take` once it has passed `check`.
    CLI::Option* text(const std::string& name, std::function<void(const std::string&)> take,
                      const std::string& value_name, const std::string& accepts, TextCheck check,
                      const std::string& help) {
        CLI::Option* opt = app_.add_option_function<std::string>(name, std::move(take), help);
        return finish(opt, name, value_name, accepts, std::move(check));
    }
    CLI::Option* flag(const std::string& name, bool& var, const std::string& help) {
        accepts_[name] = "no value";
        return app_.add_flag(name, var, help)->disable_flag_override();
    }

    // The one line for an option the user got wrong.
    std::string complaint(const CLI::Error& e, const std::vector<std::string>& args) const {
        const std::string what = e.what();
        if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
            // CLI11 lists them last first.
            std::istringstream listed(what.substr(what.find(": ") + 2));
            std::vector<std::string> extras{std::istream_iterator<std::string>(listed), {}};
            return "not an option: " + extras.back() + " (gateway-sim --help lists the options)";
        }
        for (const auto& [name, accepts] : accepts_) {
            // A flag given a value is named without its dashes.
            if (what.rfind(name + ":", 0) != 0 && what.rfind(name + " ", 0) != 0 &&
                what.rfind(name.substr(2) + " ", 0) != 0) {
                continue;
            }
            return name + " takes " + accepts + given(name, args);
        }
        return what;
    }

  private:
    CLI::Option* finish(CLI::Option* opt, const std::string& name, const std::string& value_name,
                        const std::string& accepts, TextCheck check) {
        accepts_[name] = accepts;
        opt->type_name(value_name);
        opt->check(CLI::Validator(
            [check](std::string& s) { return check(s) ? std::string() : std::string("no"); }, "",
            ""));
        return opt;
    }
    // What was typed for the option: its last value, or that it had none.
    static std::string given(const std::string& name, const std::vector<std::string>& args) {
        std::string out = ", and was given none";
        for (size_t i = 0; i < args.size(); ++i) {
            if (args[i] == name && i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0) {
                out = ", not '" + args[i + 1] + "'";
            } else if (args[i].rfind(name + "=", 0) == 0) {
                out = ", not '" + args[i].substr(name.size() + 1) + "'";
            }
        }
        return out;
    }

    CLI::App& app_;
    std::map<std::string, std::string> accepts_;
};

// The options' help, each description wrapped to the terminal's customary 100 columns.
class WrappingFormatter : public CLI::Formatter {
  public:
    static constexpr size_t kWidth = 100;
    std::string make_option_desc(const CLI::Option* opt) const override {
        const std::string text = CLI::Formatter::make_option_desc(opt);
        const size_t room = kWidth - get_column_width();
        std::string out;
        size_t line = 0;
        std::istringstream words(text);
        std::string w;
        while (words >> w) {
            if (line > 0 && line + 1 + w.size() > room) {
                out += "\n";
                line = 0;
            } else if (line > 0) {
                out += " ";
                ++line;
            }
            out += w;
            line += w.size();
        }
        return out;
    }
};

// Parses the command line into `o`; a wrong option ends the process with one line and status 2,
// --help with the options and status 0.
void parse_args(int argc, char** argv, Options& o) {
    CLI::App app(
        "Runs the gateway firmware on the virtual board against a real MQTT broker and a real\n"
        "HTTP configuration server, and shows its start-up, its maintenance-port log, every\n"
        "telemetry message and every command reply.",
        "gateway-sim");
    app.footer("Check a document first with: gateway-check FILE");
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.formatter(std::make_shared<WrappingFormatter>());
    app.get_formatter()->column_width(28);
    app.set_help_flag("-h,--help", "this text");
    OptionTable t(app);

    // clang-format off
    t.flag("--fast", o.fast, "run as fast as possible instead of in real time");
    t.text("--broker", [&](const std::string& s) { rig::parse_broker(s, &o.broker_host, &o.broker_port); },
           "HOST[:PORT]", "a host and a port 1 to 65535 (1883 if left out)",
           [](const std::string& s) { return rig::parse_broker(s, nullptr, nullptr); },
           "use this MQTT broker instead of starting mosquitto");
    t.value("--config", o.config_file, "FILE", "a readable file", readable_file,
            "serve this configuration document (white space allowed; it is served in the compact "
            "form the firmware parses)");
    t.text("--uid", [&](const std::string& s) { parse_uid(s, &o.uid); }, "W0,W1,W2",
           "three hexadecimal 32-bit words separated by commas",
           [](const std::string& s) { return parse_uid(s, nullptr); },
           "the chip's unique ID");
    t.value("--vcd", o.vcd, "FILE", "a file name", any_text, "write a VCD trace of every pin");
    t.value("--serial-log", o.serial_log, "FILE", "a file name", any_text,
            "write every serial port's bytes with virtual time stamps");
    t.value("--duration", o.duration_s, "SECONDS", "seconds of virtual time, more than 0, at most 1e9",
            number_in<double>(0, 1e9, true), "stop after this much virtual time (default: until Ctrl-C)");
    t.value("--progress", o.progress_s, "SECONDS", "seconds of virtual time, more than 0, at most 1e9",
            number_in<double>(0, 1e9, true), "a line every SECONDS of virtual time: wall time, messages seen");
    t.value("--interval", o.interval_ms, "MS", "milliseconds, 0 to 2147483647",
            number_in<long>(0, 2147483647), "serve the document with this inboundTime (acquisition interval)");
    t.value("--modem-files", o.modem_files, "DIR", "a directory name", any_text,
            "keep the modem's file system in DIR across runs");
    t.flag("--rs485-pty", o.rs485_pty, "bridge the RS-485 port to a pseudo-terminal");
    t.flag("--maint-pty", o.maint_pty, "bridge the maintenance port to a pseudo-terminal");
    CLI::Option* elf = t.value("--elf", o.elf, "[FILE]", "a file name, or nothing", any_text,
            "run the chip image (default: the gd32 build's gateway.elf) on the emulated Cortex-M3 "
            "instead of the host build");
    elf->expected(0, 1);
    t.value("--gdb", o.gdb_port, "PORT", "a TCP port, 0 to 65535 (0: any free one)",
            number_in<int>(0, 65535),
            "serve GDB's remote protocol for the emulated core on 127.0.0.1:PORT (with --elf): "
            "gdb-multiarch ELF -ex 'target extended-remote :PORT'");
    t.flag("--gdb-wait", o.gdb_wait,
           "with --gdb: hold the core at its reset entry until a debugger has attached and lets it run");
    t.flag("--precise", o.precise,
           "with --elf: the emulated core keeps time and takes interrupts at every instruction "
           "(as under a debugger) instead of at every translated block: slower, exact fault PCs");
    t.value("--rs485-dev", o.rs485_dev, "PATH", "a device path", any_text,
            "bridge the RS-485 port to a real serial device (e.g. a USB RS-485 adapter), set to "
            "the document's line settings (real time only: not with --fast)");
    t.value("--maint-dev", o.maint_dev, "PATH", "a device path", any_text,
            "bridge the maintenance port to a real serial device (115200 8N1; real time only: not "
            "with --fast)");
    t.value("--real", o.real, "ID,...|all", "device identifiers separated by commas, or all", any_text,
            "these devices of the document are real, on the far side of --rs485-pty or "
            "--rs485-dev: they are not simulated. With --fast and --rs485-pty the run waits for a "
            "program to open the pseudo-terminal and holds virtual time for its answers");
    t.value("--hold", o.hold_ms, "MS", "milliseconds, 1 to 3600000", number_in<long>(1, 3600000),
            "the longest a fast run holds for such an answer, in wall-clock time (default 1000, "
            "the gateway's own reply time-out)");
    t.value("--web", o.web_port, "PORT", "a TCP port, 0 to 65535 (0: any free one)",
            number_in<int>(0, 65535),
            "serve the control page and its HTTP/JSON API on 127.0.0.1:PORT (the address is printed)");
    t.value("--web-bind", o.web_bind, "ADDR", "an IPv4 address", ipv4,
            "with --web: listen on this address instead; the API then needs the token the runner "
            "prints (it writes to field devices)");
    // clang-format on

    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        std::exit(0);
    } catch (const CLI::ParseError& e) {
        std::cerr << "gateway-sim: " << t.complaint(e, args) << "\n";
        std::exit(2);
    }
    if (elf->count() > 0 && o.elf.empty()) {
        o.elf = rig::default_elf_path();
    }
}

// Options that cannot go together; false after saying why.
bool check_bridges(const Options& o) {
    if (o.rs485_pty && !o.rs485_dev.empty()) {
        std::cerr << "gateway-sim: --rs485-pty and --rs485-dev both bridge the RS-485 port: "
                     "give one\n";
        return false;
    }
    if (o.maint_pty && !o.maint_dev.empty()) {
        std::cerr << "gateway-sim: --maint-pty and --maint-dev both bridge the maintenance port: "
                     "give one\n";
        return false;
    }
    if (o.gdb_port >= 0 && o.elf.empty()) {
        std::cerr << "gateway-sim: --gdb debugs the chip image on the emulated core: add --elf\n";
        return false;
    }
    if (o.precise && o.elf.empty()) {
        std::cerr << "gateway-sim: --precise is a mode of the emulated core: add --elf\n";
        return false;
    }
    if (o.gdb_wait && o.gdb_port < 0) {
        std::cerr << "gateway-sim: --gdb-wait holds the core for the debugger of --gdb PORT\n";
        return false;
    }
    if (o.fast && (!o.rs485_dev.empty() || !o.maint_dev.empty())) {
        std::cerr << "gateway-sim: " << (o.rs485_dev.empty() ? "--maint-dev" : "--rs485-dev")
                  << " bridges to a real serial device, which runs in real time and cannot be "
                     "held: leave out --fast\n";
        return false;
    }
    return true;
}

// The devices --real names, checked against the document's "deviceList"; false after saying
// which name the document does not have.
bool real_devices(const std::string& doc, const std::string& names, rig::RigOptions& ro) {
    // Without --real, `ro` keeps its defaults and every device of the document is simulated.
    if (names.empty()) {
        return true;
    }
    if (names == "all") {
        // "all" is not checked against the document, so it also passes when the list is empty.
        ro.all_devices_real = true;
        return true;
    }
    std::set<std::string> known;
    {
        // The inner scope frees the parsed tree as soon as the identifiers are copied, well before
        // any board runs.
        rig::HostJson root(doc);
        cJSON* dev = nullptr;
        cJSON_ArrayForEach(dev, cJSON_GetObjectItemCaseSensitive(root.get(), "deviceList")) {
            cJSON* id = cJSON_GetObjectItemCaseSensitive(dev, "deviceId");
            if (cJSON_IsString(id)) {
                known.insert(id->valuestring);
            }
        }
    }
    std::stringstream ss(names);
    std::string id;
    while (std::getline(ss, id, ',')) {
        // Empty names are passed over, so "a,,b" means a and b.
        if (id.empty()) {
            continue;
        }
        if (known.count(id) == 0) {
            std::cerr << "gateway-sim: --real names " << id << ", which is no device of the "
                      << "document; its devices:";
            for (const auto& k : known) {
                std::cerr << " " << k;
            }
            std::cerr << "\n";
            return false;
        }
        ro.real_devices.insert(id);
    }
    return true;
}

// The simulated field devices and the bridges run at the document's RS-485 rate; a rate they
// cannot run at (a bit must last one core cycle at least) ends the run with this message. Empty
// when the rate is one they can run at; without a rate they run at 9600 bit/s.
std::string unmodelled_rate(const std::string& doc) {
    rig::HostJson root(doc);
    cJSON* rate = cJSON_GetObjectItemCaseSensitive(root.get(), "baudrate");
    if (!cJSON_IsNumber(rate) ||
        (rate->valuedouble >= 1 && rate->valuedouble <= static_cast<double>(sim::kCoreHz))) {
        return {};
    }
    char* text = cJSON_PrintUnformatted(rate);
    const std::string out = std::string("the document's \"baudrate\" ") + text +
                            " is no rate the RS-485 bus can run at on the virtual board: it "
                            "takes 1 to " +
                            std::to_string(sim::kCoreHz) + " bit/s";
    cJSON_free(text);
    return out;
}

// Whether an MQTT broker answers at a host and port: a CONNECT, then its CONNACK (accepted or
// refused), with the modem model's client on the thread's wait loop, never blocking. The
// subscriber's clients wait without a bound on a listener that accepts and never speaks, so the
// subscriber starts only once the broker has answered; meanwhile the gateway runs and retries as
// it is designed to. A connection that stays silent is given up after a few seconds and tried
// again.
class BrokerProbe {
  public:
    BrokerProbe(std::string host, uint16_t port) : host_(std::move(host)), port_(port) {}

    // One look; true once the broker has answered.
    bool answered() {
        using clock = std::chrono::steady_clock;
        if (answered_) {
            return true;
        }
        const auto now = clock::now();
        if (!mqtt_.active()) {
            if (now >= next_try_) {
                next_try_ = now + std::chrono::seconds(1);
                give_up_ = now + std::chrono::seconds(5);
                // Random, as the fleet's commands' client (tools/fleet): within MQTT 3.1.1's
                // guaranteed 23 characters of [0-9a-zA-Z], and no other runner's on a shared
                // broker, whose probe would otherwise take this one's session over.
                (void)mqtt_.start_connect(host_, port_, "gwprobe" + rig::random_hex64(), 60, "",
                                          "");
            }
            return false;
        }
        (void)mqtt_.wait(0);
        answered_ = mqtt_.connack();
        if (answered_) {
            mqtt_.disconnect();
        } else if (mqtt_.lost() || now >= give_up_) {
            mqtt_.close();
        }
        return answered_;
    }

  private:
    std::string host_;
    uint16_t port_;
    sim::ModemMqtt mqtt_;
    bool answered_ = false;
    std::chrono::steady_clock::time_point next_try_{};
    std::chrono::steady_clock::time_point give_up_{};
};

// Says where the real serial devices are; false when one did not open.
bool report_serial_devices(rig::Rig& gw) {
    // The loop goes on after a failure, so that two bad devices are both reported before main
    // gives up.
    bool ok = true;
    for (const auto& [what, dev] : gw.serial_devices()) {
        if (dev->is_open()) {
            say("serial", "the " + what + " port is bridged to the device " + dev->path() + " at " +
                              dev->frame().to_string());
        } else {
            std::cerr << "gateway-sim: the " << what << " port: " << dev->error() << "\n";
            ok = false;
        }
    }
    return ok;
}

// A device that went away during the run is said once.
void report_lost_devices(rig::Rig& gw) {
    static std::set<std::string> told;
    for (const auto& [what, dev] : gw.serial_devices()) {
        // insert() tells whether the name is new, so each port is reported once however often this
        // is called. It is reached only after failed(), which keeps a working device out of the
        // set.
        if (dev->failed() && told.insert(what).second) {
            say("serial", "warning: the " + what + " port's device is gone: " + dev->error());
        }
    }
}

// In a fast run the real devices' program must be on the pseudo-terminal before the gateway
// asks them anything: waits for it (Ctrl-C stops).
void wait_for_real_side(rig::Rig& gw, const Options& o, const rig::RigOptions& ro) {
    sim::PtyBridge* pty = gw.rs485_pty();
    // There is nothing to wait for in a real-time run, without an open terminal, or when every
    // device is simulated.
    if (!o.fast || pty == nullptr || !pty->is_open() ||
        (ro.real_devices.empty() && !ro.all_devices_real)) {
        return;
    }
    say("pty", "waiting for a program to open " + pty->path() +
                   " (the real devices' side; the run holds virtual time for its answers)");
    // This passes on the wall clock, before the board has booted. After Ctrl-C main still boots
    // the gateway, but its loop looks at g_stop first and runs no slice.
    while (!g_stop && !pty->peer_present()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// What the firmware makes of an interval it cannot use well, or "" (gateway-check FILE says the
// same of every value): the firmware takes the number as an unsigned millisecond count.
std::string interval_use(const std::string& doc) {
    cJSON* root = cJSON_Parse(doc.c_str());
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(root, "inboundTime");
    std::string why;
    if (cJSON_IsNumber(v)) {
        const double written = v->valuedouble;
        const uint32_t ms = static_cast<uint32_t>(static_cast<int64_t>(written));
        const std::string days = std::to_string(ms / 86400000.0).substr(0, 6);
        if (ms == 0) {
            why =
                "inboundTime 0: the gateway acquires and publishes back to back and handles no "
                "commands at all";
        } else if (written < 0) {
            why = "inboundTime " + std::to_string(static_cast<int64_t>(written)) + " is taken as " +
                  std::to_string(ms) + " ms: the gateway waits " + days +
                  " days between acquisitions";
        } else if (ms > 86400000U) {
            why = "inboundTime " + std::to_string(ms) + " ms: the gateway waits " + days +
                  " days between acquisitions";
        }
    }
    cJSON_Delete(root);
    return why;
}

std::string member(const std::string& doc, const char* key) {
    rig::host_cjson();
    cJSON* root = cJSON_Parse(doc.c_str());
    cJSON* v = cJSON_GetObjectItemCaseSensitive(root, key);
    // The text belongs to the tree and is copied before the tree is deleted. A missing member, a
    // member that is no string and an unreadable document all give an empty string.
    std::string out = cJSON_IsString(v) ? v->valuestring : "";
    cJSON_Delete(root);
    return out;
}

// A write command of the document, as an example for the user.
std::string example_command(const std::string& doc) {
    rig::host_cjson();
    cJSON* root = cJSON_Parse(doc.c_str());
    std::string out;
    cJSON* dev = nullptr;
    cJSON_ArrayForEach(dev, cJSON_GetObjectItemCaseSensitive(root, "deviceList")) {
        cJSON* cmds = cJSON_GetObjectItemCaseSensitive(dev, "commandData");
        // Only the first command of each device is considered. A device without commands gives
        // null here, and the lookup below then finds no identifier, so the search goes on with the
        // next device.
        cJSON* cmd = cJSON_GetArrayItem(cmds, 0);
        cJSON* id = cJSON_GetObjectItemCaseSensitive(dev, "deviceId");
        cJSON* key = cJSON_GetObjectItemCaseSensitive(cmd, "identifier");
        if (cJSON_IsString(id) && cJSON_IsString(key)) {
            // For an identifier "setpoint" of device "d1" this gives
            // {"action":"0","identifier":"setpoint","deviceId":"d1","parameter":215,"messageId":"1"}.
            out = std::string("{\"action\":\"0\",\"identifier\":\"") + key->valuestring +
                  "\",\"deviceId\":\"" + id->valuestring +
                  "\",\"parameter\":215,\"messageId\":\"1\"}";
            break;
        }
    }
    cJSON_Delete(root);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    // A fleet is a layer of its own: it takes the whole command line.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--fleet") == 0 || std::strncmp(argv[i], "--fleet=", 8) == 0) {
            return fleet::main(argc, argv);
        }
    }
    Options o;
    parse_args(argc, argv, o);
    if (!check_bridges(o)) {
        return 2;
    }
    if (!o.elf.empty() && !std::ifstream(o.elf)) {
        std::cerr << "gateway-sim: cannot read " << o.elf
                  << " (build the chip image first: make gd32)\n";
        return 2;
    }
    signal(SIGALRM, on_stop_overdue);
    // Started in the background of a terminal (./run &), a read of the console would stop the
    // process; ignored, the read fails instead and the console ends, the run goes on.
    signal(SIGTTIN, SIG_IGN);
    signal(SIGINT, on_stop_signal);
    signal(SIGTERM, on_stop_signal);

    std::string source;
    if (o.config_file.empty()) {
        source = rig::example_document();
    } else {
        std::ifstream in(o.config_file);
        if (!in) {
            std::cerr << "gateway-sim: cannot read " << o.config_file << "\n";
            return 2;
        }
        source.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (rig::serve_form(source).empty()) {
        std::cerr << "gateway-sim: the configuration document is not a JSON object\n";
        return 2;
    }
    if (const std::string why = unmodelled_rate(rig::serve_form(source)); !why.empty()) {
        std::cerr << "gateway-sim: " << why << "\n";
        return 1;
    }
    rig::RigOptions ro;
    if (!real_devices(rig::serve_form(source), o.real, ro)) {
        return 2;
    }

    std::unique_ptr<rig::Broker> broker;
    std::string host = o.broker_host;
    uint16_t port = o.broker_port;
    if (host.empty()) {
        if (!rig::have_program("mosquitto")) {
            std::cerr << "gateway-sim: mosquitto is not installed (make deps)\n";
            return 2;
        }
        broker = std::make_unique<rig::Broker>();
        if (!broker->start()) {
            std::cerr << "gateway-sim: mosquitto did not start\n";
            return 2;
        }
        host = "127.0.0.1";
        port = broker->port();
        say("broker", "mosquitto listening on 127.0.0.1:" + std::to_string(port));
    } else {
        say("broker", "using " + host + ":" + std::to_string(port));
        if (host.size() > 19) {
            say("broker",
                "warning: the gateway holds a broker host of at most 19 characters; "
                "it will not connect to " +
                    host);
        }
    }
    std::string doc = rig::serve_form(source, host, port);
    // The example is served with a short interval, so that a first run shows telemetry within
    // half a minute of its start; a document of the user's is served as written.
    constexpr long kExampleIntervalMs = 5000;
    std::string served_as;
    if (o.interval_ms < 0 && o.config_file.empty()) {
        rig::HostJson example(doc);
        o.interval_ms = kExampleIntervalMs;
        const std::string path = GW_EXAMPLE_DOCUMENT;
        served_as = "the example document " + path.substr(path.rfind("tests/data/")) + " with " +
                    "inboundTime " + std::to_string(kExampleIntervalMs) + " instead of its " +
                    std::to_string(example.number("inboundTime", 0)) +
                    ", a telemetry message every few seconds (--interval MS sets another)";
    }
    if (o.interval_ms >= 0) {
        doc = rig::with_interval(doc, o.interval_ms);
    }
    const std::string topic = member(doc, "messageTopic");
    const std::string command_topic = member(doc, "commandTopic");
    const std::string interval_warning = interval_use(doc);

    ro.document = doc;
    ro.realtime = !o.fast;
    ro.unique_id = o.uid;
    ro.vcd_path = o.vcd;
    ro.serial_log_path = o.serial_log;
    ro.modem_folder = o.modem_files;
    ro.rs485_pty = o.rs485_pty;
    ro.maintenance_pty = o.maint_pty;
    ro.elf_path = o.elf;
    ro.precise_core = o.precise;
    ro.rs485_device = o.rs485_dev;
    ro.maintenance_device = o.maint_dev;
    ro.answer_hold = std::chrono::milliseconds(o.hold_ms);
    rig::Rig gw(ro);
    if (gw.bus() != nullptr) {
        gw.bus()->set_trace_limit(0);  // nobody reads the bus's history here
    }
    if (!o.elf.empty()) {
        say("gateway", "chip image " + o.elf + " on the emulated Cortex-M3");
    }
    if (!report_serial_devices(gw)) {
        return 2;
    }
    say("config",
        "HTTP configuration server on 127.0.0.1:" + std::to_string(gw.config_server()->port()) +
            " answers for " + CONFIG_SERVER_HOST);
    if (!served_as.empty()) {
        say("config", "serving " + served_as);
    }
    if (!interval_warning.empty()) {
        say("config", "warning: " + interval_warning);
    }
    for (const auto& d : gw.field_device_summary()) {
        say("rs485", d);
    }
    for (const auto& d : gw.real_device_summary()) {
        say("rs485", d);
    }
    if (!gw.real_device_summary().empty() && !o.rs485_pty && o.rs485_dev.empty()) {
        say("rs485",
            "warning: nothing bridges the bus, so nothing answers for the real devices: "
            "add --rs485-pty or --rs485-dev");
    }
    for (const auto& [what, path] : gw.pty_paths()) {
        say("pty", "the " + what + " port is bridged to " + path);
    }

    // The subscriber shows what the broker hands on; it starts once the broker answers.
    std::unique_ptr<rig::Subscriber> sub;
    std::atomic<unsigned> delivered{0};
    unsigned handed = 0;  // messages the modem handed to the broker while the subscriber was on
    auto& board = gw.board();
    // Its runs end when the outside has been served (see the slices below); under a debugger
    // the runs keep their length.
    board.set_cut_on_input(o.gdb_port < 0);
    // A tag with the virtual time of its event (the present time unless given), the times in
    // one column whatever the tag.
    auto at = [&](const char* tag, sim::Cycles when = sim::kNever) {
        char b[48];
        std::snprintf(b, sizeof b, "%-8s %10.3f s", tag,
                      static_cast<double>(when == sim::kNever ? board.now() : when) / sim::kCoreHz);
        return std::string(b);
    };
    // The virtual time each message was handed to the broker, for the subscriber's line (which
    // comes on its own thread, in a fast run long after); oldest first, a few hundred at most.
    std::mutex sent_mu;
    std::deque<std::pair<std::string, sim::Cycles>> sent_at;
    gw.modem().on_publish = [&](const std::string& t, const std::string& payload, bool sent) {
        if (sent && t == topic && sub != nullptr) {
            ++handed;
            std::lock_guard<std::mutex> lock(sent_mu);
            if (sent_at.size() >= 512) {
                sent_at.pop_front();
            }
            sent_at.emplace_back(payload, board.now());
        }
    };
    BrokerProbe probe(host, port);
    auto subscribe = [&] {
        sub = std::make_unique<rig::Subscriber>(host, port, topic);
        if (!sub->ok()) {
            say("mqtt", "warning: the subscriber on " + topic + " did not come up");
        }
        sub->child().on_line([&](const std::string& l) {
            ++delivered;
            if (l.rfind(topic + " ", 0) != 0) {
                return;
            }
            std::string payload = l.substr(topic.size() + 1);
            const char* tag =
                payload.find("\"action\"") != std::string::npos ? "reply" : "telemetry";
            std::string when;
            {
                std::lock_guard<std::mutex> lock(sent_mu);
                for (auto it = sent_at.begin(); it != sent_at.end(); ++it) {
                    if (it->first == payload) {
                        when = at(tag, it->second);
                        sent_at.erase(it);
                        break;
                    }
                }
            }
            // A message handed over before this run, or by someone else, has no time of ours.
            say(when.empty() ? std::string(tag) + "          ? s" : when, payload);
        });
    };
    {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!g_stop && !probe.answered() && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (probe.answered()) {
        subscribe();
    } else {
        say("broker", "waiting for " + host + ":" + std::to_string(port) +
                          " to answer as an MQTT broker; the subscriber starts once it does, and "
                          "the gateway retries as it is designed to (Ctrl-C or --duration ends "
                          "the run)");
    }

    gw.log().on_line = [&](const rig::MaintenanceLog::Line& l) { say(at("maint", l.at), l.text); };
    gw.log().on_ready = [&](sim::Cycles) {
        say(at("gateway"), "start-up complete");
        std::string cmd = example_command(doc);
        if (!cmd.empty()) {
            say("hint",
                "send a command:  " + rig::publish_command_line(host, port, command_topic, cmd));
        }
        say("hint", "stop with Ctrl-C");
    };
    gw.config_server()->on_request(
        [&](const std::string& path) { say(at("config"), "GET " + path); });
    board.on_reset([&](const sim::ResetRecord& r) {
        say(at("gateway"), std::string("reset: ") + sim::to_string(r.cause) +
                               (r.detail.empty() ? "" : " (" + r.detail + ")"));
    });

    // The control of the running board and its faces: the console on standard input, the
    // HTTP API and the page with --web.
    control::Peers peers;
    if (broker) {
        peers.broker = [&broker](bool up) {
            if (!up) {
                broker->stop();
                return true;
            }
            return broker->start();
        };
    }
    peers.publish = [host, port](const std::string& t, const std::string& payload) {
        // mosquitto_pub takes a moment: the board runs on meanwhile.
        std::thread([host, port, t, payload] {
            if (!rig::publish(host, port, t, payload)) {
                say("console", "warning: the command could not be published on " + t);
            }
        }).detach();
    };
    peers.load_image = gwmaint::load_image;
    control::Control ctl(gw, peers);
    rig::Console console(ctl, 0, [](const std::string& line) { say("console", line); });
    std::unique_ptr<rig::WebFace> web;
    if (o.web_port >= 0) {
        rig::WebFace::Options wo;
        wo.bind = o.web_bind;
        wo.port = static_cast<uint16_t>(o.web_port);
        if (o.web_bind != "127.0.0.1") {
            wo.token = rig::WebFace::make_token();
        }
        wo.page_dir = GW_WEB_PAGE_DIR;
        wo.vendor_dir = GW_WEB_VENDOR_DIR;
        web = std::make_unique<rig::WebFace>(ctl, wo);
        web->on_notice = [](const std::string& text) { say("web", "warning: " + text); };
        if (!web->start()) {
            std::cerr << "gateway-sim: --web: " << web->error() << "\n";
            return 2;
        }
        say("web", "the board's page: " + web->url() +
                       (wo.token.empty() ? "" : " (the API needs this token)"));
    }
    say("console", "type help for the commands of the running board");

    wait_for_real_side(gw, o, ro);
    say("gateway", "booting (modem power-up, configuration download, MQTT connection)");
    gw.boot();
    std::unique_ptr<sim::GdbServer> gdb;
    if (o.gdb_port >= 0) {
        sim::DebugTarget* target = board.debug_target();
        if (target == nullptr) {
            std::cerr << "gateway-sim: this core serves no debugger\n";
            return 2;
        }
        gdb = std::make_unique<sim::GdbServer>(*target);
        if (!gdb->listen(static_cast<uint16_t>(o.gdb_port))) {
            std::cerr << "gateway-sim: --gdb: " << gdb->error() << "\n";
            return 2;
        }
        gdb->on_event = [&](const std::string& text) { say(at("gdb"), text); };
        if (o.gdb_wait) {
            gdb->hold_at_reset();
        }
        say("gdb",
            "listening on 127.0.0.1:" + std::to_string(gdb->port()) +
                (o.gdb_wait ? ", the core held at its reset entry until a debugger lets it go"
                            : "") +
                ": gdb-multiarch " + o.elf +
                " -ex 'target extended-remote :" + std::to_string(gdb->port()) + "'");
    }
    unsigned boots = 0;
    bool connected = false;
    size_t seen_lines = 0;
    const sim::Cycles end =
        o.duration_s > 0 ? sim::from_ms(static_cast<uint64_t>(o.duration_s * 1000)) : sim::kNever;
    const auto started = std::chrono::steady_clock::now();
    sim::Cycles next_progress = sim::from_ms(static_cast<uint64_t>(o.progress_s * 1000));
    sim::WaitLoop& loop = sim::WaitLoop::current();
    auto serve_faces = [&] {
        ctl.poll();
        loop.poll_now();
        console.serve_pending();
        if (web) {
            web->serve_pending();
        }
    };
    while (!g_stop && board.now() < end) {
        serve_faces();
        if (ctl.paused()) {
            // Virtual time stands; the faces are served as their requests come.
            loop.wait_until(sim::WaitLoop::now_ns() + 50'000'000);
            gw.modem().keep_links_alive();
            continue;
        }
        gw.animate();
        report_lost_devices(gw);
        // A fast run shows what happened a virtual second at a time; switching in and out of the
        // board costs more than a tenth of an idle second's simulation. Paced, a slice is a
        // second too: whatever comes from outside (a console line, a page's request, the broker,
        // Ctrl-C) ends it at once, so that an idle gateway wakes once per wait of its own, not
        // ten times a second for the slices. Under a debugger the slice stays short, so that
        // Ctrl-C stops a busy core soon.
        const bool long_slice = gdb == nullptr;
        const sim::Cycles slice =
            std::min<sim::Cycles>(sim::from_ms(long_slice ? 1000 : 100), end - board.now());
        if (gdb == nullptr) {
            ctl.run(slice);
            ctl.poll();
        } else if (!gdb->service(slice, 20)) {
            // The core stands under the debugger and virtual time with it: the broker must not
            // drop the modem's connection meanwhile.
            gw.modem().keep_links_alive();
        }
        auto& modem = gw.modem();
        // Each line carries the time of its own event, not the end of the slice it came in.
        if (modem.boots() != boots) {
            boots = modem.boots();
            say(at("modem", modem.booted_at()), "powered up (RDY)");
        }
        const auto& lines = modem.lines();
        for (; seen_lines < lines.size(); ++seen_lines) {
            const std::string& t = lines[seen_lines].text;
            const std::string when = at("modem", lines[seen_lines].at);
            if (t.rfind("AT+QIACT", 0) == 0) {
                say(when, "data bearer: " + t);
            } else if (t.rfind("AT+QHTTPGET", 0) == 0) {
                say(when, "configuration download: " + t);
            } else if (t.rfind("AT+QMTOPEN", 0) == 0 || t.rfind("AT+QMTCONN", 0) == 0 ||
                       t.rfind("AT+QMTSUB", 0) == 0) {
                say(when, "MQTT: " + t);
            }
        }
        if (modem.mqtt_connected() != connected) {
            connected = modem.mqtt_connected();
            say(at("mqtt", modem.mqtt_changed_at()), connected
                                                         ? "gateway connected to the broker"
                                                         : "gateway disconnected from the broker");
        }
        if (o.progress_s > 0 && board.now() >= next_progress) {
            const double wall =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            char b[96];
            std::snprintf(b, sizeof b, "%.1f s wall, %u messages seen", wall, delivered.load());
            say(at("progress"), b);
            next_progress += sim::from_ms(static_cast<uint64_t>(o.progress_s * 1000));
        }
        // What has been shown is forgotten, so that a run of weeks keeps bounded memory.
        modem.clear_lines();
        modem.clear_sent();
        seen_lines = 0;
        gw.log().clear();
        ctl.forget_seen();
        if (sub != nullptr) {
            (void)sub->child().take_lines();
        } else if (probe.answered()) {
            say("broker", host + ":" + std::to_string(port) + " answers");
            subscribe();
        }
    }
    // The subscriber runs on the wall clock; in a fast run it lags the board, so let it deliver
    // what the broker already has before the run ends (until it has been quiet for a moment).
    using clock = std::chrono::steady_clock;
    // It is done when it has every message the modem handed to the broker on its topic.
    const auto give_up = clock::now() + std::chrono::seconds(3);
    while (!g_stop && clock::now() < give_up && delivered < handed) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!o.fast) {
        // How late the paced board ran what it ran (its events behind their wall-clock time),
        // and how often it gave up the core: for the real-time benchmark.
        const auto& p = board.pace_stats();
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        char b[160];
        std::snprintf(b, sizeof b,
                      "lag p50 %.1f ms, p99 %.1f ms, max %.1f ms; %.1f sleeps per second",
                      p.lag_ms(0.5), p.lag_ms(0.99), static_cast<double>(p.max_lag_ns) / 1e6,
                      wall > 0 ? static_cast<double>(p.sleeps) / wall : 0.0);
        say("pace", b);
    }
    say(at("gateway"), "stopped");
    return 0;
}
