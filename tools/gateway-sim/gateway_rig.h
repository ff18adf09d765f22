// One virtual gateway with everything around it: the board running the firmware image, the modem
// model on the modem port, the simulated field devices on the RS-485 port, a recorder on the
// maintenance port, and the real peers (broker, configuration server) on loopback.
#pragma once

#include <cjson/cJSON.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/serial_line.h"
#include "devices/dlt645_meter.h"
#include "devices/modbus_slave.h"
#include "devices/modem.h"
#include "devices/pty_bridge.h"
#include "devices/rs485_bus.h"
#include "gw_maint.h"
#include "peers.h"
#include "serial_device.h"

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
// The document with its "inboundTime" set to `interval_ms`, in place (the firmware reads the
// members in document order, so the member keeps its position); `document` itself when it is
// not JSON.
std::string with_interval(const std::string& document, long interval_ms);

// What the maintenance port sends, split into lines as gateway-maint splits them (a technician's
// terminal); the bytes of an image transfer between them are counted, not shown.
class MaintenanceLog : public sim::SerialSink {
  public:
    struct Line {
        sim::Cycles at;
        std::string text;  // without CR LF
    };
    explicit MaintenanceLog(sim::Scheduler& s) : sched_(s) {}
    void on_char(const sim::WireChar& c) override;
    // The chip restarted: what it sent of an unfinished line (the handshake bytes of an image
    // transfer) ends there, so that the start-up marker that follows is recognised.
    void chip_restarted();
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
    std::string bytes;             // every byte, for tests
    uint64_t handshake_bytes = 0;  // image-transfer bytes between lines, not shown

  private:
    void add_line(std::string text);

    sim::Scheduler& sched_;
    gwmaint::LineSplitter splitter_;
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
    // Run this chip build ELF on the emulated core instead of the host image (empty: host).
    std::string elf_path;
    // The emulated core in its precise mode (exact instruction boundaries) instead of its fast
    // one.
    bool precise_core = false;
    // Devices of the document (by "deviceId") that are real, on the far side of a bridge: they
    // are not simulated (all of them with all_devices_real).
    std::set<std::string> real_devices;
    bool all_devices_real = false;
    // In a run faster than real time, the longest (wall clock) the RS-485 pseudo-terminal holds
    // virtual time for the answer of its program to a request no simulated device answers.
    std::chrono::milliseconds answer_hold{1000};
    // Bridge the RS-485 bus or the maintenance port to a real serial device at this path, set
    // to the port's line settings (real-time runs only: the device cannot be held).
    std::string rs485_device;
    std::string maintenance_device;
};

// Where the chip build puts its ELF (the gd32 preset's build folder).
std::string default_elf_path();

class Rig {
  public:
    explicit Rig(RigOptions options);
    ~Rig();

    sim::Board& board() { return *board_; }
    sim::Modem& modem() { return *modem_; }
    MaintenanceLog& log() { return *log_; }
    ConfigServer* config_server() { return server_.get(); }
    // The configuration document the rig was made for (compact).
    const std::string& document() const { return options_.document; }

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
    // Moves the simulated readings on to where they stand at the board's present time, except
    // those a user has set (held).
    void animate();
    // Keeps animate() off a register or coil of a slave, an item of a meter (true), or gives it
    // back (false).
    void hold_register(uint8_t slave, unsigned reg, bool held);
    void hold_coil(uint8_t slave, unsigned coil, bool held);
    void hold_item(const std::string& meter, uint32_t code, bool held);
    // Paths of the pseudo-terminals: "rs485" and "maintenance".
    std::vector<std::pair<std::string, std::string>> pty_paths() const;
    sim::PtyBridge* rs485_pty() { return rs485_pty_.get(); }

    // One line per device of the document that is left to the line (not simulated).
    std::vector<std::string> real_device_summary() const { return real_; }
    // The real serial devices: "rs485" and "maintenance" with the device, null when not asked
    // for. One that did not open tells why in error().
    std::vector<std::pair<std::string, const SerialDevice*>> serial_devices() const;

  private:
    void add_field_devices();
    void add_maintenance_device();
    void join_rs485_pty();
    bool is_real(const std::string& device_id) const;
    // Whether a simulated device answers the request (a whole or beginning frame) on the bus.
    bool answered_by_model(const std::vector<uint8_t>& request) const;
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
    std::vector<std::string> real_;
    std::unique_ptr<sim::SerialSink> rs485_hold_;
    std::unique_ptr<SerialDevice> rs485_device_;
    std::unique_ptr<SerialDevice> maintenance_device_;
    std::set<std::pair<uint8_t, unsigned>> held_registers_, held_coils_;
    std::set<std::pair<std::string, uint32_t>> held_items_;
};

}  // namespace rig
