// The chip build's ELF on the emulated core, in the system-test rig: the same broker, the same
// configuration server, the same device models as the host build's system tests.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "board/emulated_core.h"
#include "system_fixture.h"

namespace image_test {

inline std::string chip_elf() {
    return rig::default_elf_path();
}

inline bool have_chip_elf() {
    return static_cast<bool>(std::ifstream(chip_elf()));
}

class ImageSystem : public system_test::GatewaySystem {
  protected:
    void SetUp() override {
        if (!have_chip_elf()) {
            GTEST_SKIP() << "no chip image at " << chip_elf()
                         << ": build it first (make gd32; ./test builds both)";
        }
        GatewaySystem::SetUp();
    }

    void TearDown() override {
        if (gw) {
            // Nothing the image did may have ended in a fault handler or missed a model.
            EXPECT_EQ(gw->board().fault_count(), 0u);
            for (const auto& r : gw->board().resets()) {
                EXPECT_TRUE(r.faults.empty()) << sim::to_string(r.faults.front());
            }
            EXPECT_EQ(gw->board().unmapped_accesses(), 0u);
        }
    }

    static rig::RigOptions on_chip(rig::RigOptions o = {}) {
        o.elf_path = chip_elf();
        return o;
    }

    sim::EmulatedCore& core() { return *gw->board().emulated(); }
};

}  // namespace image_test
