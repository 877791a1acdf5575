/*
 * Models the part's flash and RAM. Static helpers map addresses to the thirty sectors and check
 * ranges. prepare and prepared track which sectors may be erased or copied to. erase and copy
 * change the flash, consume that preparation, and record every operation along with merged written
 * ranges for the report.
 */
#include "lpc_memory.h"

namespace lpcrom {

LpcMemory::LpcMemory(uint8_t fill) : flash_(kFlashSize, fill), ram_(kRamSize, 0) {}

uint32_t LpcMemory::sectorStart(uint32_t sector) {
    // Sectors 0 to 15 are 4 KiB each, starting at 0. Later sectors are 32 KiB each, starting at
    // 0x10000; for example, sector 17 starts at 0x10000 + 0x8000 = 0x18000.
    return sector < 16 ? sector * 0x1000 : 0x10000 + (sector - 16) * 0x8000;
}

uint32_t LpcMemory::sectorSize(uint32_t sector) {
    return sector < 16 ? 0x1000 : 0x8000;
}

uint32_t LpcMemory::sectorOf(uint32_t address) {
    if (address >= kFlashSize) return kSectors;
    // The inverse of sectorStart: 0x18004 gives 16 + 0x8004 / 0x8000 = 17.
    return address < 0x10000 ? address / 0x1000 : 16 + (address - 0x10000) / 0x8000;
}

bool LpcMemory::inFlash(uint32_t address, uint32_t count) {
    // The test is count <= kFlashSize - address rather than address + count, so a huge count
    // cannot wrap past the end.
    return address < kFlashSize && count <= kFlashSize - address;
}

bool LpcMemory::inRam(uint32_t address, uint32_t count) {
    return address >= kRamStart && address - kRamStart < kRamSize &&
           count <= kRamSize - (address - kRamStart);
}

void LpcMemory::prepare(uint32_t first, uint32_t last) {
    // Sectors at or past kSectors are skipped silently rather than refused.
    for (uint32_t s = first; s <= last && s < kSectors; ++s) prepared_.set(s);
}

bool LpcMemory::prepared(uint32_t first, uint32_t last) const {
    // An empty range (first greater than last) counts as prepared; any sector at or beyond
    // kSectors makes the answer false.
    for (uint32_t s = first; s <= last; ++s)
        if (s >= kSectors || !prepared_.test(s)) return false;
    return true;
}

void LpcMemory::erase(uint32_t first, uint32_t last) {
    for (uint32_t s = first; s <= last && s < kSectors; ++s) {
        const uint32_t start = sectorStart(s);
        std::fill(flash_.begin() + start, flash_.begin() + start + sectorSize(s), 0xFF);
        prepared_.reset(s);
    }
    erases_.emplace_back(first, last);
}

void LpcMemory::copy(uint32_t flash, uint32_t ram, uint32_t count) {
    // The copy's sectors are computed before the loop, from its first and last byte.
    Copy c{flash, ram, count, sectorOf(flash), sectorOf(flash + count - 1), false};
    const uint8_t* source = &ram_[ram - kRamStart];
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t& cell = flash_[flash + i];
        if (cell != 0xFF) c.notErased = true;
        cell &= source[i];
    }
    for (uint32_t s = c.firstSector; s <= c.lastSector; ++s) prepared_.reset(s);
    copies_.push_back(c);

    // Merge [flash, flash + count) into the written ranges.
    uint32_t start = flash, end = flash + count;
    // The scan starts one range earlier when that range reaches start, so touching or overlapping
    // ranges merge: {0:0x100} plus a copy of 0x80 at 0x100 becomes {0:0x180}.
    auto it = written_.upper_bound(start);
    if (it != written_.begin() && std::prev(it)->second >= start) --it;
    while (it != written_.end() && it->first <= end) {
        start = std::min(start, it->first);
        end = std::max(end, it->second);
        it = written_.erase(it);
    }
    written_[start] = end;
}

const uint8_t* LpcMemory::at(uint32_t address) const {
    if (address < kFlashSize) return &flash_[address];
    return &ram_[address - kRamStart];
}

}  // namespace lpcrom
