// Fuzz target: the firmware-image reception (otaEvent.cpp) with its blocks as USART2 delivers
// them, against a service PC whose sender misbehaves and a modem whose file commands fail.
//
// The port's handler (PC.cpp) and xmodem() run on the chip layer over the virtual board's USART
// model; the modem is the file-system model of fuzz_ota_modem.cpp. The PC sends the transfer
// request frame, then one transmission per answer of the gateway (none more after a minute
// without one), each after a chosen delay: the block a proper sender sends now (the next one, or
// the last one again after a NAK), a block with another number or complement, a block with a
// flipped byte, one byte short or long, split by a pause, raw bytes, EOT or CAN; the last byte's
// interrupt may come late.
//
// Input: h0 (bit 0: an older image and its completion record are in the modem; bit 1: a byte
// follows the request frame's end marker), h1 (payload seed), 8 bytes of fault nibbles for the
// first 16 modem commands (0-7 none, 8 answer lost, 9 refused, 10-11 CONNECT lost, 12-13 short
// write, 14-15 written count lost), then transmissions [ctl][delay][arguments].
//
// What must hold:
// - an ACK answers only a block whose first 133 bytes are whole (SOH, number and complement,
//   CRC) and that is the next one or a repeat of the last one stored (by its number), or an EOT
//   that came right after an EOT answered with NAK; a lone EOT is never acknowledged; a repeat
//   is not stored again;
// - the data file holds, from its start, exactly the image bytes of the blocks acknowledged as
//   new, in order, and nothing after them when the modem never failed; xmodem() returns 1
//   exactly when an EOT was acknowledged;
// - a completion record that is valid after a run that changed the data file describes that
//   file: the sender sent its EOT twice and the length is the blocks stored x 128; with a modem
//   that never failed, a completed transfer leaves that record; a run that brought no first
//   block leaves both files as they were;
// - a whole good next block or repeat, sent alone, is never answered with NAK while the modem
//   works, however it was split (blocks end at their length, not at a pause);
// - after two CANs in one transmission nothing more is acknowledged, and xmodem() returns 0;
// - xmodem() returns within its limit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "PC.h"
#include "fuzz_ota_modem.h"
#include "fuzz_port.h"
#include "gd32f10x.h"
#include "otaEvent.h"

using fuzzport::check;

namespace {

constexpr sim::Cycles kMs = sim::kCoreHz / 1000;
constexpr uint8_t kCan = 0x18;
constexpr size_t kMaxTransmissions = 48;
const char kData[] = "otaDATA.txt";
const char kRecord[] = "otaMSG.txt";

struct Sent {
    bool good_form = false;  // whole block in the first 133 bytes: SOH, complement, CRC
    bool exact = false;      // 133 bytes, nothing after them
    bool cancel = false;     // CAN CAN
    bool split = false;      // sent in two bursts
    size_t size = 0;
    uint8_t number = 0;
    std::vector<uint8_t> payload;
    bool eot = false;
    bool proper = false;  // what a proper sender sends now
    sim::Cycles end = 0;
    int answer = -1;
    bool both_eot = false;  // split into two lone EOTs
    bool late_ack = false;  // an ACK after the answer to the first part
    size_t faults_before = 0;
    size_t faults_at_answer = 0;
};

std::vector<uint8_t> payload_of(uint8_t seed, uint8_t number) {
    std::vector<uint8_t> p(OTA_PAYLOAD_LEN);
    for (size_t i = 0; i < p.size(); ++i) {
        p[i] = static_cast<uint8_t>(seed * 31U + number * 7U + i * 13U + (i >> 4));
    }
    return p;
}

std::vector<uint8_t> block_of(uint8_t number, uint8_t complement,
                              const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> b{static_cast<uint8_t>(SOH), number, complement};
    b.insert(b.end(), payload.begin(), payload.end());
    const uint16_t crc = fuzzport::xmodem_crc(payload.data(), payload.size());
    b.push_back(static_cast<uint8_t>(crc >> 8));
    b.push_back(static_cast<uint8_t>(crc & 0xFFU));
    return b;
}

// The service PC: sends the next transmission after each answer.
class Pc : public sim::SerialSink {
  public:
    Pc(fuzzport::Rig& rig, fuzzport::Reader& in, uint8_t seed)
        : rig_(rig),
          in_(in),
          seed_(seed),
          tx_(rig.scheduler(), "pc"),
          next_(rig.scheduler(), "pc.next", [this] { send(); }),
          give_up_(rig.scheduler(), "pc.give-up", [this] { no_answer(); }) {}

    sim::SerialTx& tx() { return tx_; }
    std::vector<Sent> sent;
    bool finished = false;

