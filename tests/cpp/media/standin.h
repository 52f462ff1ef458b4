#pragma once
// Stand-in programs for the media tests: a folder put first on the search path holding
// small shell scripts named like the real programs. Each script appends its arguments
// (one per line, then a line "--") to a log file and does what the test asks.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace dl::test {

class StandIns {
public:
    explicit StandIns(bool keep_system_path = false) {
        char pattern[] = "/tmp/dl-standin-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        std::string path = dir_;
        if (keep_system_path) path += ":" + old_path_;
        ::setenv("PATH", path.c_str(), 1);
    }
    ~StandIns() {
        ::setenv("PATH", old_path_.c_str(), 1);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // A program `name` running `body` (sh) after logging its arguments.
    void add(const std::string& name, const std::string& body) {
        const std::string file = dir_ + "/" + name;
        std::ofstream out(file);
        out << "#!/bin/sh\n"
            << "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << log() << "'; done\n"
            << "echo -- >> '" << log() << "'\n"
            << body << "\n";
        out.close();
        ::chmod(file.c_str(), 0755);
    }

    std::string log() const { return dir_ + "/calls.log"; }

    // The argument lists of every call so far, in order.
    std::vector<std::vector<std::string>> calls() const {
        std::vector<std::vector<std::string>> result;
        std::ifstream in(log());
        std::string line;
        std::vector<std::string> current;
        while (std::getline(in, line)) {
            if (line == "--") {
                result.push_back(current);
                current.clear();
            } else {
                current.push_back(line);
            }
        }
        return result;
    }

    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
    std::string old_path_;
};

}  // namespace dl::test
