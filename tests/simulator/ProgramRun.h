#pragma once

#include <string>
#include <vector>

// Runs a program to its end (stdin empty, stdout and stderr captured together).
class ProgramRun {
public:
    explicit ProgramRun(const std::vector<std::string>& argv);

    int status() const { return status_; } // exit status, or 128 + signal
    const std::string& output() const { return output_; }

private:
    int status_ = -1;
    std::string output_;
};
