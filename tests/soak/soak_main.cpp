// gateway-soak [--days N] [--seed S] [--mutant NAME]: runs the soak and prints its account.
// Exit status 0 when nothing is unexplained. --mutant plants a fault in the world around the
// firmware (value-off-by-one, publish-stops-at-boot, slow-restart), to see the account fail.
#include <cstdlib>
#include <iostream>
#include <string>

#include "soak.h"

int main(int argc, char** argv) {
    soak::Options o;
    o.progress = &std::cout;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        char* end = nullptr;
        if (a == "--days" && i + 1 < argc) {
            o.days = std::strtod(argv[++i], &end);
            if (*end != '\0' || !(o.days > 0) || o.days > 3650) {
                std::cerr << "gateway-soak: --days takes a number of days above 0\n";
                return 2;
            }
        } else if (a == "--seed" && i + 1 < argc) {
            o.seed = std::strtoull(argv[++i], &end, 10);
            if (*end != '\0') {
                std::cerr << "gateway-soak: --seed takes a whole number\n";
                return 2;
            }
        } else if (a == "--mutant" && i + 1 < argc) {
            if (!soak::parse_mutant(argv[++i], o.mutant)) {
                std::cerr << "gateway-soak: no mutant \"" << argv[i]
                          << "\" (value-off-by-one, publish-stops-at-boot, slow-restart)\n";
                return 2;
            }
        } else {
            std::cerr << "usage: gateway-soak [--days N] [--seed S] [--mutant NAME]\n";
            return 2;
        }
    }
    const soak::Record r = soak::record(o);
    const soak::Account a = soak::account(r);
    std::cout << a.text << std::flush;
    return a.total() == 0 ? 0 : 1;
}
