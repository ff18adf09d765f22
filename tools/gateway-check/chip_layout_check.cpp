// Compiled by the chip build only, and linked into nothing: the chip compiler's own layout of
// the firmware's configuration records (device_message.h) against gateway-check's description of
// it (chip_layout.h). Every listed field must stand at the same offset with the same width, and
// every record must have the same size, or the chip build fails here.
#include <cstddef>

#include "chip_layout.h"
#include "device_message.h"

namespace gwcheck {

static_assert(sizeof(void*) == 4, "the chip build lays pointers out 32 bits wide");

#define GW_SAME_FIELD(chip, fw, f)                                                         \
    static_assert(offsetof(chip, f) == offsetof(fw, f), #fw "::" #f " moved on the chip"); \
    static_assert(sizeof(chip::f) == sizeof(fw::f), #fw "::" #f " changed width on the chip");
GW_CHIP_FIELDS(GW_SAME_FIELD)

#define GW_SAME_SIZE(chip, fw) \
    static_assert(sizeof(chip) == sizeof(fw), #fw " changed size on the chip (a field added?)");
GW_CHIP_RECORDS(GW_SAME_SIZE)

}  // namespace gwcheck
