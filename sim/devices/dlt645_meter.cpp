/*
 * Turns characters heard on the bus into DL/T 645 read requests and schedules the replies. on_char
 * gathers bytes in current_ until the length byte or the silence timer gap_ ends the request, and
 * end_of_frame records and checks it. answer then looks the identifier up in items_, builds the
 * reply, alters it for the active fault and leaves it in pending_, which reply_ sends later.
 * pending_ holds a single reply, so a request that comes while reply_ is pending is dropped.
 * Values are stored as BCD bytes ready for the wire; set_value takes their width, decimals and
 * sign from dlt645_scale.
 */
#include "dlt645_meter.h"

#include <algorithm>
#include <cmath>

#include "rs485_bus.h"

namespace sim {

// Callers must test the result before using s: a known group with a last digit or phase out of
// range fills s and still returns false. set_value and dlt645_first_element both use this table to
// tell whether a code is a single numeric item.
bool dlt645_scale(Dlt645Meter::Edition e, uint32_t code, Dlt645Scale& s) {
    if (e == Dlt645Meter::Edition::k1997) {
        // DL/T 645-1997 section 10: voltages XXX V, currents XX.XX A, active power XX.XXXX kW,
        // reactive power XX.XX kvar, power factor X.XXX, energies XXXXXX.XX; no sign bits.
        const unsigned last = code & 0xF;
        // The whole code above its last digit is compared, so a four-byte identifier cannot match
        // by its low half. The last digit picks the phase or tariff, and 0 is accepted only where
        // a total exists: 0xB630 passes, 0xB610 does not.
        switch (code >> 4) {
            case 0xB61:
            case 0xB69:
                s = {2, 0, false};
                return last >= 1 && last <= 3;
            case 0xB62:
                s = {2, 2, false};
                return last >= 1 && last <= 3;
            case 0xB63:
                s = {3, 4, false};
                return last <= 3;
            case 0xB64:
                s = {2, 2, false};
                return last <= 3;
            case 0xB65:
                s = {2, 3, false};
                return last <= 3;
            case 0x901:
            case 0x902:
            case 0x911:
            case 0x912:
                s = {4, 2, false};
                return last <= 4;
            default:
                return false;
        }
    }
    const uint32_t di3 = code >> 24, di2 = (code >> 16) & 0xFF, di1 = (code >> 8) & 0xFF,
                   di0 = code & 0xFF;
    if (di3 == 0x00 && di2 <= 0x09 && di1 <= 0x04 && di0 <= 0x0C) {
        // Energies. DL/T 645-2007 appendix A: the combined active and combined reactive 1 and 2
        // energies carry their sign in the top bit (range -799999.99 to 799999.99 kWh).
        s = {4, 2, di2 == 0x00 || di2 == 0x03 || di2 == 0x04};
        return true;
    }
    // Past the energies only group 02 with DI0 zero has a regular layout. Frequency, 0x02800002,
    // breaks that pattern and is matched whole; the comma expression fills s and yields true.
    if (di3 != 0x02 || di0 != 0x00) {
        return code == 0x02800002 ? (s = {2, 2, false}, true) : false;
    }
    // Voltages, currents and angles exist per phase only, while powers and power factor also
    // accept DI1 0 for the total. A block's DI1 of FF fails both tests, so blocks never get a
    // scale.
    const bool phase = di1 >= 1 && di1 <= 3;
    switch (di2) {
        case 0x01:
        case 0x0C:
            s = {2, 1, false};
            return phase;
        case 0x02:
            s = {3, 3, true};
            return phase;
        case 0x03:
        case 0x04:
        case 0x05:
            s = {3, 4, true};
            return di1 <= 3;
        case 0x06:
            s = {2, 3, true};
            return di1 <= 3;
        default:
            return false;
    }
}

// Tries the total first and then element 1, and lets dlt645_scale decide which exists. 0x0203FF00
// gives 0x02030000, but 0x0201FF00 gives 0x02010100 because voltage has no total; likewise 0xB61F
// gives 0xB611. A block with neither comes back unchanged.
uint32_t dlt645_first_element(Dlt645Meter::Edition e, uint32_t code) {
    Dlt645Scale s;
    // A block (DI1 FF in the 2007 edition, a last digit F in the 1997 one) starts with its
    // total where it has one, else with phase A or tariff 1.
    if (e == Dlt645Meter::Edition::k1997) {
        if ((code & 0xF) == 0xF) {
            for (uint32_t first : {code & ~0xFu, (code & ~0xFu) | 1}) {
                if (dlt645_scale(e, first, s)) {
                    return first;
                }
            }
        }
    } else if ((code & 0xFF00) == 0xFF00) {
        for (uint32_t first : {code & ~0xFF00u, (code & ~0xFF00u) | 0x100}) {
            if (dlt645_scale(e, first, s)) {
                return first;
            }
        }
    }
    return code;
}

namespace {

// Scales the magnitude to an integer, rounds it and emits digit pairs from the low end. 220.5 with
// two bytes and one decimal becomes 2205, then 05 22. Digits beyond s.bytes are dropped, and a
// negative value in an unsigned item keeps only its magnitude.
std::vector<uint8_t> bcd(double value, const Dlt645Scale& s) {
    double scaled = std::fabs(value);
    for (unsigned i = 0; i < s.decimals; ++i) {
        scaled *= 10.0;
    }
    uint64_t n = static_cast<uint64_t>(std::llround(scaled));
    std::vector<uint8_t> out;
    out.reserve(s.bytes);
    for (unsigned i = 0; i < s.bytes; ++i) {
        const unsigned lo = n % 10;
        n /= 10;
        const unsigned hi = n % 10;
        n /= 10;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    // The sign shares the top digit's 8 bit, so a signed item's leading digit must stay at 7 or
    // below. -1.5 with three bytes and four decimals becomes 00 50 81.
    if (s.sign && value < 0) {
        out.back() |= 0x80;
    }
    return out;
}

// Two decimal digits in one byte, 45 as 0x45; hundreds fall away, so 124 gives 0x24.
uint8_t bcd2(int v) {
    return static_cast<uint8_t>((v / 10 % 10) << 4 | v % 10);
}

}  // namespace

Dlt645Meter::Dlt645Meter(Scheduler& scheduler, std::string name, Edition edition,
                         std::vector<uint8_t> address, Frame frame)
    : sched_(scheduler),
      name_(std::move(name)),
      edition_(edition),
      addr_(address.rbegin(), address.rend()),
      frame_(frame),
      tx_(scheduler, name_ + ".tx"),
      gap_(scheduler, name_ + ".gap", [this] { end_of_frame(); }),
      reply_(scheduler, name_ + ".reply", [this] { send_paced(sched_, tx_, pending_, pacing_); }) {
    // Frames carry exactly six address bytes. As addr_ is already reversed, a short address gets
    // zeros at its most significant end and a long one loses its leading pairs.
    addr_.resize(6, 0);
    tx_.set_frame(frame_);
    load_defaults();
}

Dlt645Meter::~Dlt645Meter() = default;

void Dlt645Meter::connect(Rs485Bus& bus) {
    tx_.connect(bus.join(name_, this, [this] { return tx_.busy(); }));
}

// frame_ keeps the nominal settings and only tx_ gets the shifted rate. Storing the shifted frame
// instead would add the clock error again on every set_pacing call, which comes back through here.
void Dlt645Meter::set_frame(const Frame& f) {
    frame_ = f;
    tx_.set_frame(off_rate(frame_, pacing_.clock_ppm));
}

void Dlt645Meter::set_pacing(const WirePacing& p) {
    pacing_ = p;
    set_frame(frame_);
}

void Dlt645Meter::set_fault(Fault f, unsigned count) {
    fault_ = f;
    fault_count_ = count;
}

bool Dlt645Meter::set_value(uint32_t code, double value) {
    Dlt645Scale s;
    if (!dlt645_scale(edition_, code, s)) {
        return false;
    }
    std::vector<uint8_t> coded = bcd(value, s);
    std::vector<uint8_t>& item = items_[code];
    // A new map entry is empty and coded never is, so a first setting always gets past this test.
    if (item == coded) {
        return true;  // a slowly moving reading: the same digits as before
    }
    item = std::move(coded);
    // dlt645_scale has already limited DI1 to 1 to 3 here. The block is the three phases end to
    // end, two bytes each, with zeros for a phase not set yet: 220.5, 219.8 and 221.3 V give 05 22
    // 98 21 13 22.
    if (edition_ == Edition::k2007 && (code & 0xFFFF00FF) == 0x02010000) {
        // Keep the voltage block in step with its phases.
        std::vector<uint8_t> block;
        for (uint32_t ph = 1; ph <= 3; ++ph) {
            const auto it = items_.find(0x02010000 | ph << 8);
            std::vector<uint8_t> v = it != items_.end() ? it->second : std::vector<uint8_t>(2, 0);
            block.insert(block.end(), v.begin(), v.end());
        }
        items_[0x0201FF00] = block;
    }
    return true;
}

bool Dlt645Meter::set_demand(uint32_t code, double kw, int year, int month, int day, int hour,
                             int minute) {
    if (edition_ != Edition::k2007) {
        return false;
    }
    // Demand has no entry in dlt645_scale, so its layout is fixed here: three value bytes, then
    // the time from minute up to year. 4.1234 kW at 08:30 on 17 May 24 is stored as 34 12 04 30 08
    // 17 05 24.
    std::vector<uint8_t> v = bcd(kw, Dlt645Scale{3, 4, false});
    for (int f : {minute, hour, day, month, year}) {
        v.push_back(bcd2(f));
    }
    items_[code] = v;
    return true;
}

// Needs edition_ to be set, as it chooses the table. The results of set_value are ignored, so a
// default added here with a code dlt645_scale does not know would simply be missing.
void Dlt645Meter::load_defaults() {
    if (edition_ == Edition::k1997) {
        const double volts[3] = {221, 219, 222};
        const double amps[3] = {5.12, 4.87, 5.30};
        for (uint32_t ph = 1; ph <= 3; ++ph) {
            set_value(0xB610 | ph, volts[ph - 1]);
            set_value(0xB690 | ph, volts[ph - 1] * 1.732);
            set_value(0xB620 | ph, amps[ph - 1]);
            set_value(0xB630 | ph, volts[ph - 1] * amps[ph - 1] * 0.95 / 1000.0);
        }
        set_value(0xB630, 3.2871);
        set_value(0x9010, 20480.55);
        return;
    }
    set_value(0x00000000, 15234.56);
    for (uint32_t t = 0; t <= 4; ++t) {
        set_value(0x00010000 | t << 8, t == 0 ? 12345.67 : 3086.41 - t);
        set_value(0x00020000 | t << 8, t == 0 ? 11.11 : 2.5 + t);
    }
    set_value(0x00000100, 3086.40);
    set_value(0x00010001, 12001.02);
    set_value(0x00010002, 11650.88);
    for (uint32_t q = 3; q <= 9; ++q) {
        set_value(q << 16, 100.0 * q + 0.25);
    }
    const double volts[3] = {220.5, 219.8, 221.3};
    const double amps[3] = {5.123, 4.876, 5.301};
    for (uint32_t ph = 1; ph <= 3; ++ph) {
        set_value(0x02010000 | ph << 8, volts[ph - 1]);
        set_value(0x020C0000 | ph << 8, 120.0 * (ph - 1));
        set_value(0x02020000 | ph << 8, amps[ph - 1]);
        const double p = volts[ph - 1] * amps[ph - 1] * 0.95 / 1000.0;
        set_value(0x02030000 | ph << 8, p);
        set_value(0x02040000 | ph << 8, p * 0.33);
        set_value(0x02050000 | ph << 8, p / 0.95);
        set_value(0x02060000 | ph << 8, 0.95);
    }
    set_value(0x02030000, 3.2346);
    set_value(0x02040000, 1.0674);
    set_value(0x02050000, 3.4049);
    set_value(0x02060000, 0.950);
    set_value(0x02800002, 50.01);
    set_demand(0x01010000, 4.1234, 24, 5, 17, 8, 30);
    set_demand(0x01020000, 0.0123, 24, 5, 3, 14, 45);
    set_demand(0x01010001, 3.9876, 24, 4, 22, 19, 15);
    set_demand(0x01020001, 0.0101, 24, 4, 2, 7, 0);
    // Date and week (YYMMDDWW as YY MM DD WW with WW first on the wire) and meter constants.
    items_[0x04000101] = {0x03, 0x17, 0x05, 0x24};
    items_[0x04000403] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
}

void Dlt645Meter::advance_live() {
    const Cycles now = sched_.now();
    const double t = to_s(now);
    // The power at this moment is taken for the whole time since the last call: 3.3 kW after half
    // an hour adds 1.65 kWh. live_at_ starts at 0, so the first call counts from virtual time
    // zero.
    const double hours = to_s(now - live_at_) / 3600.0;
    live_at_ = now;
    // A load that swings over a few minutes around 3.3 kW, at a power factor of 0.95.
    const double swing = std::sin(t / 60.0);
    const bool v2007 = edition_ == Edition::k2007;
    double total_kw = 0;
    for (uint32_t ph = 1; ph <= 3; ++ph) {
        const double volts = 220.0 + 1.5 * std::sin(t / 17.0 + ph);
        const double amps = 5.0 + 0.8 * swing + 0.1 * ph;
        const double kw = volts * amps * 0.95 / 1000.0;
        total_kw += kw;
        if (v2007) {
            set_value(0x02010000 | ph << 8, volts);
            set_value(0x02020000 | ph << 8, amps);
            set_value(0x02030000 | ph << 8, kw);
        } else {
            set_value(0xB610 | ph, volts);
            set_value(0xB620 | ph, amps);
            set_value(0xB630 | ph, kw);
        }
    }
    // Zero means not started yet; the seed equals the default reading. From then on energy_kwh_ is
    // the master and the energy items are rewritten from it, so values set on them from outside do
    // not last in live mode.
    if (energy_kwh_ == 0) {
        energy_kwh_ = v2007 ? 12345.67 : 20480.55;
    }
    energy_kwh_ += total_kw * hours;
    if (v2007) {
        set_value(0x02030000, total_kw);
        set_value(0x02800002, 50.0 + 0.02 * std::sin(t / 5.0));
        set_value(0x00010000, energy_kwh_);
        // 2888.89 is the distance between the two default readings, 15234.56 less 12345.67, so the
        // combined energy carries on from its default too.
        set_value(0x00000000, energy_kwh_ + 2888.89);
    } else {
        set_value(0xB630, total_kw);
        set_value(0x9010, energy_kwh_);
    }
}

void Dlt645Meter::on_char(const WireChar& c) {
    const Received r = decode(c, off_rate(frame_, pacing_.clock_ppm));
    if (!receiving_) {
        // The buffer's room is kept from frame to frame: no allocation per character.
        std::vector<uint8_t> room = std::move(current_.bytes);
        room.clear();
        current_ = Request{};
        current_.bytes = std::move(room);
        current_.start = c.start;
        receiving_ = true;
    }
    current_.bytes.push_back(static_cast<uint8_t>(r.value));
    // One bad character spoils the whole request: it is still recorded, but end_of_frame goes no
    // further with it.
    current_.clean = current_.clean && r.clean;
    current_.end = c.end;
    gap_.schedule_at(c.end + frame_gap());
    // A frame is complete once its length byte says so, as a meter parses it; what came before
    // its first start character (wake-up bytes, the tail of another talker's frame) is skipped.
    const auto& b = current_.bytes;
    // A frame is twelve bytes plus its data, and p + 10 keeps the length byte within the buffer.
    // Equality suffices because the test runs on every character. A 2007 read has four data bytes,
    // so after four wake-up bytes it completes at the 20th character.
    for (size_t p = 0; p + 10 <= b.size(); ++p) {
        if (b[p] == 0x68 && b[p + 7] == 0x68 && b.size() == p + 12u + b[p + 9]) {
            // Without this the silence timer would fire as well and record the same request twice.
            gap_.cancel();
            end_of_frame();
            return;
        }
    }
}

void Dlt645Meter::end_of_frame() {
    receiving_ = false;
    if (requests_.size() >= kHistory) {
        requests_.pop_front();
    }
    // Copied rather than moved, so that on_char can reuse the buffer left in current_.
    requests_.push_back(current_);
    Request& req = requests_.back();
    if (!req.clean) {
        return;
    }
    std::vector<uint8_t> f = req.bytes;
    size_t skip = 0;
    // If no start pair is found the loop stops with seven bytes left, and the size test below
    // rejects them. That test must come first, as f[9] is read after it.
    while (skip + 7 < f.size() && !(f[skip] == 0x68 && f[skip + 7] == 0x68)) {
        ++skip;
    }
    f.erase(f.begin(), f.begin() + static_cast<long>(skip));
    if (f.size() < 12 || f[0] != 0x68 || f[7] != 0x68 || f.size() != 12u + f[9] ||
        f.back() != 0x16) {
        return;
    }
    uint8_t cs = 0;
    // The checksum is the sum modulo 256 from the first 0x68 up to, but not including, the
    // checksum byte itself.
    for (size_t i = 0; i + 2 < f.size(); ++i) {
        cs = static_cast<uint8_t>(cs + f[i]);
    }
    if (cs != f[f.size() - 2]) {
        return;
    }
    bool ours = true, wildcard = true;
    // addr_ is in frame order, so bytes compare directly. The wildcard counts only when all six
    // bytes are 0xAA; a partly filled one matches nothing.
    for (size_t i = 0; i < 6; ++i) {
        ours = ours && f[1 + i] == addr_[i];
        wildcard = wildcard && f[1 + i] == 0xAA;
    }
    if (!ours && !wildcard) {
        return;
    }
    if (reply_.pending()) {
        return;  // still busy with the previous request
    }
    // Marks a request taken up by this meter; answer may still send nothing, for another service
    // or under kSilent.
    req.answered = true;
    send_echo(sched_, tx_, req.bytes, req.end, pacing_, frame_.char_time());
    answer(f);
}

void Dlt645Meter::answer(const std::vector<uint8_t>& f) {
    const bool v2007 = edition_ == Edition::k2007;
    const uint8_t read_ctrl = v2007 ? 0x11 : 0x01;
    const size_t id_len = v2007 ? 4 : 2;
    if (f[8] != read_ctrl || f[9] != id_len) {
        return;  // a service the model does not offer
    }
    uint32_t code = 0;
    std::vector<uint8_t> id;
    // Undoes the 0x33 offset, modulo 256, and assembles the code from its lowest byte. 33 34 34 35
    // becomes 00 01 01 02, which is 0x02010100.
    for (size_t k = 0; k < id_len; ++k) {
        const uint8_t b = static_cast<uint8_t>(f[10 + k] - 0x33);
        id.push_back(b);
        code |= static_cast<uint32_t>(b) << (8 * k);
    }
    // Live values move first, then the hook runs, and only then are the fault and the item read.
    // The hook can therefore override a live value or set a fault for this very reply.
    if (live_) {
        advance_live();
    }
    if (on_request) {
        on_request(*this, code);
    }
    // Copied before the count runs down, so the last counted reply still gets its fault although
    // fault_ is already cleared. A silent reply uses up a count too.
    Fault fault = fault_;
    if (fault_count_ > 0 && --fault_count_ == 0) {
        fault_ = Fault::kNone;
    }
    if (fault == Fault::kSilent) {
        return;
    }
    uint8_t ctrl = static_cast<uint8_t>(read_ctrl | 0x80);
    std::vector<uint8_t> data;
    const auto it = items_.find(code);
    if (it == items_.end() || fault == Fault::kAbnormal) {
        ctrl = static_cast<uint8_t>(ctrl | 0x40);
        data = {0x02};
    } else {
        data = id;
        if (fault == Fault::kWrongItem) {
            data[0] = static_cast<uint8_t>(data[0] + 1);
        }
        data.insert(data.end(), it->second.begin(), it->second.end());
        // The size test keeps the identifier whole when the item's value is empty.
        if (fault == Fault::kShort && data.size() > id.size()) {
            data.pop_back();
        }
    }
    if (fault == Fault::kWriteReply) {
        ctrl = v2007 ? 0x94 : 0x84;
    }
    if (fault == Fault::kNoDirection) {
        ctrl &= 0x7F;
    }
    std::vector<uint8_t> reply(preamble_, 0xFE);
    // The checksum starts at the first 0x68, so the wake-up bytes stay out of it.
    const size_t start = reply.size();
    reply.push_back(0x68);
    for (size_t i = 0; i < 6; ++i) {
        // The checksum is summed later over these altered bytes, so the address is the only thing
        // wrong with the reply.
        reply.push_back(fault == Fault::kWrongAddress ? static_cast<uint8_t>(addr_[i] ^ 0x01)
                                                      : addr_[i]);
    }
    reply.push_back(0x68);
    reply.push_back(ctrl);
    // One byte counts identifier and value together, so a raw item may hold at most 251 bytes in
    // the 2007 edition and 253 in the 1997 one.
    reply.push_back(static_cast<uint8_t>(data.size()));
    for (uint8_t b : data) {
        reply.push_back(static_cast<uint8_t>(b + 0x33));
    }
    uint8_t cs = 0;
    for (size_t i = start; i < reply.size(); ++i) {
        cs = static_cast<uint8_t>(cs + reply[i]);
    }
    reply.push_back(fault == Fault::kBadChecksum ? static_cast<uint8_t>(cs + 1) : cs);
    reply.push_back(0x16);
    if (fault == Fault::kTruncated) {
        // Takes away the end byte, the checksum and the last data byte.
        reply.resize(reply.size() - 3);
    } else if (fault == Fault::kGarbage) {
        reply = std::vector<uint8_t>{0xFE, 0xFE, 0x55, 0x68, 0x00, 0x16, 0x99};
    }
    if (replies_.size() >= kHistory) {
        replies_.pop_front();
    }
    // Recorded after the faults are applied, so replies() shows the bytes as sent; a silent reply
    // leaves no entry.
    replies_.push_back(reply);
    ++replies_total_;
    pending_ = std::move(reply);
    reply_.schedule_in(fault == Fault::kLate ? late_delay_ : turnaround_);
}

}  // namespace sim
