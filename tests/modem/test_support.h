// Probes for the modem tests: a recorder of the bursts a serial line carries. The network peers
// (HTTP server, mosquitto, clients) are the rig's, in peers.h.
#pragma once

#include <string>
#include <vector>

#include "board/serial_line.h"
#include "board/sim_time.h"

namespace gwtest {

// Records what a serial line carries, grouped into bursts: a character that starts one
// character time or more after the previous one ended opens a new burst.
class BurstRecorder : public sim::SerialSink {
  public:
    struct Burst {
        sim::Cycles start;
        sim::Cycles end;
        std::string bytes;
    };
    void on_char(const sim::WireChar& c) override;
    const std::vector<Burst>& bursts() const { return bursts_; }
    std::string all() const;
    void clear() { bursts_.clear(); }

  private:
    std::vector<Burst> bursts_;
};

}  // namespace gwtest
