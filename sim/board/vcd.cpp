/*
 * Writes a value-change dump in two stages: add() collects signals in memory, then the first valid
 * change(), flush() or the destructor has start() write the header, the declarations and the
 * initial values. From then on the list is closed, and a change that alters a value is appended
 * under its time mark. With no file open, values are still tracked but nothing is written.
 */
#include "vcd.h"

#include <map>

namespace sim {

namespace {
// Writes n in base 94, lowest digit first, over the printable characters '!' to '~': 0 gives !, 93
// gives ~, and 94 gives two characters, ! and a double quote. Different indexes therefore get
// different identifiers.
std::string id_for(size_t n) {
    std::string id;
    do {
        id.push_back(static_cast<char>('!' + n % 94));
        n /= 94;
    } while (n != 0);
    return id;
}

uint64_t to_ps(Cycles c) {
    // 1e12 / 108e6 = 250000 / 27 ps per cycle; split to stay within 64 bits.
    return c / 27 * 250000 + (c % 27) * 250000 / 27;
}
}  // namespace

Vcd::Vcd(const std::string& path) : file_(std::fopen(path.c_str(), "we")) {}

Vcd::~Vcd() {
    if (file_ != nullptr) {
        if (!started_) {
            start();
        }
        std::fclose(file_);
    }
}

int Vcd::add(const std::string& scope, const std::string& name, unsigned width, uint64_t initial) {
    if (started_) {
        return -1;
    }
    signals_.push_back({scope, name, id_for(signals_.size()), width, initial});
    return static_cast<int>(signals_.size() - 1);
}

void Vcd::emit(const Signal& s) {
    if (s.width == 1) {
        std::fprintf(file_, "%c%s\n", (s.value & 1u) ? '1' : '0', s.id.c_str());
        return;
    }
    std::string bits;
    for (unsigned i = s.width; i-- > 0;) {
        bits.push_back(((s.value >> i) & 1u) ? '1' : '0');
    }
    std::fprintf(file_, "b%s %s\n", bits.c_str(), s.id.c_str());
}

void Vcd::start() {
    started_ = true;
    if (file_ == nullptr) {
        return;
    }
    std::fprintf(file_, "$version gateway virtual board $end\n$timescale 1ps $end\n");
    // The pointers stay valid because add() refuses new signals once started_ is set. The map puts
    // the scopes in name order.
    std::map<std::string, std::vector<const Signal*>> scopes;
    for (const auto& s : signals_) {
        scopes[s.scope].push_back(&s);
    }
    std::fprintf(file_, "$scope module board $end\n");
    for (const auto& [scope, list] : scopes) {
        std::fprintf(file_, "$scope module %s $end\n", scope.c_str());
        for (const Signal* s : list) {
            std::fprintf(file_, "$var wire %u %s %s $end\n", s->width, s->id.c_str(),
                         s->name.c_str());
        }
        std::fprintf(file_, "$upscope $end\n");
    }
    std::fprintf(file_, "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n");
    for (const auto& s : signals_) {
        emit(s);
    }
    std::fprintf(file_, "$end\n");
}

void Vcd::change(int signal, uint64_t value, Cycles at) {
    if (signal < 0 || static_cast<size_t>(signal) >= signals_.size()) {
        return;
    }
    // The header must go out before the new value is stored, so that $dumpvars shows the value
    // given to add().
    if (!started_) {
        start();
    }
    Signal& s = signals_[static_cast<size_t>(signal)];
    if (s.value == value || file_ == nullptr) {
        s.value = value;
        return;
    }
    s.value = value;
    // Changes at one time share one mark; any_time_ lets the first change print its mark even at
    // cycle 0.
    if (!any_time_ || at != last_) {
        std::fprintf(file_, "#%llu\n", static_cast<unsigned long long>(to_ps(at)));
        last_ = at;
        any_time_ = true;
    }
    emit(s);
}

void Vcd::flush() {
    if (file_ != nullptr) {
        if (!started_) {
            start();
        }
        std::fflush(file_);
    }
}

}  // namespace sim