    void start_waiting() {
        waiting_ = true;
        wait_from_ = rig_.now();
    }

    // The gateway's TX.
    void on_char(const sim::WireChar& c) override {
        const uint8_t b = static_cast<uint8_t>(c.payload);
        if (c.start < wait_from_) {
            return;
        }
        if (!waiting_) {
            // The second part of a split transmission may have its own answer.
            if (!sent.empty() && sent.back().split && sent.back().answer >= 0 && b == ACK) {
                sent.back().late_ack = true;
            }
            if (late_pending_) {
                // That answer heard: the next transmission goes after its own delay.
                late_pending_ = false;
                next_.cancel();
                next_.schedule_in(late_delay_);
            }
            return;
        }
        if (!sent.empty() && sent.back().both_eot && sent.back().answer == NAK) {
            // The second of two lone EOTs has its own answer: it comes before the next
            // transmission, or that one would take it for its own.
            sent.back().late_ack = b == ACK;
            waiting_ = false;
            give_up_.cancel();
            schedule_next();
            return;
        }
        waiting_ = false;
        give_up_.cancel();
        if (!sent.empty()) {
            sent.back().answer = b;
            sent.back().faults_at_answer = otamodem::modem().faults_fired;
            if (sent.back().both_eot && b == NAK) {
                waiting_ = true;
                give_up_.schedule_at(rig_.now() + 60 * sim::kCoreHz);
                return;
            }
            if (sent.back().proper) {
                if (b == ACK) {
                    ++number_;
                }
            }
        }
        schedule_next();
    }

  private:
    // A receiver that stays silent for a minute is gone; sending on would overlap whatever it
    // still does with the record, which the protocol rules out.
    void no_answer() {
        waiting_ = false;
        finish();
    }

    void finish() {
        finished = true;
        // Nothing more will come: the firmware's long waits may run out in big steps.
        rig_.set_min_delay(5 * sim::kCoreHz);
    }

    void schedule_next() {
        if (in_.empty() || sent.size() >= kMaxTransmissions) {
            finish();
            return;
        }
        ctl_ = in_.u8();
        const uint8_t d = in_.u8();
        const sim::Cycles delay = d < 128 ? d * kMs : (d - 128U) * 64U * kMs;
        // A split transmission answered at its first part may be answered again at its second
        // (after the gateway's character time-out, or a record written): the next one waits
        // for that answer, a minute at most, so that it is not taken for the next one's.
        if (!sent.empty() && sent.back().split && rig_.now() < sent.back().end) {
            late_pending_ = true;
            late_delay_ = delay;
            next_.schedule_at(std::max(rig_.now() + delay, sent.back().end + 60 * sim::kCoreHz));
            return;
        }
        next_.schedule_in(delay);
    }

