// Captures the updater's debug log of some categories while it lives.
#pragma once

#include <cstdio>
#include <string>

#include "Log.h"

namespace testsupport {

// The file pointer is tested before every use below, because tmpfile() can fail and leave it null.
// The constructor points the log output at it before activating the categories, so nothing logged
// in `mask_` is lost. The destructor reverses both steps before it closes the file.
class LogCapture {
  public:
    explicit LogCapture(unsigned mask) : mask_(mask) {
        Log::SetOutput(file_);
        Log::ActivatePackage(mask_);
    }
    ~LogCapture() {
        Log::DeactivatePackage(mask_);
        Log::SetOutput(nullptr);
        if (file_) fclose(file_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Flushes and rewinds to the start, so each call returns everything logged since construction,
    // not only what is new since the last call. Without a file it returns an empty string.
    std::string text() {
        if (!file_) return {};
        fflush(file_);
        rewind(file_);
        std::string out;
        char buffer[512];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, file_)) > 0) out.append(buffer, n);
        return out;
    }

  private:
    // Declared before `mask_`, so the file exists before the constructor body hands it to
    // Log::SetOutput.
    FILE* file_ = tmpfile();
    unsigned mask_;
};

}  // namespace testsupport
