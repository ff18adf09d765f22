// gateway-check [--elf IMAGE] FILE: prints what the gateway firmware makes of a configuration
// document (the gateway record and the device lists) and every value it would cut or reject or
// cannot use well. The verdict is the chip image's own: its parser runs on the emulated core
// (IMAGE, by default the chip build's ELF); without a chip image the host build's parser answers,
// and a note says so. Exit status 0 when nothing is lost, 1 when something is, 2 for a usage
// error (one line saying what), 3 when the file cannot be read or is no JSON object.
#include <sys/stat.h>

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "check_document.h"
#include "chip_parse.h"

namespace {

constexpr const char* kUsage = "gateway-check [--elf IMAGE] DOCUMENT.json";

std::string not_an_option(const std::string& typed) {
    return "not an option: " + typed + " (gateway-check --help lists the options)";
}

// One line for what CLI11 refused (`left`: the words it did not take).
std::string complaint(const CLI::Error& e, const std::vector<std::string>& left) {
    const std::string what = e.what();
    if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
        // CLI11 lists them last first: the first one typed is named.
        std::istringstream listed(what.substr(what.find(": ") + 2));
        std::vector<std::string> extras{std::istream_iterator<std::string>(listed), {}};
        bool after_dashes = false;  // what follows "--" is a document, whatever it looks like
        for (auto it = extras.rbegin(); it != extras.rend(); ++it) {
            if (*it == "--") {
                after_dashes = true;
                continue;
            }
            if (!after_dashes && it->size() > 1 && (*it)[0] == '-') {
                return not_an_option(*it);
            }
            return "one document at a time, not also '" + *it + "'";
        }
        return what;
    }
    // A missing document is checked before the words left over: an unknown option is the
    // better reason.
    for (const auto& w : left) {
        if (w.size() > 1 && w[0] == '-') {
            return not_an_option(w);
        }
    }
    if (what.rfind("DOCUMENT", 0) == 0) {
        return "no document given: " + std::string(kUsage);
    }
    if (what.rfind("--elf: ", 0) == 0) {
        if (dynamic_cast<const CLI::ValidationError*>(&e) != nullptr) {
            return "--elf " + what.substr(7);
        }
        return "--elf takes the path of a chip image, and was given none";
    }
    return what;
}

// The document's text; false after saying why it cannot be read.
bool read_document(const std::string& file, std::string& doc) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        std::cerr << "gateway-check: cannot open " << file << "\n";
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        std::cerr << "gateway-check: cannot read " << file << ": it is a directory\n";
        return false;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::cerr << "gateway-check: cannot open " << file << "\n";
        return false;
    }
    doc.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        std::cerr << "gateway-check: cannot read " << file << ": " << std::strerror(errno) << "\n";
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app(
        "Prints what the gateway makes of the configuration document and every value it would "
        "cut or reject, by the chip image's own parser on the emulated core. Exit status 0 when "
        "every value is taken as written, 1 when anything is lost, 2 for a usage error, 3 when "
        "the document cannot be read as a JSON object.",
        "gateway-check");
    app.set_help_flag("-h,--help", "this text");
    std::string elf = GW_TARGET_ELF;
    std::string file;
    app.add_option("--elf", elf, "the chip image whose parser answers (default " GW_TARGET_ELF ")")
        ->type_name("IMAGE")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
        ->check(CLI::Validator(
            [](std::string& path) {
                const std::string why = gwcheck::chip_image_fault(path);
                return why.empty() ? std::string()
                                   : "takes a chip image (the chip build's ELF), not '" + path +
                                         "': " + why;
            },
            "", ""));
    app.add_option("DOCUMENT", file, "the configuration document (JSON)")->required();
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return 0;
    } catch (const CLI::ParseError& e) {
        std::cerr << "gateway-check: " << complaint(e, app.remaining()) << "\n";
        return 2;
    }
    std::string doc;
    if (!read_document(file, doc)) {
        return 3;
    }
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
