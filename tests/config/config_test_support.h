// Helpers for the configuration tests: document builders and a flat view of the parsed model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "device_message.h"

namespace config_test {

// Text of a model field; "<unterminated>" when the field holds no terminator.
template <size_t N>
std::string text(const uint8_t (&field)[N]) {
    // The search is bounded by N, so a field that lacks a terminator is reported instead of being
    // read past its end. The length is the distance to the first zero byte: "GW01" followed by
    // zeros gives 4 characters.
    const void* nul = std::memchr(field, 0, N);
    if (nul == nullptr) {
        return "<unterminated>";
    }
    return std::string(reinterpret_cast<const char*>(field),
                       static_cast<const uint8_t*>(nul) - field);
}

// Follows a list, giving up after `limit` nodes (a cycle or a runaway list).
template <typename Node, typename Next>
std::vector<const Node*> nodes(const Node* head, Next next, size_t limit = 100000) {
    std::vector<const Node*> out;
    // The size test runs before each visit, so a list that loops back on itself yields exactly
    // `limit` entries. A test then fails on a wrong count and does not hang.
    for (const Node* n = head; n != nullptr && out.size() < limit; n = next(n)) {
        out.push_back(n);
    }
    return out;
}

inline std::vector<const DEVICE_PARAMS*> devices() {
    return nodes(gateway_config_params.device_params,
                 [](const DEVICE_PARAMS* d) { return d->nextDevice; });
}
// d->params is followed without a test here and in the two functions below, so a caller needs a
// device whose params pointer is set. flatten() skips the others before it gets this far.
inline std::vector<const READ_MODBUS_COMMAND*> modbus_points(const DEVICE_PARAMS* d) {
    return nodes(d->params->node_read_modbus_command,
                 [](const READ_MODBUS_COMMAND* n) { return n->nextParams; });
}
inline std::vector<const WRITE_MODBUS_COMMAND*> write_commands(const DEVICE_PARAMS* d) {
    return nodes(d->params->node_write_modbus_command,
                 [](const WRITE_MODBUS_COMMAND* n) { return n->nextParams; });
}
inline std::vector<const READ_DLT645_COMMAND*> meter_points(const DEVICE_PARAMS* d) {
    return nodes(d->params->node_read_dlt645_command,
                 [](const READ_DLT645_COMMAND* n) { return n->nextParams; });
}

// The separator is written before every byte but the first, so there is no trailing space and n =
// 0 gives an empty string. The high half of each byte comes first: 0x2F becomes "2F".
inline std::string hex(const uint8_t* bytes, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) {
            s += ' ';
        }
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

// One line per device and per node, in document order, with every field the parser sets and
// the reserved and reading fields it must leave at zero.
inline std::vector<std::string> flatten() {
    std::vector<std::string> out;
    for (const DEVICE_PARAMS* d : devices()) {
        std::ostringstream s;
        // The int() casts matter wherever a field is one byte wide, because a stream would write a
        // uint8_t as a character. The params pointer is reduced to 1 or 0, which keeps addresses
        // out of the expected text.
        s << "device " << text(d->deviceID) << " protocol " << int(d->protocol) << " format "
          << int(d->MDBbigLittleFormat) << " type " << int(d->MDBdataType) << " alive "
          << int(d->aliveflag) << " params " << (d->params != nullptr);
        out.push_back(s.str());
        // A device without params still has its own line, ending in "params 0", so the fault shows
        // up in a comparison.
        if (d->params == nullptr) {
            continue;
        }
        // Node lines start with a space to set them apart from device lines. Their order within a
        // device is fixed as reads, writes, meter points, whatever order the lists have in the
        // document.
        for (const READ_MODBUS_COMMAND* p : modbus_points(d)) {
            std::ostringstream m;
            m << " read " << text(p->keyword) << " slave " << int(p->slaveAddress) << " fc "
              << int(p->functionCode) << " reg " << p->registerAddress << " bytes "
              << p->registerByteNum << " decimals " << int(p->decimalPoint) << " reserved "
              << int(p->read_command_flag) << " rx " << int(p->rxLen) << " value "
              << hex(p->value, 4);
            out.push_back(m.str());
        }
        for (const WRITE_MODBUS_COMMAND* c : write_commands(d)) {
            std::ostringstream m;
            m << " write " << text(c->keyword) << " slave " << int(c->slaveAddress) << " fc "
              << int(c->functionCode) << " reg " << c->registerAddress << " bytes "
              << c->registerByteNum << " reserved " << int(c->write_command_flag);
            out.push_back(m.str());
        }
        for (const READ_DLT645_COMMAND* p : meter_points(d)) {
            std::ostringstream m;
            m << " meter " << text(p->keyword) << " address " << hex(p->deviceID645, 6) << " di "
              << p->Identification << " rx " << int(p->rxLen) << " data " << hex(p->data, 9);
            out.push_back(m.str());
        }
    }
    return out;
}

// Heap bytes the parsed model takes: each node is one block with an 8-byte header, rounded to 8.
inline size_t block(size_t size) {
    // Adding 7 and clearing the low three bits rounds up to a multiple of 8. A size of 24 gives
    // 39, cut to 32; a size of 25 gives 40, which stays 40.
    return (size + 8 + 7) & ~size_t{7};
}
// Each device costs two blocks, one for itself and one for its params, plus one block per node
// reachable from its three lists. An empty model gives 0.
inline size_t model_heap_bytes() {
    size_t total = 0;
    for (const DEVICE_PARAMS* d : devices()) {
        total += block(sizeof(DEVICE_PARAMS)) + block(sizeof(PARAMS_PROTOCOL_COMMAND));
        total += modbus_points(d).size() * block(sizeof(READ_MODBUS_COMMAND));
        total += write_commands(d).size() * block(sizeof(WRITE_MODBUS_COMMAND));
        total += meter_points(d).size() * block(sizeof(READ_DLT645_COMMAND));
    }
    return total;
}

// Document builders (compact JSON, as the configuration server writes it).
inline std::string json_text(const std::string& s) {
    // Nothing is escaped, so quotes, backslashes and control characters reach the parser as raw
    // bytes. The tests for rejected texts depend on that.
    return "\"" + s + "\"";
}

// Values are inserted raw, so the caller quotes strings with json_text() and can also pass
// malformed values. No space follows the colon, which matters because the parser's search keys
// include the colon: {"port", "1"} becomes {"port":1}.
inline std::string object(const std::vector<std::pair<std::string, std::string>>& members) {
    std::string s = "{";
    for (size_t i = 0; i < members.size(); ++i) {
        s += (i > 0 ? "," : "") + json_text(members[i].first) + ":" + members[i].second;
    }
    return s + "}";
}

inline std::string array(const std::vector<std::string>& items) {
    std::string s = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        s += (i > 0 ? "," : "") + items[i];
    }
    return s + "]";
}

