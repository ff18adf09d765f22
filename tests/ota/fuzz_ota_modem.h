// The modem as the firmware-image reception sees it, for fuzz targets: the AT channel's three
// calls (EC800MSendCmd, WaitResponse, WaitResponse_value) and its receive buffer, answered by a
// model of the modem's file commands and file system, with faults from the manual's worst case
// injected by the input: an answer that never comes, a command refused, a CONNECT lost (the modem
// is in its data phase and takes what comes next as file data until its time-out), a short write, a
// written count lost. Time runs on the fuzz rig.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace otamodem {

enum Fault : uint8_t {
    kNone = 0,
    kAnswerLost,   // executed, answer never seen
    kRefused,      // "ERROR", nothing done
    kConnectLost,  // QFWRITE: data phase entered, CONNECT never seen
    kShortWrite,   // QFWRITE data: half of the bytes written, the count says so
    kCountLost,    // QFWRITE data: all written, the count never seen
};

struct Modem {
    std::map<std::string, std::vector<uint8_t>> files;
    // Faults for the first commands, one per command; later commands succeed.
    std::vector<Fault> faults;
    size_t commands = 0;
    size_t faults_fired = 0;
    // Every file write: file, offset, bytes.
    struct Write {
        std::string file;
        size_t offset;
        std::vector<uint8_t> bytes;
    };
    std::vector<Write> writes;
    std::vector<std::string> log;  // command lines as sent

    // Handle 1.
    bool open = false;
    std::string name;
    size_t pos = 0;

    // Data phase of AT+QFWRITE.
    bool data_phase = false;
    size_t data_len = 0;
    size_t data_left = 0;
    size_t data_written = 0;
    uint64_t data_deadline = 0;  // virtual cycles
    Fault data_fault = kNone;

    // What the modem has said since the firmware last cleared its receive buffer.
    std::string answer;
};

Modem& modem();
void reset(std::vector<Fault> faults);

}  // namespace otamodem
