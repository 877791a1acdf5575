// Misbehaviour on demand, shared by the serial and HID sides.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sdp_rom.h"

namespace imxrom {

struct Faults {
    bool silent = false;   // read everything, answer nothing
    bool garbage = false;  // answer with noise instead of the protocol's bytes
    // Answers to these commands lose their last byte: all, status, read,
    // write or jump; empty for none.
    std::string shortReply;
    std::optional<uint64_t> vanishAfter;  // close the port after this many bytes in

    bool cutsShort(uint16_t command) const {
        if (shortReply.empty()) return false;
        if (shortReply == "all") return true;
        return (shortReply == "status" && command == kErrorStatus) ||
               (shortReply == "read" && command == kReadRegister) ||
               (shortReply == "write" && command == kWriteFile) ||
               (shortReply == "jump" && command == kJump);
    }
    static bool validShortReply(const std::string& which) {
        return which == "all" || which == "status" || which == "read" || which == "write" ||
               which == "jump";
    }
};

}  // namespace imxrom