inline std::string modbus_point(const std::string& id, int precise, int fc, int slave, int reg,
                                int bytes) {
    return object({{"identifier", json_text(id)},
                   {"precise", std::to_string(precise)},
                   {"rFunctionCode", std::to_string(fc)},
                   {"slaveAddress", std::to_string(slave)},
                   {"registerAddress", std::to_string(reg)},
                   {"registerByteNum", std::to_string(bytes)}});
}

// The byte count is the second argument here but the last one in modbus_point(). All the numbers
// are plain ints, so the compiler will not notice a swap.
inline std::string write_command(const std::string& id, int bytes, int fc, int slave, int reg) {
    return object({{"identifier", json_text(id)},
                   {"registerByteNum", std::to_string(bytes)},
                   {"wFunctionCode", std::to_string(fc)},
                   {"slaveAddress", std::to_string(slave)},
                   {"registerAddress", std::to_string(reg)}});
}

// The address is quoted without a check of its length or digits, so tests can pass bad ones.
inline std::string meter_point(long long di, const std::string& id, const std::string& address) {
    return object({{"identifier645", std::to_string(di)},
                   {"identifier", json_text(id)},
                   {"deviceID645", json_text(address)}});
}

inline std::string modbus_device(const std::string& id, const std::vector<std::string>& points,
                                 const std::vector<std::string>& commands, int format = 1,
                                 int type = 1) {
    // Both lists are written even when empty, as "[]", which lets a test cover an empty list as
    // opposed to a missing one.
    return object({{"deviceId", json_text(id)},
                   {"protocol", "3"},
                   {"bigLittleFormat", std::to_string(format)},
                   {"dataType", std::to_string(type)},
                   {"sensorData", array(points)},
                   {"commandData", array(commands)}});
}

// No "bigLittleFormat", "dataType" or "commandData" is written, so such a key can only be met in a
// later device of the document.
inline std::string meter_device(const std::string& id, int protocol_code,
                                const std::vector<std::string>& points) {
    return object({{"deviceId", json_text(id)},
                   {"protocol", std::to_string(protocol_code)},
                   {"sensorData", array(points)}});
}

// Gateway members in the order the tests use by default; `replace` swaps the raw value of one
// member (or drops it when the value is empty).
inline std::vector<std::pair<std::string, std::string>> gateway_members() {
    return {{"deviceId", json_text("GW-TEST-0001")},
            {"host", json_text("10.0.0.2")},
            {"port", "1883"},
            {"commandTopic", json_text("gw/cmd")},
            {"messageTopic", json_text("gw/msg")},
            {"pollTime", "1000"},
            {"inboundTime", "60000"},
            {"baudrate", "9600"},
            {"dataBit", "8"},
            {"stopBit", "1"},
            {"checkBit", "2"}};
}

inline std::string gateway_doc(const std::vector<std::string>& device_objects,
                               const std::string& member = "", const std::string& raw = "") {
    auto members = gateway_members();
    std::vector<std::pair<std::string, std::string>> kept;
    for (auto& m : members) {
        // With the default empty `member` no name matches and all members are kept. A name that is
        // not in the list changes nothing, without any error. An empty `raw` drops the member, so
        // an empty JSON string has to be passed as two quotes.
        if (m.first == member) {
            if (raw.empty()) {
                continue;
            }
            m.second = raw;
        }
        kept.push_back(m);
    }
    // The device list goes last because the key search takes the first match: the gateway's own
    // "deviceId" must stand before those of the devices.
    kept.emplace_back("deviceList", array(device_objects));
    return object(kept);
}

}  // namespace config_test