    void send() {
        late_pending_ = false;
        Sent s;
        s.faults_before = otamodem::modem().faults_fired;
        std::vector<uint8_t> bytes;
        uint8_t number = number_;
        uint8_t complement = static_cast<uint8_t>(0xFFU - number_);
        const unsigned kind = ctl_ & 7U;
        switch (kind) {
            case 1:
                number = in_.u8();
                complement = static_cast<uint8_t>(0xFFU - number);
                break;
            case 2:
                number = in_.u8();
                complement = in_.u8();
                break;
            default:
                break;
        }
        if (kind <= 2 || kind == 6 || kind == 7) {
            s.payload = payload_of(seed_, number);
            bytes = block_of(number, complement, s.payload);
            s.number = number;
            s.proper = kind == 0;
            if (kind == 6) {
                const uint8_t pos = in_.u8();
                const uint8_t x = in_.u8();
                bytes[pos % bytes.size()] ^= static_cast<uint8_t>(x == 0 ? 1 : x);
            } else if (kind == 7) {
                if ((ctl_ & 0x08U) != 0) {
                    bytes.push_back(in_.u8());
                } else {
                    bytes.pop_back();
                }
            }
        } else if (kind == 3) {
            const uint8_t len = in_.u8();
            for (uint8_t i = 0; i < len; ++i) {
                bytes.push_back(in_.u8());
            }
        } else if (kind == 4) {
            bytes.push_back(static_cast<uint8_t>(EOT));
        } else {
            bytes.push_back(kCan);
            if ((ctl_ & 0x08U) != 0) {
                bytes.push_back(kCan);
            }
        }
        // What the gateway gets as a block when all of it arrives before it looks.
        s.eot = bytes.size() == 1 && bytes[0] == EOT;
        s.exact = bytes.size() == OTA_BLOCK_LEN;
        s.cancel = bytes.size() == 2 && bytes[0] == kCan && bytes[1] == kCan;
        s.good_form = bytes.size() >= OTA_BLOCK_LEN && bytes[0] == SOH &&
                      bytes[2] == static_cast<uint8_t>(0xFFU - bytes[1]) &&
                      fuzzport::xmodem_crc(bytes.data() + 3, OTA_PAYLOAD_LEN) ==
                          static_cast<uint16_t>(bytes[131] << 8 | bytes[132]);
        if (s.good_form) {
            s.number = bytes[1];
            s.payload.assign(bytes.begin() + 3, bytes.begin() + 131);
        }
        sim::Cycles first_end = 0;
        const bool split = (ctl_ & 0x08U) != 0 && kind != 7 && kind != 5 && bytes.size() > 1;
        if (split) {
            const size_t at = 1 + in_.u8() % (bytes.size() - 1);
            const std::vector<uint8_t> first(bytes.begin(), bytes.begin() + at);
            const std::vector<uint8_t> second(bytes.begin() + at, bytes.end());
            tx_.send_at(rig_.now(), first);
            first_end = tx_.idle_at();
            tx_.send_at(tx_.idle_at() + 10 * kMs, second);
            s.split = true;
            // Either part may be a whole EOT of its own.
            const std::vector<uint8_t> eot{static_cast<uint8_t>(EOT)};
            s.eot = s.eot || first == eot || second == eot;
            s.both_eot = first == eot && second == eot;
        } else {
            tx_.send_at(rig_.now(), bytes);
        }
        s.size = bytes.size();
        s.end = tx_.idle_at();
        if ((ctl_ & 0x10U) != 0 && !bytes.empty()) {
            const sim::Frame f = tx_.frame();
            rig_.hold_at(s.end, f.char_time() * 3 / 2);
        }
        sent.push_back(s);
        waiting_ = true;
        // The gateway may answer the first part of a split transmission (an EOT) at once.
        wait_from_ = first_end != 0 ? first_end : s.end;
        give_up_.schedule_at(s.end + 60 * sim::kCoreHz);
    }

    fuzzport::Rig& rig_;
    fuzzport::Reader& in_;
    uint8_t seed_;
    sim::SerialTx tx_;
    sim::Event next_;
    sim::Event give_up_;
    uint8_t ctl_ = 0;
    bool late_pending_ = false;  // the second part of a split transmission may be answered yet
    sim::Cycles late_delay_ = 0;
    uint8_t number_ = 1;
    bool waiting_ = false;
    sim::Cycles wait_from_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The receiver as after a reset.
    RxState = RX_WAIT_TOP;
    RxPacket = usart2_data_buf_t{};
    json_buf_num = 0;
    ota_data.data_cnt = 0;
    for (uint16_t i = 0; i < OTA_BLOCK_LEN; i++) {
        ota_data.data[i] = 0;
    }
    ota_data.done = 0;
    ota_data.ota_flag = 0;
    ota_data.cancel = 0;

    fuzzport::Reader in(data, size);
    const uint8_t h0 = in.u8();
    const uint8_t seed = in.u8();
    std::vector<otamodem::Fault> faults;
    for (int i = 0; i < 8; ++i) {
        const uint8_t b = in.u8();
        for (uint8_t nibble : {static_cast<uint8_t>(b >> 4), static_cast<uint8_t>(b & 15U)}) {
            static const otamodem::Fault kFaults[8] = {
                otamodem::kAnswerLost,  otamodem::kRefused,    otamodem::kConnectLost,
                otamodem::kConnectLost, otamodem::kShortWrite, otamodem::kShortWrite,
                otamodem::kCountLost,   otamodem::kCountLost};
            faults.push_back(nibble < 8 ? otamodem::kNone : kFaults[nibble - 8]);
        }
    }
    otamodem::reset(faults);
    otamodem::Modem& modem = otamodem::modem();
    if ((h0 & 1U) != 0) {
        // An older image of five blocks and its valid completion record.
        modem.files[kData] = std::vector<uint8_t>(5 * OTA_PAYLOAD_LEN, 0x5A);
        modem.files[kRecord] = {1, 0, 0, 0, 0x80, 0x02, 0, 0};
    }
    const auto data_before =
        modem.files.count(kData) != 0 ? modem.files[kData] : std::vector<uint8_t>{};
    const auto record_before =
        modem.files.count(kRecord) != 0 ? modem.files[kRecord] : std::vector<uint8_t>{};

