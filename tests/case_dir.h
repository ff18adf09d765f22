// A folder of one test case's own under the test's temporary folder, removed with what is in it
// when the case ends (its scope or its fixture's tear-down). mkdtemp picks a name no other run
// holds: a name made of the pid can be another's (pids repeat across pid namespaces and come
// round again on a busy machine) or one that a killed run left behind.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace gwtest {

class CaseDir {
  public:
    explicit CaseDir(const std::string& prefix) {
        std::string pattern = ::testing::TempDir() + prefix + "XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~CaseDir() {
        if (!path_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(path_, ec);
        }
    }
    CaseDir(const CaseDir&) = delete;
    CaseDir& operator=(const CaseDir&) = delete;

    // False when the folder could not be made (then every path() is empty).
    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    // A file inside the folder.
    std::string file(const std::string& name) const {
        return path_.empty() ? std::string() : path_ + "/" + name;
    }

  private:
    std::string path_;
};

}  // namespace gwtest
