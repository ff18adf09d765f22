// gateway-sim: starts a gateway on the virtual board with everything it talks to.
//
// By default: mosquitto on a free loopback port, an HTTP configuration server on loopback that
// serves the example configuration document at the URL the firmware builds, the simulated field
// devices on the RS-485 bus, and a subscriber that prints every message on the gateway's topic.
// Virtual time is paced to the wall clock unless --fast is given.
#include <cjson/cJSON.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>

#include "gateway_rig.h"
#include "peers.h"

namespace {

std::atomic<bool> g_stop{false};
volatile sig_atomic_t g_signal = 0;

// SIGINT and SIGTERM ask the run to end; a firmware that never reaches a pre-emption point would
// keep the board from returning to the loop that looks, so the process ends by itself a few
// seconds later in any case.
void on_stop_signal(int sig) {
    g_stop = true;
    g_signal = sig;
    alarm(5);
}
void on_stop_overdue(int) {
    _exit(128 + (g_signal != 0 ? g_signal : SIGTERM));
}
std::mutex g_out;

void say(const std::string& tag, const std::string& text) {
    std::lock_guard<std::mutex> lock(g_out);
    std::cout << "[" << tag << "] " << text << std::endl;
}

const char kUsage[] =
    "usage: gateway-sim [options]\n"
    "\n"
    "Runs the gateway firmware on the virtual board against a real MQTT broker and a real\n"
    "HTTP configuration server, and shows its start-up, its maintenance-port log, every\n"
    "telemetry message and every command reply.\n"
    "\n"
    "options:\n"
    "  --fast                 run as fast as possible instead of in real time\n"
    "  --broker HOST:PORT     use this MQTT broker instead of starting mosquitto\n"
    "  --config FILE          serve this configuration document (white space allowed; it is\n"
    "                         served in the compact form the firmware parses)\n"
    "  --uid W0,W1,W2         the chip's unique ID, three 32-bit words (hexadecimal)\n"
    "  --vcd FILE             write a VCD trace of every pin\n"
    "  --serial-log FILE      write every serial port's bytes with virtual time stamps\n"
    "  --duration SECONDS     stop after this much virtual time (default: until Ctrl-C)\n"
    "  --interval MS          serve the document with this inboundTime (acquisition interval)\n"
    "  --modem-files DIR      keep the modem's file system in DIR across runs\n"
    "  --rs485-pty            bridge the RS-485 port to a pseudo-terminal\n"
    "  --maint-pty            bridge the maintenance port to a pseudo-terminal\n"
    "  --help                 this text\n"
    "\n"
    "Check a document first with: gateway-check FILE\n";

struct Options {
    bool fast = false;
    std::string broker_host;
    uint16_t broker_port = 0;
    std::string config_file;
    std::array<uint32_t, 3> uid{0x34373233u, 0x0A3B1C2Du, 0x47584931u};
    std::string vcd;
    std::string serial_log;
    double duration_s = 0;
    long interval_ms = -1;  // -1: as the document says
    std::string modem_files;
    bool rs485_pty = false;
    bool maint_pty = false;
};

bool parse_args(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "gateway-sim: " << a << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            std::cout << kUsage;
            std::exit(0);
        } else if (a == "--fast") {
            o.fast = true;
        } else if (a == "--broker") {
            std::string v = value();
            size_t colon = v.rfind(':');
            o.broker_host = v.substr(0, colon);
            o.broker_port = colon == std::string::npos
                                ? 1883
                                : static_cast<uint16_t>(std::stoi(v.substr(colon + 1)));
        } else if (a == "--config") {
            o.config_file = value();
        } else if (a == "--uid") {
            std::stringstream ss(value());
            std::string w;
            for (int k = 0; k < 3; ++k) {
                if (!std::getline(ss, w, ',')) {
                    std::cerr << "gateway-sim: --uid takes three words\n";
                    return false;
                }
                o.uid[k] = static_cast<uint32_t>(std::stoul(w, nullptr, 16));
            }
        } else if (a == "--vcd") {
            o.vcd = value();
        } else if (a == "--serial-log") {
            o.serial_log = value();
        } else if (a == "--duration") {
            o.duration_s = std::stod(value());
        } else if (a == "--interval") {
            o.interval_ms = std::stol(value());
            if (o.interval_ms < 0) {
                std::cerr << "gateway-sim: --interval takes milliseconds, 0 or more\n";
                return false;
            }
        } else if (a == "--modem-files") {
            o.modem_files = value();
        } else if (a == "--rs485-pty") {
            o.rs485_pty = true;
        } else if (a == "--maint-pty") {
            o.maint_pty = true;
        } else {
            std::cerr << "gateway-sim: unknown option " << a << "\n" << kUsage;
            return false;
        }
    }
    return true;
}

// The document with its "inboundTime" replaced in place (the firmware reads the members in
// document order, so the member keeps its position).
std::string with_interval(const std::string& doc, long interval_ms) {
    rig::host_cjson();
    cJSON* root = cJSON_Parse(doc.c_str());
    if (root == nullptr) {
        return doc;
    }
    cJSON* value = cJSON_CreateNumber(static_cast<double>(interval_ms));
    if (cJSON_GetObjectItemCaseSensitive(root, "inboundTime") != nullptr) {
        cJSON_ReplaceItemInObjectCaseSensitive(root, "inboundTime", value);
    } else {
        cJSON_AddItemToObject(root, "inboundTime", value);
    }
    char* text = cJSON_PrintUnformatted(root);
    std::string out = text;
    cJSON_free(text);
    cJSON_Delete(root);
    return out;
}

