/*
 * Reads the whole ELF file in the constructor, closes it and answers later lookups from memory.
 * Loadable segments are copied with their load addresses, and symbols go into two tables: raw
 * names with raw values for symbol(), and demangled functions and objects sorted by address for
 * the rest. A failure sets error_ and ends the constructor early, so callers check ok() before
 * using the tables.
 */
#include "elf_image.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace sim {

namespace {

std::string demangle(const char* name) {
    int status = 0;
    // The demangler returns a malloc'd buffer, hence free as the deleter; a name it rejects, such
    // as a plain C name, is returned unchanged.
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                               std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

}  // namespace

ElfImage::ElfImage(const std::string& path) : path_(path) {
    // libelf requires this version handshake before its other calls.
    if (elf_version(EV_CURRENT) == EV_NONE) {
        error_ = "libelf is too old";
        return;
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error_ = "cannot open " + path;
        return;
    }
    Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
    // Every exit after the file is opened goes through here; the ELF handle is ended before its
    // descriptor is closed.
    auto done = [&] {
        if (elf != nullptr) {
            elf_end(elf);
        }
        close(fd);
    };
    GElf_Ehdr eh;
    if (elf == nullptr || elf_kind(elf) != ELF_K_ELF || gelf_getehdr(elf, &eh) == nullptr) {
        error_ = path + " is not an ELF file";
        done();
        return;
    }
    // The casts to 32 bits further down rely on this class check.
    if (eh.e_machine != EM_ARM || gelf_getclass(elf) != ELFCLASS32) {
        error_ = path + " is not a 32-bit ARM image";
        done();
        return;
    }
    entry_ = static_cast<uint32_t>(eh.e_entry);

    size_t phnum = 0;
    elf_getphdrnum(elf, &phnum);
    size_t file_size = 0;
    const char* raw = elf_rawfile(elf, &file_size);
    for (size_t i = 0; i < phnum; ++i) {
        GElf_Phdr ph;
        // Segments with no bytes in the file, such as pure zero-initialised data, give a flasher
        // nothing to write.
        if (gelf_getphdr(elf, static_cast<int>(i), &ph) == nullptr || ph.p_type != PT_LOAD ||
            ph.p_filesz == 0) {
            continue;
        }
        if (raw == nullptr || ph.p_offset + ph.p_filesz > file_size) {
            error_ = path + ": a segment lies outside the file";
            done();
            return;
        }
        // The physical address is used, so initialised data lands where it is stored, not where it
        // runs. Only the file's bytes are copied, without the zero-filled tail.
        Segment seg{static_cast<uint32_t>(ph.p_paddr),
                    std::vector<uint8_t>(raw + ph.p_offset, raw + ph.p_offset + ph.p_filesz),
                    (ph.p_flags & PF_X) != 0};
        segments_.push_back(std::move(seg));
    }

    Elf_Scn* scn = nullptr;
    while ((scn = elf_nextscn(elf, scn)) != nullptr) {
        GElf_Shdr sh;
        if (gelf_getshdr(scn, &sh) == nullptr || sh.sh_type != SHT_SYMTAB) {
            continue;
        }
        Elf_Data* data = elf_getdata(scn, nullptr);
        size_t count = sh.sh_entsize != 0 ? sh.sh_size / sh.sh_entsize : 0;
        for (size_t k = 0; data != nullptr && k < count; ++k) {
            GElf_Sym sym;
            if (gelf_getsym(data, static_cast<int>(k), &sym) == nullptr || sym.st_name == 0) {
                continue;
            }
            // sh_link names the string table that belongs to this symbol table.
            const char* name = elf_strptr(elf, sh.sh_link, sym.st_name);
            if (name == nullptr || name[0] == '\0' || name[0] == '$') {
                continue;  // mapping symbols ($t, $d)
            }
            const unsigned type = GELF_ST_TYPE(sym.st_info);
            const auto value = static_cast<uint32_t>(sym.st_value);
            // The raw value keeps the Thumb bit: a function at 0x08004000 is 0x08004001 here and
            // 0x08004000 in symbols_.
            by_name_.emplace_back(name, value);
            if (type == STT_FUNC || type == STT_OBJECT) {
                symbols_.push_back({type == STT_FUNC ? value & ~1u : value,
                                    static_cast<uint32_t>(sym.st_size), demangle(name),
                                    type == STT_FUNC});
            }
        }
    }
    // function_at() does a binary search, which needs this order.
    std::sort(symbols_.begin(), symbols_.end(),
              [](const Symbol& a, const Symbol& b) { return a.address < b.address; });
    done();
}

std::optional<uint32_t> ElfImage::symbol(const std::string& name) const {
    // The first entry wins when local symbols share a name.
    for (const auto& [n, v] : by_name_) {
        if (n == name) {
            return v;
        }
    }
    return std::nullopt;
}

const ElfImage::Symbol* ElfImage::function_at(uint32_t address) const {
    // Finds the first symbol beyond the address, then walks back. With a 0x20-byte function at
    // 0x100 and a size-0 label at 0x110, address 0x11C passes over the label and is found in the
    // function, since 0x11C < 0x120.
    auto it = std::upper_bound(symbols_.begin(), symbols_.end(), address,
                               [](uint32_t a, const Symbol& s) { return a < s.address; });
    // The nearest symbol at or below the address that covers it (sizes may be 0 for labels).
    while (it != symbols_.begin()) {
        --it;
        if (address < it->address + std::max<uint32_t>(it->size, 1)) {
            return &*it;
        }
        // A sized symbol that ends at or before the address ends the search.
        if (it->size != 0 && it->address + it->size <= address) {
            // Aliases share an address; keep looking only among those.
            if (it == symbols_.begin() || std::prev(it)->address != it->address) {
                break;
            }
        }
    }
    return nullptr;
}

const ElfImage::Symbol* ElfImage::function_named(const std::string& name) const {
    for (const Symbol& s : symbols_) {
        // Matching up to the parenthesis keeps "Read" from finding "Read_Data(int)"; among
        // overloads the lowest address wins.
        if (s.function && (s.name == name || s.name.rfind(name + "(", 0) == 0)) {
            return &s;
        }
    }
    return nullptr;
}

std::string ElfImage::describe(uint32_t address) const {
    const Symbol* s = function_at(address);
    if (s == nullptr) {
        return "?";
    }
    if (address == s->address) {
        return s->name;
    }
    // "+0x", eight hex digits and the terminator need 12 bytes.
    char off[16];
    std::snprintf(off, sizeof off, "+0x%x", address - s->address);
    return s->name + off;
}

}  // namespace sim
