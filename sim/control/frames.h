// Field-bus frames as a person reads them: a Modbus RTU request or reply (function, slave,
// registers, values, exception) or a DL/T 645 frame (meter, identifier, value), decoded from the
// bytes that went over the RS-485 wire.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace control {

struct DecodedFrame {
    std::string protocol;  // "modbus", "dlt645" or "" (neither)
    std::string text;      // one line, e.g. "slave 1 read holding registers 16 x1"
    std::string json;      // the fields as a JSON object's members, without braces
};

// `request`: the gateway sent it (a master's request), else a device did (a reply).
DecodedFrame decode_frame(const std::vector<uint8_t>& bytes, bool request);

}  // namespace control
