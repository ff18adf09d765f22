// What the firmware's parser makes of a configuration document, and every value it would cut,
// reject or leave unused.
#pragma once

#include <string>
#include <vector>

namespace gwcheck {

struct Report {
    bool readable = false;              // the text is JSON at all
    std::string compact;                // the document as the gateway is served it
    std::vector<std::string> table;     // the gateway record and device lists, one line each
    std::vector<std::string> problems;  // values cut, rejected or without effect
    std::vector<std::string> notes;     // facts worth knowing that lose nothing
    bool chip = false;                  // the verdict is the chip image's own
};

// Runs the firmware parser on `document` (readable JSON, white space allowed) as the start-up
// would, beside the download buffer in the firmware heap: the chip image's parser at `chip_elf`
// on the emulated core when it can be run, else the host build's (with a note saying so).
Report check_document(const std::string& document, const std::string& chip_elf = {});

}  // namespace gwcheck
