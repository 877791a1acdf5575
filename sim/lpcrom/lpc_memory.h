// The LPC17xx memories the boot ROM works on: 512 KiB of flash in thirty
// sectors (sixteen of 4 KiB, then fourteen of 32 KiB) and the 32 KiB local
// RAM at 0x10000000 that W fills and C copies from.
//
// Flash behaves as NOR flash does: erasing sets a sector's bytes to 0xFF,
// programming can only clear bits, so a copy onto bytes that are not erased
// stores old AND new. The part reports such a copy as a success (it does not
// check); the model does the same and marks the copy, so a flow that forgot
// to erase shows in the report and in the image hash.
#pragma once

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <iterator>
#include <map>
#include <vector>

namespace lpcrom {

inline constexpr uint32_t kFlashSize = 0x80000;
inline constexpr uint32_t kSectors = 30;
inline constexpr uint32_t kRamStart = 0x10000000;
inline constexpr uint32_t kRamSize = 0x8000;

struct Copy {
    uint32_t flash, ram, count;
    uint32_t firstSector, lastSector;
    bool notErased;  // some target byte was not 0xFF before
};

class LpcMemory {
  public:
    explicit LpcMemory(uint8_t fill = 0xFF);

    static uint32_t sectorStart(uint32_t sector);
    static uint32_t sectorSize(uint32_t sector);
    // kSectors for an address outside the flash.
    static uint32_t sectorOf(uint32_t address);

    static bool inFlash(uint32_t address, uint32_t count);
    static bool inRam(uint32_t address, uint32_t count);

    void prepare(uint32_t first, uint32_t last);
    bool prepared(uint32_t first, uint32_t last) const;
    // Both consume the preparation of the sectors they touch.
    void erase(uint32_t first, uint32_t last);
    void copy(uint32_t flash, uint32_t ram, uint32_t count);
    void forgetPreparation() { prepared_.reset(); }

    uint8_t* ram(uint32_t address) { return &ram_[address - kRamStart]; }
    // Bytes of flash or RAM for R; the range must be mapped.
    const uint8_t* at(uint32_t address) const;

    const std::vector<uint8_t>& flash() const { return flash_; }
    const std::vector<std::pair<uint32_t, uint32_t>>& erases() const { return erases_; }
    const std::vector<Copy>& copies() const { return copies_; }
    // Merged ranges written by copies: start -> end (exclusive).
    const std::map<uint32_t, uint32_t>& written() const { return written_; }

  private:
    std::vector<uint8_t> flash_;
    std::vector<uint8_t> ram_;
    std::bitset<kSectors> prepared_;
    std::vector<std::pair<uint32_t, uint32_t>> erases_;
    std::vector<Copy> copies_;
    std::map<uint32_t, uint32_t> written_;
};

}  // namespace lpcrom
