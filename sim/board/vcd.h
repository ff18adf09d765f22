// A value-change dump of the board's signals, for GTKWave or PulseView.
//
// Signals are declared before the first change (the board declares every GPIO pin; other models
// may add theirs before the board's first run). Times are written in picoseconds, converted
// from core cycles, so the file shows real durations. The output depends only on the virtual
// times and values given, so identical runs give identical files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sim_time.h"

namespace sim {

class Vcd {
  public:
    // Opens `path` for writing; ok() tells whether that worked.
    explicit Vcd(const std::string& path);
    ~Vcd();
    Vcd(const Vcd&) = delete;
    Vcd& operator=(const Vcd&) = delete;

    bool ok() const { return file_ != nullptr; }
    // Declares a signal of `width` bits in `scope`, with its value at time 0; returns its handle.
    // Only before the first change().
    int add(const std::string& scope, const std::string& name, unsigned width, uint64_t initial);
    // Records a new value at virtual time `at` (never earlier than the last change).
    void change(int signal, uint64_t value, Cycles at);
    void flush();

  private:
    struct Signal {
        std::string scope, name, id;
        unsigned width;
        uint64_t value;
    };
    void start();
    void emit(const Signal& s);

    std::FILE* file_ = nullptr;
    std::vector<Signal> signals_;
    bool started_ = false;
    Cycles last_ = 0;
    bool any_time_ = false;
};

}  // namespace sim
