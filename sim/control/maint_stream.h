// The maintenance port of a virtual board as the PC-side tool's byte stream, so that an upload
// from the control runs gateway-maint's own code (its uploader, on a thread of its own) against
// the board: what the chip sends on USART2 is read by the tool, what the tool writes goes out on
// the line into the chip's receiver, at the line's rate.
//
// Virtual time and the tool's wall clock: the board runs only while the tool waits for the
// gateway (blocked in read() with nothing left to read). Once the gateway has said something
// (an invitation, an ACK, a log line) the tool has the word until it has read it and either
// written its answer or gone back to waiting, so that a fast run never lets the gateway's
// time-outs pass while the tool is answering, and the tool's time-outs are only ever spent on a
// gateway that does not answer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "board/serial_line.h"
#include "byte_stream.h"

namespace control {

class MaintenanceStream : public gwmaint::ByteStream, public sim::SerialSink {
  public:
    MaintenanceStream(sim::Scheduler& scheduler, sim::SerialSink* chip_rx);

    // --- the tool's side (any thread) -------------------------------------------------------
    bool write(const uint8_t* bytes, size_t n) override;
    int read(uint8_t* buf, size_t max, int timeout_ms) override;
    void discard_input() override;

    // --- the board's side (its thread) ------------------------------------------------------
    void on_char(const sim::WireChar& c) override;
    // Whether the tool has the word: the board must not run on.
    bool tool_has_word() const;
    // Waits (wall clock, at most `limit_ms`) until the tool waits for the gateway again, then
    // puts what it wrote on the line. False when the limit passed first.
    bool wait_for_tool(int limit_ms);
    // The tool is gone (its thread ended): reads end, nothing holds the board.
    void close();
    void open();

  private:
    void pump();
    sim::SerialTx tx_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<uint8_t> inbox_;
    std::vector<uint8_t> outbox_;
    bool waiting_ = false;  // the tool is in read() with nothing to read
    bool open_ = false;
};

}  // namespace control
