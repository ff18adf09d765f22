// gateway-soak [--days N] [--seed S]: runs the soak and prints its account. Exit status 0 when
// nothing is unexplained, no watchdog reset came and every reset was named by the log.
#include <cstdlib>
#include <iostream>
#include <string>

#include "soak.h"

int main(int argc, char** argv) {
    soak::Options o;
    o.progress = &std::cout;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--days" && i + 1 < argc) {
            o.days = std::atof(argv[++i]);
        } else if (a == "--seed" && i + 1 < argc) {
            o.seed = std::strtoull(argv[++i], nullptr, 10);
        } else {
            std::cerr << "usage: gateway-soak [--days N] [--seed S]\n";
            return 2;
        }
    }
    const soak::Report r = soak::run(o);
    std::cout << r.account << std::flush;
    return r.unexplained.empty() && r.watchdog_resets == 0 && r.unnamed_resets == 0 ? 0 : 1;
}
