// One virtual gateway with everything around it: the board running the firmware image, the modem
// model on the modem port, the simulated field devices on the RS-485 port, a recorder on the
// maintenance port, and the real peers (broker, configuration server) on loopback.
#pragma once

#include <cjson/cJSON.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/serial_line.h"
#include "devices/dlt645_meter.h"
#include "devices/modbus_slave.h"
#include "devices/modem.h"
#include "devices/pty_bridge.h"
#include "devices/rs485_bus.h"
#include "peers.h"

namespace rig {

// cJSON is one shared library per process, and the firmware image points its allocation hooks at
// the firmware heap whenever the board runs it. Host code calls this before each use of cJSON
// (and frees what it parsed before the board runs again), so that it never allocates from, or
// frees into, the firmware heap.
void host_cjson();

// A parsed JSON text owned by host code; never keep one across a run of the board.
class HostJson {
  public:
    explicit HostJson(const std::string& text);
    ~HostJson();
    HostJson(const HostJson&) = delete;
    HostJson& operator=(const HostJson&) = delete;
    cJSON* get() const { return root_; }
    explicit operator bool() const { return root_ != nullptr; }
    // A member as text ("" when absent or no text) or as integer (`def` when absent).
    std::string text(const char* key) const;
    int number(const char* key, int def = -1) const;
    int size() const;

  private:
    cJSON* root_;
};

// The example configuration document, compact, as the build found it.
std::string example_document();
// The document in compact form (cJSON), with the broker host and port replaced when `host` is
// not empty. Empty when `document` is not a JSON object.
std::string serve_form(const std::string& document, const std::string& host = {},
                       uint16_t port = 0);

// What the maintenance port sends, split into lines.
class MaintenanceLog : public sim::SerialSink {
  public:
    struct Line {
        sim::Cycles at;
        std::string text;  // without CR LF
    };
    explicit MaintenanceLog(sim::Scheduler& s) : sched_(s) {}
    void on_char(const sim::WireChar& c) override;
    const std::vector<Line>& lines() const { return lines_; }
    // Forgets the lines and bytes kept so far (a long run keeps bounded memory this way).
    void clear() {
        lines_.clear();
        ready_.clear();
        bytes.clear();
    }
    // Times the start-up's '!' came (a lone 0x21 outside a log line).
    const std::vector<sim::Cycles>& ready_marks() const { return ready_; }
    std::function<void(const Line&)> on_line;
    std::function<void(sim::Cycles)> on_ready;
    std::string bytes;  // every byte, for tests

  private:
    sim::Scheduler& sched_;
    std::string partial_;
    std::vector<Line> lines_;
    std::vector<sim::Cycles> ready_;
};

struct RigOptions {
    // Compact document the configuration server answers with (empty: none, no server).
    std::string document;
    bool start_config_server = true;
    // Pace virtual time to the wall clock.
    bool realtime = false;
    std::array<uint32_t, 3> unique_id{0x34373233u, 0x0A3B1C2Du, 0x47584931u};
    std::string vcd_path;
    // Text log of every serial port's characters with virtual time stamps ("-": stdout).
    std::string serial_log_path;
    // The free watchdog left running before the firmware (longest time-out when set).
    bool fwdgt_prestarted = false;
    uint16_t fwdgt_reload = 0xFFF;
    // Folder mirroring the modem's file system ("http.txt" survives runs); empty: in memory.
    std::string modem_folder;
    // Host name the firmware's configuration URL names.
    std::string config_host = CONFIG_SERVER_HOST;
    // Put the field devices the document names on the RS-485 bus.
    bool field_devices = true;
    // Bridge the RS-485 bus or the maintenance port to a pseudo-terminal (its path in
    // pty_paths()).
    bool rs485_pty = false;
    bool maintenance_pty = false;
};

class Rig {
  public:
    explicit Rig(RigOptions options);
    ~Rig();

    sim::Board& board() { return *board_; }
    sim::Modem& modem() { return *modem_; }
    MaintenanceLog& log() { return *log_; }
    ConfigServer* config_server() { return server_.get(); }

    void boot() { board_->boot(); }
    // Runs virtual time in steps of `step` until `pred` holds or `limit` has passed.
    bool run_until(const std::function<bool()>& pred, sim::Cycles limit,
                   sim::Cycles step = sim::from_ms(50));

    // One line per simulated field device.
    std::vector<std::string> field_device_summary() const { return devices_; }
    // The Modbus slave at `address`, the meter with the printed address `digits`; null if none.
    sim::ModbusSlave* slave(uint8_t address);
    sim::Dlt645Meter* meter(const std::string& digits);
    sim::Rs485Bus* bus() { return bus_.get(); }
    // Moves the simulated readings on to where they stand at the board's present time.
    void animate();
    // Paths of the pseudo-terminals: "rs485" and "maintenance".
    std::vector<std::pair<std::string, std::string>> pty_paths() const;

  private:
    void add_field_devices();
    RigOptions options_;
    std::unique_ptr<ConfigServer> server_;
    std::unique_ptr<sim::Board> board_;
    std::unique_ptr<sim::Modem> modem_;
    std::unique_ptr<MaintenanceLog> log_;
    std::vector<std::string> devices_;
    std::unique_ptr<sim::Rs485Bus> bus_;
    std::vector<std::unique_ptr<sim::ModbusSlave>> slaves_;
    std::vector<std::pair<std::string, std::unique_ptr<sim::Dlt645Meter>>> meters_;
    std::unique_ptr<sim::PtyBridge> rs485_pty_;
    std::unique_ptr<sim::PtyBridge> maintenance_pty_;
    std::unique_ptr<sim::SerialSink> maintenance_tee_;
};

}  // namespace rig
