// gateway-check FILE: prints what the gateway firmware makes of a configuration document (the
// gateway record and the device lists) and every value it would cut or reject. Exit status 0
// when nothing is lost, 1 when something is, 2 when the file cannot be read as JSON.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "check_document.h"

int main(int argc, char** argv) {
    // Status 2 for a wrong command line, 3 for a document that cannot be read, apart from the
    // 1 of a document with values the gateway would cut or reject.
    const bool help =
        argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h");
    if (argc != 2 || help || argv[1][0] == '-') {
        (help ? std::cout : std::cerr)
            << "usage: gateway-check DOCUMENT.json\n"
               "Prints what the gateway makes of the configuration document and every\n"
               "value it would cut or reject. Exit status: 0 when it takes every value as\n"
               "written, 1 when it would cut or reject one, 2 for a wrong command line,\n"
               "3 for a document that cannot be read or is not a JSON object.\n";
        return help ? 0 : 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::cerr << "gateway-check: cannot open " << argv[1] << "\n";
        return 3;
    }
    std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    gwcheck::Report r = gwcheck::check_document(doc);
    if (!r.readable) {
        std::cerr << "gateway-check: " << argv[1] << " is not a JSON object\n";
        return 3;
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