std::string member(const std::string& doc, const char* key) {
    rig::host_cjson();
    cJSON* root = cJSON_Parse(doc.c_str());
    cJSON* v = cJSON_GetObjectItemCaseSensitive(root, key);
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
        cJSON* cmd = cJSON_GetArrayItem(cmds, 0);
        cJSON* id = cJSON_GetObjectItemCaseSensitive(dev, "deviceId");
        cJSON* key = cJSON_GetObjectItemCaseSensitive(cmd, "identifier");
        if (cJSON_IsString(id) && cJSON_IsString(key)) {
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
    Options o;
    if (!parse_args(argc, argv, o)) {
        return 2;
    }
    signal(SIGALRM, on_stop_overdue);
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
    if (o.interval_ms >= 0) {
        doc = with_interval(doc, o.interval_ms);
    }
    const std::string topic = member(doc, "messageTopic");
    const std::string command_topic = member(doc, "commandTopic");

    rig::RigOptions ro;
    ro.document = doc;
    ro.realtime = !o.fast;
    ro.unique_id = o.uid;
    ro.vcd_path = o.vcd;
    ro.serial_log_path = o.serial_log;
    ro.modem_folder = o.modem_files;
    ro.rs485_pty = o.rs485_pty;
    ro.maintenance_pty = o.maint_pty;
    rig::Rig gw(ro);
    say("config",
        "HTTP configuration server on 127.0.0.1:" + std::to_string(gw.config_server()->port()) +
            " answers for " + CONFIG_SERVER_HOST);
    for (const auto& d : gw.field_device_summary()) {
        say("rs485", d);
    }
    for (const auto& [what, path] : gw.pty_paths()) {
        say("pty", "the " + what + " port is bridged to " + path);
    }

    rig::Subscriber sub(host, port, topic);
    if (!sub.ok()) {
        say("mqtt", "warning: the subscriber on " + topic + " did not come up");
    }
    std::atomic<unsigned> delivered{0};
    sub.child().on_line([&](const std::string& l) {
        ++delivered;
        if (l.rfind(topic + " ", 0) != 0) {
            return;
        }
        std::string payload = l.substr(topic.size() + 1);
        say(payload.find("\"action\"") != std::string::npos ? "reply" : "telemetry", payload);
    });

    auto& board = gw.board();
    auto vt = [&] {
        char b[32];
        std::snprintf(b, sizeof b, "%9.3f s", static_cast<double>(board.now()) / sim::kCoreHz);
        return std::string(b);
    };
    gw.log().on_line = [&](const rig::MaintenanceLog::Line& l) { say("maint " + vt(), l.text); };
    gw.log().on_ready = [&](sim::Cycles) {
        say("gateway " + vt(), "start-up complete");
        std::string cmd = example_command(doc);
        if (!cmd.empty()) {
            say("hint",
                "send a command:  " + rig::publish_command_line(host, port, command_topic, cmd));
        }
        say("hint", "stop with Ctrl-C");
    };
    gw.config_server()->on_request(
        [&](const std::string& path) { say("config " + vt(), "GET " + path); });
    board.on_reset([&](const sim::ResetRecord& r) {
        say("gateway " + vt(), std::string("reset: ") + sim::to_string(r.cause) +
                                   (r.detail.empty() ? "" : " (" + r.detail + ")"));
    });

    say("gateway", "booting (modem power-up, configuration download, MQTT connection)");
    gw.boot();
    unsigned boots = 0;
    bool connected = false;
    size_t seen_lines = 0;
    const sim::Cycles end =
        o.duration_s > 0 ? sim::from_ms(static_cast<uint64_t>(o.duration_s * 1000)) : sim::kNever;
    while (!g_stop && board.now() < end) {
        gw.animate();
        board.run_for(std::min<sim::Cycles>(sim::from_ms(100), end - board.now()));
        auto& modem = gw.modem();
        if (modem.boots() != boots) {
            boots = modem.boots();
            say("modem " + vt(), "powered up (RDY)");
        }
        const auto& lines = modem.lines();
        for (; seen_lines < lines.size(); ++seen_lines) {
            const std::string& t = lines[seen_lines].text;
            if (t.rfind("AT+QIACT", 0) == 0) {
                say("modem " + vt(), "data bearer: " + t);
            } else if (t.rfind("AT+QHTTPGET", 0) == 0) {
                say("modem " + vt(), "configuration download: " + t);
            } else if (t.rfind("AT+QMTOPEN", 0) == 0 || t.rfind("AT+QMTCONN", 0) == 0 ||
                       t.rfind("AT+QMTSUB", 0) == 0) {
                say("modem " + vt(), "MQTT: " + t);
            }
        }
        if (modem.mqtt_connected() != connected) {
            connected = modem.mqtt_connected();
            say("mqtt " + vt(), connected ? "gateway connected to the broker"
                                          : "gateway disconnected from the broker");
        }
    }
    // The subscriber runs on the wall clock; in a fast run it lags the board, so let it deliver
    // what the broker already has before the run ends (until it has been quiet for a moment).
    using clock = std::chrono::steady_clock;
    const auto give_up = clock::now() + std::chrono::seconds(3);
    auto quiet_since = clock::now();
    unsigned seen = delivered;
    while (!g_stop && clock::now() < give_up &&
           clock::now() - quiet_since < std::chrono::milliseconds(400)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (delivered != seen) {
            seen = delivered;
            quiet_since = clock::now();
        }
    }
    say("gateway " + vt(), "stopped");
    return 0;
}
