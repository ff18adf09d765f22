// gateway-check FILE: prints what the gateway firmware makes of a configuration document (the
// gateway record and the device lists) and every value it would cut or reject. Exit status 0
// when nothing is lost, 1 when something is, 2 for a usage error, 3 when the file cannot be read
// or is no JSON object.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "check_document.h"

int main(int argc, char** argv) {
    if (argc != 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h") {
        std::cerr << "usage: gateway-check DOCUMENT.json\n"
                     "Prints what the gateway makes of the configuration document and every\n"
                     "value it would cut or reject; exit status 1 when there is any,\n"
                     "2 for a usage error, 3 when the document cannot be read as JSON.\n";
        return argc == 2 ? 0 : 2;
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
