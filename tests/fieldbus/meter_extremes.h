// The extreme values of every number format the gateway decodes from a meter, 2007 and 1997,
// with the text the telemetry must print for each: the largest and smallest magnitudes, the
// sign, eight significant digits, and the rounding edges of the formats with more than two
// decimals (half up, from the exact digits). Shared by the decode's own test and the test that
// runs the chip image and the host build against the meter model.
#pragma once

#include <cstdint>
#include <vector>

namespace fieldbus_test {

struct MeterExtreme {
    bool v2007;
    uint32_t code;
    std::vector<uint8_t> value;  // without the offset, least significant byte first
    const char* text;
};

inline const std::vector<MeterExtreme>& meter_extremes() {
    static const std::vector<MeterExtreme> table = {
        // Energy, XXXXXX.XX in 4 bytes: every digit kept.
        {true, 0x00010000, {0x99, 0x99, 0x99, 0x99}, "999999.99"},
        {true, 0x00010000, {0x09, 0x21, 0x43, 0x65}, "654321.09"},
        {true, 0x00010000, {0x01, 0x00, 0x00, 0x00}, "0.01"},
        {true, 0x00010000, {0x00, 0x00, 0x00, 0x00}, "0.00"},
        {true, 0x00020000, {0x99, 0x99, 0x99, 0x99}, "999999.99"},
        // Combined energies: the top bit is the sign.
        {true, 0x00000000, {0x99, 0x99, 0x99, 0x79}, "799999.99"},
        {true, 0x00000000, {0x99, 0x99, 0x99, 0xF9}, "-799999.99"},
        {true, 0x00030000, {0x09, 0x21, 0x43, 0xE5}, "-654321.09"},
        // Maximum demand, XX.XXXX in 3 bytes.
        {true, 0x01010000, {0x99, 0x99, 0x99, 0x59, 0x23, 0x31, 0x12, 0x99}, "100.00"},
        {true, 0x01010000, {0x49, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00}, "0.00"},
        {true, 0x01010000, {0x50, 0x00, 0x00, 0x30, 0x08, 0x17, 0x05, 0x24}, "0.01"},
        // Voltage, XXX.X in 2 bytes.
        {true, 0x02010100, {0x99, 0x99}, "999.90"},
        {true, 0x02010100, {0x01, 0x00}, "0.10"},
        // Current, XXX.XXX in 3 bytes, signed.
        {true, 0x02020100, {0x99, 0x99, 0x79}, "800.00"},
        {true, 0x02020100, {0x99, 0x99, 0xF9}, "-800.00"},
        {true, 0x02020100, {0x05, 0x00, 0x00}, "0.01"},
        {true, 0x02020100, {0x04, 0x00, 0x00}, "0.00"},
        {true, 0x02020100, {0x25, 0x01, 0x00}, "0.13"},
        {true, 0x02020100, {0x05, 0x00, 0x80}, "-0.01"},
        // Active, reactive and apparent power, XX.XXXX in 3 bytes, signed.
        {true, 0x02030000, {0x99, 0x99, 0x79}, "80.00"},
        {true, 0x02030000, {0x99, 0x99, 0xF9}, "-80.00"},
        {true, 0x02040000, {0x49, 0x34, 0x12}, "12.34"},
        {true, 0x02050000, {0x50, 0x34, 0x12}, "12.35"},
        // Power factor, X.XXX in 2 bytes, signed.
        {true, 0x02060000, {0x95, 0x09}, "1.00"},
        {true, 0x02060000, {0x94, 0x09}, "0.99"},
        {true, 0x02060000, {0x00, 0x90}, "-1.00"},
        // Frequency, XX.XX in 2 bytes.
        {true, 0x02800002, {0x99, 0x99}, "99.99"},
        // 1997: energy, voltage, current, active power (no sign: the top bit is a digit),
        // reactive power and power factor.
        {false, 0x9010, {0x99, 0x99, 0x99, 0x99}, "999999.99"},
        {false, 0x9010, {0x09, 0x21, 0x43, 0x65}, "654321.09"},
        {false, 0xB611, {0x99, 0x99}, "9999.00"},
        {false, 0xB621, {0x99, 0x99}, "99.99"},
        {false, 0xB630, {0x99, 0x99, 0x99}, "100.00"},
        {false, 0xB630, {0x45, 0x23, 0x81}, "81.23"},
        {false, 0xB640, {0x99, 0x99}, "99.99"},
        {false, 0xB650, {0x25, 0x01}, "0.13"},
        {false, 0xB650, {0x99, 0x99}, "10.00"},
    };
    return table;
}

}  // namespace fieldbus_test
