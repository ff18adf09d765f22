// A chip build's ELF file as a flasher and a debugger see it: the bytes each loadable segment
// puts at its load address, and the function and object symbols with their sizes (for naming
// the function a fault lies in, and for the linker script's symbols such as _estack).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class ElfImage {
  public:
    struct Segment {
        uint32_t address;  // load (physical) address, as a flasher writes it
        std::vector<uint8_t> bytes;
        bool executable;
    };
    struct Symbol {
        uint32_t address;  // without the Thumb bit
        uint32_t size;
        std::string name;  // demangled
        bool function;
    };

    // Reads an ARM ELF file; on failure ok() is false and error() says why.
    explicit ElfImage(const std::string& path);

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& path() const { return path_; }
    uint32_t entry() const { return entry_; }
    const std::vector<Segment>& segments() const { return segments_; }
    // The value of a symbol by its (mangled or plain) name.
    std::optional<uint32_t> symbol(const std::string& name) const;
    // "function+0x1c" for an address inside a function (or an object), "?" when none.
    std::string describe(uint32_t address) const;
    // A function by its demangled name without parameters ("Read_Data"), null when none.
    const Symbol* function_named(const std::string& name) const;
    // The function that contains `address`, null when none.
    const Symbol* function_at(uint32_t address) const;

  private:
    std::string path_;
    std::string error_;
    uint32_t entry_ = 0;
    std::vector<Segment> segments_;
    std::vector<Symbol> symbols_;  // sorted by address
    std::vector<std::pair<std::string, uint32_t>> by_name_;
};

}  // namespace sim
