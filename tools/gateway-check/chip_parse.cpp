// The chip image's parser on the emulated core (see chip_parse.h). The image runs from its reset
// entry to main (the C library and the heap set up as on the chip); then, from there, the checker
// calls malloc for the download buffer and addGatewayParams on it, as the start-up does, and
// reads the model the image built in its own 32-bit layout.
#include "chip_parse.h"

#include <sys/stat.h>

#include <cstring>
#include <type_traits>
#include <vector>

#include "board/board.h"
#include "board/elf_image.h"
#include "board/emulated_core.h"
#include "chip_layout.h"
#include "ec800m.h"

namespace gwcheck {
namespace {

// The host's records share every field but the links with the chip's, at the same width: what
// is copied over field by field keeps its value. (Offsets are the chip build's check.)
#define GW_SAME_HOST_WIDTH(chip, host, f)                                                    \
    static_assert(std::is_pointer_v<decltype(host::f)> ? sizeof(chip::f) == 4                \
                                                       : sizeof(chip::f) == sizeof(host::f), \
                  #host "::" #f " differs in width from the chip's record");
// A pointer field must be 4 bytes on the chip, whatever the host's own pointer width: links are
// followed and rebuilt, not copied, so only the other fields have to match the host's.
GW_CHIP_FIELDS(GW_SAME_HOST_WIDTH)
#undef GW_SAME_HOST_WIDTH

// Reads one record of the chip's memory.
struct Reader {
    // The bytes land in the caller's object unconverted, so T has to be a type laid out as the
    // chip lays it out, such as the Chip records or a single byte.
    sim::EmulatedCore& core;
    std::string error;
    template <typename T>
    bool read(uint32_t address, T* out) {
        // Zero is the chip's null link. It is refused here whether or not the core could read that
        // address, so callers test for the end of a list before they read.
        if (address == 0 ||
            !core.read_memory(address, reinterpret_cast<uint8_t*>(out), sizeof *out)) {
            error = "the model points outside memory";
            return false;
        }
        return true;
    }
};

// Longest the image may take to reach main, and one call.
constexpr sim::Cycles kLimit = sim::from_s(30);

// Drives the image through one boot and the calls after it. start() has to succeed first, since it
// finds main and sets the breakpoint that call() relies on to regain control.
class Image {
  public:
    Image(sim::Board& board, sim::EmulatedCore& core) : board_(board), core_(core) {}

    // Runs until the core stops at `main` (a breakpoint there); false on anything else.
    bool run_to_main() {
        // The limit counts the board's simulated time, not the host's. With slices of 100 ms, 30 s
        // allows about 300 resumes.
        const sim::Cycles end = board_.now() + kLimit;
        while (board_.now() < end) {
            sim::StopInfo s = core_.resume(sim::from_ms(100));
            if (s.reason == sim::StopReason::kBreakpoint && s.pc == main_) {
                return true;
            }
            // kNone means that the slice ran out with the core still going, so the loop goes on.
            // Any other reason, a breakpoint away from main included, ends the run.
            if (s.reason != sim::StopReason::kNone) {
                error_ = "the image stopped before main: " + s.detail;
                return false;
            }
        }
        error_ = "the image did not reach main";
        return false;
    }

    bool start() {
        const auto* m = core_.elf().function_named("main");
        if (m == nullptr) {
            error_ = "the image has no main";
            return false;
        }
        main_ = m->address;
        // Set before the boot, so that the core cannot run past main. It stays in place
        // afterwards, because call() waits at the same address.
        core_.add_breakpoint(main_);
        board_.boot();
        return run_to_main();
    }

    // Calls `name`(arg) from main's entry, returning to it; false when it did not return.
    bool call(const char* name, uint32_t arg, uint32_t* result) {
        const auto* f = core_.elf().function_named(name);
        if (f == nullptr) {
            error_ = std::string("the image has no ") + name;
            return false;
        }
        // The first argument and the result both travel in R0, as the ARM calling convention has
        // it.
        core_.write_reg(sim::DebugReg::kR0, arg);
        // Bit 0 of a return address selects Thumb state, the only one a Cortex-M has; returning to
        // an even address would fault. With main at 0x08000100 the link register gets 0x08000101.
        core_.write_reg(sim::DebugReg::kLr, main_ | 1U);
        // The core stands at main's first instruction, which has not run. The called function
        // therefore uses the stack as main would find it, and its return meets the breakpoint
        // again, ready for the next call.
        core_.write_reg(sim::DebugReg::kPc, f->address);
        if (!run_to_main()) {
            // Here "did not reach main" means that the function did not return, so its name is put
            // in front.
            error_ = std::string(name) + ": " + error_;
            return false;
        }
        *result = core_.read_reg(sim::DebugReg::kR0);
        return true;
    }

    const std::string& error() const { return error_; }

  private:
    sim::Board& board_;
    sim::EmulatedCore& core_;
    uint32_t main_ = 0;
    std::string error_;
};

// Both arguments are references to arrays, so sizeof gives the whole field. Every byte is copied
// and no terminator is added: a text that fills its field on the chip is just as unterminated on
// the host.
template <typename Host, typename Chip>
void copy_text(Host& to, const Chip& from) {
    static_assert(sizeof to == sizeof from, "same field width");
    std::memcpy(to, from, sizeof to);
}

// Brings a chip list over; `convert` makes a host node of a chip node and returns its link.
template <typename HostNode, typename ChipNode, typename Convert>
bool bring_list(Reader& img, uint32_t at, HostNode** head, Convert convert) {
    // `link` is the place where the next node's address goes: first the caller's head, then the
    // last node's nextParams. This keeps the chip's order, and an empty list leaves the head as it
    // was.
    HostNode** link = head;
    // The guard ends the walk if the chip's links form a ring.
    for (unsigned guard = 0; at != 0 && guard < 100000; ++guard) {
        ChipNode c{};
        if (!img.read(at, &c)) {
            return false;
        }
        // Zeroed memory leaves nextParams null, so the host list is properly ended after each
        // node, even when a later read fails. `convert` does not touch the link.
        auto* h = static_cast<HostNode*>(calloc(1, sizeof(HostNode)));
        convert(*h, c);
        *link = h;
        link = &h->nextParams;
        at = c.nextParams;
    }
    return true;
}

}  // namespace

// Walks the chip's records from the gateway down, building host nodes as it goes. When it fails
// part way, what was built so far stays attached to `out`.
bool read_chip_model(sim::EmulatedCore& core, GATEWAY_PARAMS* out, std::string* error) {
    Reader img{core, {}};
    const auto model = core.elf().symbol("gateway_config_params");
    if (!model) {
        *error = "the image has no gateway_config_params";
        return false;
    }
    ChipGateway g{};
    if (!img.read(*model, &g)) {
        *error = img.error;
        return false;
    }
    // Cleared only once the gateway record has been read, so a failure before this leaves `out`
    // untouched. Lists that `out` held before are dropped, not freed.
    std::memset(out, 0, sizeof *out);
    out->data_valid_flag = g.data_valid_flag;
    copy_text(out->host, g.host);
    out->port = g.port;
    copy_text(out->messageTopic, g.messageTopic);
    copy_text(out->commandTopic, g.commandTopic);
    copy_text(out->deviceId, g.deviceId);
    out->pollTime = g.pollTime;
    out->inboundTime = g.inboundTime;
    out->state = g.state;
    out->baudrate = g.baudrate;
    out->dataBits = g.dataBits;
    out->stopBit = g.stopBit;
    out->checkBit = g.checkBit;
    copy_text(out->gatewayId, g.gatewayId);
    copy_text(out->gatewayMode, g.gatewayMode);
    copy_text(out->version, g.version);
    copy_text(out->gateName, g.gateName);
    // Same scheme as in bring_list: `link` is where the next device's address goes, which keeps
    // the devices in the chip's order.
    DEVICE_PARAMS** link = &out->device_params;
    bool ok = true;
    for (uint32_t at = g.device_params; at != 0 && ok;) {
        ChipDevice d{};
        if (!img.read(at, &d)) {
            ok = false;
            break;
        }
        auto* h = static_cast<DEVICE_PARAMS*>(calloc(1, sizeof(DEVICE_PARAMS)));
        h->aliveflag = d.aliveflag;
        copy_text(h->deviceID, d.deviceID);
        h->protocol = d.protocol;
        h->MDBbigLittleFormat = d.MDBbigLittleFormat;
        h->MDBdataType = d.MDBdataType;
        ChipParams p{};
        // A device whose params link is zero keeps the null h->params that calloc gave it.
        if (d.params != 0 && img.read(d.params, &p)) {
            h->params =
                static_cast<PARAMS_PROTOCOL_COMMAND*>(calloc(1, sizeof(PARAMS_PROTOCOL_COMMAND)));
            // The three lists are brought over in turn, and the first that fails keeps the later
            // ones from being read. The device is still linked in below before the loop ends.
            ok = bring_list<READ_MODBUS_COMMAND, ChipReadModbus>(
                     img, p.node_read_modbus_command, &h->params->node_read_modbus_command,
                     [](READ_MODBUS_COMMAND& n, const ChipReadModbus& c) {
                         n.slaveAddress = c.slaveAddress;
                         n.functionCode = c.functionCode;
                         copy_text(n.keyword, c.keyword);
                         n.registerAddress = c.registerAddress;
                         n.read_command_flag = c.read_command_flag;
                         copy_text(n.value, c.value);
                         n.rxLen = c.rxLen;
                         n.registerByteNum = c.registerByteNum;
                         n.decimalPoint = c.decimalPoint;
                     }) &&
                 bring_list<WRITE_MODBUS_COMMAND, ChipWriteModbus>(
                     img, p.node_write_modbus_command, &h->params->node_write_modbus_command,
                     [](WRITE_MODBUS_COMMAND& n, const ChipWriteModbus& c) {
                         n.slaveAddress = c.slaveAddress;
                         n.registerByteNum = c.registerByteNum;
                         n.functionCode = c.functionCode;
                         copy_text(n.keyword, c.keyword);
                         n.registerAddress = c.registerAddress;
                         n.write_command_flag = c.write_command_flag;
                     }) &&
                 bring_list<READ_DLT645_COMMAND, ChipReadDlt645>(
                     img, p.node_read_dlt645_command, &h->params->node_read_dlt645_command,
                     [](READ_DLT645_COMMAND& n, const ChipReadDlt645& c) {
                         copy_text(n.deviceID645, c.deviceID645);
                         copy_text(n.keyword, c.keyword);
                         n.Identification = c.Identification;
                         copy_text(n.data, c.data);
                         n.rxLen = c.rxLen;
                     });
        }
        *link = h;
        link = &h->nextDevice;
        at = d.nextDevice;
    }
    if (!ok) {
        *error = img.error;
    }
    return ok;
}

std::string chip_image_fault(const std::string& elf_path) {
    struct stat st {};
    if (elf_path.empty() || stat(elf_path.c_str(), &st) != 0) {
        return "no chip image at " + (elf_path.empty() ? std::string("(none)") : elf_path);
    }
    if (!S_ISREG(st.st_mode)) {
        return elf_path + " is no file";
    }
    // What the emulated core would stop the process for, said here instead.
    const sim::ElfImage elf(elf_path);
    if (!elf.ok()) {
        return elf.error();
    }
    using Core = sim::EmulatedCore;
    for (const auto& seg : elf.segments()) {
        // Computed in 64 bits so that the end cannot wrap: 0x200 bytes at 0xFFFFFF00 end at
        // 0x100000100, not at 0x100. The end is exclusive, and a segment must lie wholly in flash
        // or wholly in SRAM.
        const uint64_t a = seg.address, end = a + seg.bytes.size();
        const bool flash =
            a >= Core::kFlashBase && end <= uint64_t{Core::kFlashBase} + Core::kFlashSize;
        const bool sram =
            a >= Core::kSramBase && end <= uint64_t{Core::kSramBase} + Core::kSramSize;
        if (!flash && !sram) {
            return elf_path + " puts bytes outside the chip's flash and SRAM";
        }
    }
    if (!elf.symbol("gateway_config_params")) {
        return elf_path + " is no gateway image (it has no gateway_config_params)";
    }
    return {};
}

// The order matters: the image is checked before a board is made of it, main is reached before
// anything is called, and the buffer is taken before the parser runs, so that the parser gets the
// heap that is left.
ChipParse chip_parse(const std::string& elf_path, const std::string& compact, GATEWAY_PARAMS* out) {
    ChipParse r;
    r.error = chip_image_fault(elf_path);
    if (!r.error.empty()) {
        return r;
    }
    sim::BoardConfig cfg;
    cfg.elf_path = elf_path;
    sim::Board board(cfg);
    sim::EmulatedCore* core = board.emulated();
    if (core == nullptr) {
        r.error = "the board did not load the chip image";
        return r;
    }
    Image img(board, *core);
    const auto model = core->elf().symbol("gateway_config_params");
    if (!model) {
        r.error = "the image has no gateway_config_params";
        return r;
    }
    uint32_t buffer = 0;
    uint32_t unused = 0;
    if (!img.start() || !img.call("malloc", BufferSize, &buffer)) {
        r.error = img.error();
        return r;
    }
    // A zero from malloc is the chip heap refusing the buffer; the document must not be written
    // then.
    if (buffer == 0 || compact.size() > HTTP_DOCUMENT_MAX) {
        r.error = "the download buffer does not fit the chip heap";
        return r;
    }
    std::vector<uint8_t> text(compact.begin(), compact.end());
    // The terminating zero is written along with the text, so one byte more than compact.size()
    // goes into the buffer.
    text.push_back(0);
    core->write_memory(buffer, text.data(), text.size());
    if (!img.call("addGatewayParams", buffer, &unused)) {
        r.error = img.error();
        return r;
    }
    // Set as soon as the parser has returned, and taken back below if its model cannot be read.
    r.ran = true;
    Reader reader{*core, {}};
    // The first is the mangled name of a file-local C++ variable, the second the plain name. The
    // first that can be read decides; with neither, `stopped` stays false.
    for (const char* name : {"_ZL13parse_stopped", "parse_stopped"}) {
        const auto at = core->elf().symbol(name);
        uint8_t v = 0;
        if (at && reader.read(*at, &v)) {
            r.stopped = v != 0;
            break;
        }
    }
    const auto heap_start = core->elf().symbol("_heap_start");
    const auto heap_end = core->elf().symbol("_heap_end");
    // Without both heap symbols heap_peak stays 0, which then means unknown, not an unused heap.
    if (heap_start && heap_end) {
        r.heap_peak = core->used_from_bottom(*heap_start, *heap_end);
    }

    std::string error;
    if (!read_chip_model(*core, out, &error)) {
        r.ran = false;
        r.error = error;
    }
    return r;
}

}  // namespace gwcheck
