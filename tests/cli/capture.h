// A CliOutput whose two streams are kept in memory for the test to read.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/output.h"

namespace varlo::test {

class CapturedOutput {
public:
    explicit CapturedOutput(bool json)
        : out_file_(::open_memstream(&out_buf_, &out_len_)),
          err_file_(::open_memstream(&err_buf_, &err_len_)),
          out(json, out_file_, err_file_) {}
    // The streams close first: fclose() still flushes into the buffers, which the caller of
    // open_memstream() must free afterwards.
    ~CapturedOutput() {
        std::fclose(out_file_);
        std::fclose(err_file_);
        std::free(out_buf_);
        std::free(err_buf_);
    }
    // The streams keep the addresses of this object's buffer members, so a copy would share
    // streams that write to the original.
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;

    std::string stdout_text() {
        // The buffer pointer and length are current only after a flush.
        std::fflush(out_file_);
        return std::string(out_buf_, out_len_);
    }
    std::string stderr_text() {
        std::fflush(err_file_);
        return std::string(err_buf_, err_len_);
    }

private:
    char* out_buf_ = nullptr;
    std::size_t out_len_ = 0;
    char* err_buf_ = nullptr;
    std::size_t err_len_ = 0;
    std::FILE* out_file_;
    std::FILE* err_file_;

public:
    // Declared last, so both streams exist when it is built.
    CliOutput out;
};

}  // namespace varlo::test
