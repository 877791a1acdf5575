// The boot ROM's side of the serial download protocol, apart from how bytes
// travel: 16-byte commands (big-endian fields), the data of a file being
// written, a model of the RAM it lands in, the fuse words, and what the ROM
// answers. Transports turn an answer into serial bytes or HID reports.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace imxrom {

using Bytes = std::vector<uint8_t>;

inline constexpr size_t kCommandSize = 16;
inline constexpr uint16_t kReadRegister = 0x0101;
inline constexpr uint16_t kWriteFile = 0x0404;
inline constexpr uint16_t kErrorStatus = 0x0505;
inline constexpr uint16_t kJump = 0x0B0B;

inline constexpr uint32_t kHabOpen = 0x56787856;        // security status: open part
inline constexpr uint32_t kStatusOk = 0xF0F0F0F0;       // answer to the status command
inline constexpr uint32_t kFileComplete = 0x88888888;   // a written file is in
inline constexpr uint32_t kStatusFailure = 0xE1E1E1E1;  // refused command or write
inline constexpr uint32_t kFuse0Address = 0x401F4410;
inline constexpr uint32_t kFuse1Address = 0x401F4420;
inline constexpr uint32_t kMaxFileSize = 16u << 20;
inline constexpr uint32_t kMaxRamBytes = 64u << 20;
inline constexpr uint32_t kMaxRegisterRead = 64;  // one HID report

// What the ROM says back: the security status and, after it, the value bytes.
struct Answer {
    uint16_t command = 0;
    uint32_t hab = kHabOpen;
    Bytes payload;
};

struct Region {
    uint32_t address = 0;
    uint32_t expected = 0;
    Bytes bytes;
    bool complete() const { return bytes.size() == expected; }
};

struct RomOptions {
    uint32_t fuse0 = 0x12345678;
    uint32_t fuse1 = 0x9ABCDEF0;
    bool refuseWrite = false;  // a completed file is answered with a failure
};

class SdpRom {
  public:
    explicit SdpRom(const RomOptions& options) : options_(options) {}

    // A 16-byte command. The answer, if the command has one now.
    std::optional<Answer> command(const uint8_t* bytes);
    // Data for the file being written: takes what it still expects and
    // returns how much it took; `answer` is set when the file is complete.
    size_t data(const uint8_t* bytes, size_t size, std::optional<Answer>& answer);
    bool expectingData() const { return pending_.has_value(); }
    // A command came while file data was expected (HID tells them apart).
    void abandonFile() { pending_.reset(); }

    // Set by a jump into a written region: the loader now runs.
    std::optional<uint32_t> jumpedTo() const { return jumpedTo_; }

    std::string reportJson(const std::string& extra) const;

    std::map<std::string, uint64_t> commands;
    uint64_t dataBytes = 0;

  private:
    bool inLoader(uint32_t address) const;

    RomOptions options_;
    std::vector<Region> regions_;
    std::optional<size_t> pending_;  // index of the region being written
    uint64_t ramBytes_ = 0;
    std::vector<uint32_t> jumps_;
    std::optional<uint32_t> jumpedTo_;
};

}  // namespace imxrom