    fuzzport::Rig rig;
    sim::Frame frame;  // 115200 8N1
    const sim::Cycles c = frame.char_time();
    sim::Usart& port = rig.attach(USART2, USART2_IRQHandler, frame);
    Pc pc(rig, in, seed);
    pc.tx().set_frame(frame);
    pc.tx().connect(&port);
    port.connect_tx(&pc);
    rig.run_until(2 * c);

    // The transfer request, then what the main loop does on seeing it.
    std::vector<uint8_t> request{Top, OTA_EVENT, 0, 0, END};
    if ((h0 & 2U) != 0) {
        request.push_back(0x43);
    }
    pc.tx().send_at(rig.now(), request);
    rig.run_until(pc.tx().idle_at() + 3 * c);
    check(ota_data.ota_flag == 1U);
    pc.start_waiting();
    const sim::Cycles call = rig.now();
    const int8_t r = xmodem(1000);
    check(rig.now() <= call + 1060 * sim::kCoreHz);

    // Replay the answers against the protocol.
    std::vector<std::vector<uint8_t>> stored;
    bool eot_acked = false;
    bool eot_refused = false;  // the transmission before was an EOT answered with NAK
    bool eot_twice = false;    // an EOT came right after a refused one
    bool cancelled = false;
    bool first_block_came = false;
    bool after_split = false;
    bool may_leave_block = false;  // the transmission before may have left a block begun
    for (const Sent& s : pc.sent) {
        const uint8_t expected = static_cast<uint8_t>(stored.size() + 1);
        const bool next = s.good_form && s.number == expected;
        const bool repeat = s.good_form && !stored.empty() && s.number == expected - 1;
        if (s.answer == ACK) {
            check(!cancelled);
            check(next || repeat || (s.eot && eot_refused));
            if (next) {
                stored.push_back(s.payload);
            }
            eot_acked = eot_acked || s.eot;
        }
        // (After a split transmission answered at its first part, its second part came before
        // this one: the two make no block.)
        if ((next || repeat) && s.exact && !after_split && s.faults_at_answer == s.faults_before) {
            check(s.answer != NAK);
        }
        after_split = s.split;
        // (Two lone EOTs in one split transmission, the first refused: the second came right
        // after it, whether or not its answer was heard.)
        eot_twice = eot_twice || (s.eot && eot_refused) || (s.both_eot && s.answer == NAK);
        eot_refused = s.eot && s.answer == NAK;
        // Two lone EOTs in one split transmission: the first refused, the second may end it.
        if (s.both_eot && s.answer == NAK && s.late_ack) {
            check(!cancelled);
            eot_acked = true;
            eot_twice = true;
            eot_refused = false;
        }
        // (A byte lost to an overrun, a held-off interrupt with the next transmission right
        // behind, may be one of the CANs.)
        // (Nor is it a cancel when it may fall inside a block that the part of a split
        // transmission or the bytes past a whole block began after their answer: there two CANs
        // are data.)
        cancelled =
            cancelled || (s.cancel && !eot_acked && port.overruns() == 0 && !may_leave_block);
        may_leave_block = s.split || s.size > OTA_BLOCK_LEN;
        first_block_came = first_block_came || (s.good_form && s.number == 1);
    }
    check(r == (eot_acked ? 1 : 0));
    check(!cancelled || r == 0);

    const std::vector<uint8_t>& image = modem.files[kData];
    check(image.size() >= stored.size() * OTA_PAYLOAD_LEN);
    // Without a first block, or with one the modem was never asked to store (it was refused as
    // no whole block), the files stay as they were.
    if (!first_block_came || (stored.empty() && modem.faults_fired == 0)) {
        check(image == data_before && modem.files[kRecord] == record_before);
    } else if (modem.faults_fired == 0) {
        check(image.size() == stored.size() * OTA_PAYLOAD_LEN);
    }
    for (size_t i = 0; i < stored.size(); ++i) {
        check(std::memcmp(image.data() + i * OTA_PAYLOAD_LEN, stored[i].data(), OTA_PAYLOAD_LEN) ==
              0);
    }
    const std::vector<uint8_t>& rec = modem.files[kRecord];
    const bool valid = rec.size() >= 8 && rec[0] == 1 && rec[1] == 0 && rec[2] == 0 && rec[3] == 0;
    const uint32_t length =
        valid ? static_cast<uint32_t>(rec[4] | rec[5] << 8 | rec[6] << 16 | rec[7] << 24) : 0;
    if (valid && image != data_before) {
        check(eot_twice && length == stored.size() * OTA_PAYLOAD_LEN);
    }
    if (r == 1 && modem.faults_fired == 0 && !stored.empty()) {
        check(valid && rec.size() == 8 && length == stored.size() * OTA_PAYLOAD_LEN);
    }
    return 0;
}
