// The runner (gateway-sim) as a user starts it: a child process with its printed lines, and the
// telemetry messages it shows taken apart.
#pragma once

#include <cjson/cJSON.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "gateway_rig.h"
#include "peers.h"

namespace runner_test {

using namespace std::chrono_literals;

// Wall-clock bounds for waits on real processes: generous, for a loaded machine.
constexpr auto kStartLimit = 60s;
constexpr auto kRunLimit = 300s;

// A directory of this test's own (the runs of several suites at once never share one).
inline std::string scratch_dir() {
    std::string path = ::testing::TempDir() + "gw-runner-XXXXXX";
    return ::mkdtemp(path.data()) != nullptr ? path : std::string();
}

// The example document with `member` set to the JSON text `value`, written into `dir`.
inline std::string example_with(const std::string& dir, const char* member,
                                const std::string& value) {
    rig::HostJson doc(rig::example_document());
    cJSON* v = cJSON_Parse(value.c_str());
    cJSON_ReplaceItemInObjectCaseSensitive(doc.get(), member, v);
    char* text = cJSON_PrintUnformatted(doc.get());
    const std::string path = dir + "/" + member + ".json";
    std::ofstream(path) << text;
    cJSON_free(text);
    return path;
}

// What a descriptor of a process refers to ("socket:[123]", "/dev/pts/4", a path), by number.
inline std::map<int, std::string> descriptors(int pid) {
    std::map<int, std::string> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            char target[512];
            const ssize_t n = ::readlink((dir + e->d_name).c_str(), target, sizeof target - 1);
            if (n > 0) {
                out[std::atoi(e->d_name)] = std::string(target, static_cast<size_t>(n));
            }
        }
        ::closedir(d);
    }
    return out;
}

// The descriptors `pid` opened that its children hold too, beyond their standard input, output and
// error: each "child PID: fd N -> what". A descriptor opened close-on-exec never shows here.
inline std::vector<std::string> inherited_descriptors(int pid) {
    // What this test process holds the runner may have inherited in turn: not the runner's.
    std::set<std::string> inherited;
    for (const auto& [fd, what] : descriptors(::getpid())) {
        inherited.insert(what);
    }
    std::set<std::string> own;
    for (const auto& [fd, what] : descriptors(pid)) {
        if (fd > 2 && inherited.count(what) == 0) {
            own.insert(what);
        }
    }
    std::vector<std::string> out;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
    DIR* d = ::opendir(tasks.c_str());
    while (dirent* e = d != nullptr ? ::readdir(d) : nullptr) {
        std::ifstream children(tasks + e->d_name + "/children");
        int child = 0;
        while (children >> child) {
            for (const auto& [fd, what] : descriptors(child)) {
                if (fd > 2 && own.count(what) != 0) {
                    out.push_back("child " + std::to_string(child) + ": fd " + std::to_string(fd) +
                                  " -> " + what);
                }
            }
        }
    }
    if (d != nullptr) {
        ::closedir(d);
    }
    return out;
}

inline std::vector<std::string> runner_argv(const std::vector<std::string>& args) {
    std::vector<std::string> argv{GW_GATEWAY_SIM};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// The points of one telemetry message: "DEVICE.identifier" -> the value's text as printed.
inline std::map<std::string, std::string> telemetry_points(const std::string& payload) {
    std::map<std::string, std::string> out;
    rig::HostJson msg(payload);
    cJSON* entry = nullptr;
    cJSON_ArrayForEach(entry, cJSON_GetObjectItemCaseSensitive(msg.get(), "data")) {
        cJSON* dev = cJSON_GetObjectItemCaseSensitive(entry, "deviceId");
        cJSON* m = nullptr;
        cJSON_ArrayForEach(m, entry) {
            if (m == dev || !cJSON_IsString(dev)) {
                continue;
            }
            char buf[64];
            if (cJSON_IsNumber(m)) {
                std::snprintf(buf, sizeof buf, "%.2f", m->valuedouble);
            } else {
                std::snprintf(buf, sizeof buf, "%s", cJSON_IsString(m) ? m->valuestring : "?");
            }
            out[std::string(dev->valuestring) + "." + m->string] = buf;
        }
    }
    return out;
}

// The payloads of the "[telemetry   T s]" lines a run printed.
inline std::vector<std::string> telemetry_of(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
        const size_t end = l.find(" s] ");
        if (l.rfind("[telemetry ", 0) == 0 && end != std::string::npos) {
            out.push_back(l.substr(end + 4));
        }
    }
    return out;
}

inline bool has_line(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& l : lines) {
        if (l.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The device path of the runner's "[pty] the rs485 port is bridged to PATH" line.
inline std::string rs485_pty_path(rig::Child& runner) {
    const std::string marker = "the rs485 port is bridged to ";
    auto line = runner.wait_line(
        [&](const std::string& l) { return l.find(marker) != std::string::npos; }, kStartLimit);
    return line ? line->substr(line->find(marker) + marker.size()) : std::string();
}

// A register's value as the gateway prints it with `precise` decimals.
inline std::string register_text(unsigned raw, int precise) {
    char buf[32];
    double v = raw;
    for (int i = 0; i < precise; ++i) {
        v /= 10;
    }
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

}  // namespace runner_test
