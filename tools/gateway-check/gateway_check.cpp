// gateway-check [--elf IMAGE] FILE: prints what the gateway firmware makes of a configuration
// document (the gateway record and the device lists) and every value it would cut or reject or
// cannot use well. The verdict is the chip image's own: its parser runs on the emulated core
// (IMAGE, by default the chip build's ELF); without a chip image the host build's parser answers,
// and a note says so. Exit status 0 when nothing is lost, 1 when something is, 2 for a usage
// error, 3 when the file cannot be read or is no JSON object.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "check_document.h"

namespace {

int usage(int status) {
    (status == 0 ? std::cout : std::cerr)
        << "usage: gateway-check [--elf IMAGE] DOCUMENT.json\n"
           "Prints what the gateway makes of the configuration document and every value it\n"
           "would cut or reject, by the chip image's own parser (IMAGE, default " GW_TARGET_ELF
           ")\non the emulated core. Exit status 1 when anything is lost, 2 for a usage error,\n"
           "3 when the document cannot be read as JSON.\n";
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    std::string elf = GW_TARGET_ELF;
    std::string file;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            return usage(0);
        }
        if (a == "--elf") {
            if (i + 1 >= argc) {
                std::cerr << "gateway-check: --elf needs the path of a chip image\n";
                return usage(2);
            }
            elf = argv[++i];
        } else if (!a.empty() && a[0] == '-') {
            std::cerr << "gateway-check: unknown option " << a << "\n";
            return usage(2);
        } else if (!file.empty()) {
            std::cerr << "gateway-check: one document at a time\n";
            return usage(2);
        } else {
            file = a;
        }
    }
    if (file.empty()) {
        return usage(2);
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::cerr << "gateway-check: cannot open " << file << "\n";
        return 3;
    }
    std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    gwcheck::Report r = gwcheck::check_document(doc, elf);
    if (!r.readable) {
        std::cerr << "gateway-check: " << file << " is not a JSON object\n";
        return 3;
    }
    if (r.chip) {
        std::cout << "verdict of the chip image " << elf << "\n";
    }
    for (const auto& l : r.table) {
        std::cout << l << "\n";
    }
    for (const auto& n : r.notes) {
        std::cout << "note: " << n << "\n";
    }
    for (const auto& p : r.problems) {
        std::cout << "error: " << p << "\n";
    }
    if (!r.problems.empty()) {
        std::cout << r.problems.size() << " value(s) cut or rejected\n";
        return 1;
    }
    std::cout << "ok: every value is taken as written\n";
    return 0;
}
