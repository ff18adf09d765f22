// The chip image's own verdict on a configuration document: the parser of the chip build's ELF,
// run on the emulated Cortex-M3 in the chip's memory layout and heap, exactly as the start-up
// runs it (the download buffer taken first), and its model brought over into host records.
#pragma once

#include <string>

#include "device_message.h"

namespace sim {
class EmulatedCore;
}

namespace gwcheck {

struct ChipParse {
    bool ran = false;        // the image could be run
    std::string error;       // why not
    bool stopped = false;    // the heap ran out: the parse stopped part way
    unsigned heap_peak = 0;  // bytes of the chip heap in use when the parse ended
};

// Empty when the file at `elf_path` is a chip image the emulated core can run (a 32-bit ARM ELF
// within the chip's flash and SRAM, with the firmware's configuration model); otherwise why not.
std::string chip_image_fault(const std::string& elf_path);

// Parses `compact` (the document as the gateway is served it) with the image at `elf_path` and
// fills `out` (its lists allocated on the host's heap, never freed).
ChipParse chip_parse(const std::string& elf_path, const std::string& compact, GATEWAY_PARAMS* out);

// Brings the model the chip image holds in `core`'s memory over into host records; false (and
// why) when it points outside memory.
bool read_chip_model(sim::EmulatedCore& core, GATEWAY_PARAMS* out, std::string* error);

}  // namespace gwcheck
