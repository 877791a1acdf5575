/*
 * Models the ROM's side of serial download without regard to transport. command() parses a 16-byte
 * command and either answers at once or, for a file write, opens a RAM region and sets pending_.
 * data() then fills that region and answers when its last byte is in, while any new command drops
 * an unfinished file. A jump succeeds only into a completed region and records jumpedTo_.
 * reportJson() dumps the regions with their hashes, the per-name command counts, the data byte
 * total and the jumps.
 */
#include "sdp_rom.h"

#include <cstdio>
#include <sstream>

#include "aBytes.h"
#include "sha256.h"

namespace imxrom {
namespace {

// Yields the value as a quoted JSON string, so 0x401F4410 becomes "0x401F4410" with its quotes;
// twelve characters plus the terminator fit the buffer.
std::string hex32(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "\"0x%08X\"", v);
    return text;
}

// The payload is one 32-bit status word in little-endian order, and it follows the default
// security status.
Answer status(uint16_t command, uint32_t word) {
    Answer a;
    a.command = command;
    a.payload.resize(4);
    zv::ByteWriter w(a.payload.data(), a.payload.size());
    w.u32le(word);
    return a;
}

// Keys for the commands counter; every unrecognised type shares the "unknown" entry.
const char* commandName(uint16_t type) {
    switch (type) {
        case kReadRegister:
            return "read_register";
        case kWriteFile:
            return "write_file";
        case kErrorStatus:
            return "error_status";
        case kJump:
            return "jump";
        default:
            return "unknown";
    }
}

}  // namespace

std::optional<Answer> SdpRom::command(const uint8_t* bytes) {
    zv::ByteReader r(bytes, kCommandSize);
    const uint16_t type = r.u16be();
    const uint32_t address = r.u32be();
    r.u8();  // format: only 32-bit accesses are modelled
    const uint32_t count = r.u32be();
    // Every command, even an unknown one, ends a file that is still waiting for data; that region
    // stays incomplete.
    pending_.reset();
    ++commands[commandName(type)];

    switch (type) {
        case kErrorStatus:
            return status(type, kStatusOk);
        case kReadRegister: {
            Answer a;
            a.command = type;
            // Reads are capped at one HID report, so a count of 100 yields 64 bytes. Words come
            // from the two fuse addresses or read as zero, and the last word is cut when the
            // length is not a multiple of four: a count of 6 at kFuse0Address gives fuse0, then
            // two zero bytes.
            const uint32_t length = count > kMaxRegisterRead ? kMaxRegisterRead : count;
            a.payload.resize(length);
            zv::ByteWriter w(a.payload.data(), a.payload.size());
            for (uint32_t at = address; w.remaining() > 0; at += 4) {
                const uint32_t word = at == kFuse0Address   ? options_.fuse0
                                      : at == kFuse1Address ? options_.fuse1
                                                            : 0;
                uint8_t le[4];
                zv::ByteWriter(le, sizeof le).u32le(word);
                w.bytes(le, w.remaining() < 4 ? w.remaining() : 4);
            }
            return a;
        }
        case kWriteFile: {
            // The 64-bit sum keeps the range check from wrapping: address 0xFFFFFFF0 with count
            // 0x20 reaches 0x100000010 and is refused. ramBytes_ only grows, so the budget counts
            // every accepted write, including overlapping or abandoned ones.
            const bool fits = count > 0 && count <= kMaxFileSize &&
                              ramBytes_ + count <= kMaxRamBytes &&
                              static_cast<uint64_t>(address) + count <= 0x100000000ull;
            if (!fits) return status(type, kStatusFailure);
            Region region;
            region.address = address;
            region.expected = count;
            region.bytes.reserve(count);
            regions_.push_back(std::move(region));
            ramBytes_ += count;
            pending_ = regions_.size() - 1;
            return std::nullopt;  // the answer comes with the last data byte
        }
        case kJump:
            // Every jump is logged, but only one into a completed region counts; its answer
            // carries no payload.
            jumps_.push_back(address);
            if (inLoader(address)) {
                jumpedTo_ = address;
                Answer a;
                a.command = type;  // the security status only, then the loader runs
                return a;
            }
            return status(type, kStatusFailure);
        default:
            return status(type, kStatusFailure);
    }
}

size_t SdpRom::data(const uint8_t* bytes, size_t size, std::optional<Answer>& answer) {
    answer.reset();
    if (!pending_) return 0;
    Region& region = regions_[*pending_];
    // Takes no more than the region still expects. With 100 expected, 60 already in and 50
    // offered, it takes 40, and the caller handles the other 10 as command bytes.
    const size_t wanted = region.expected - region.bytes.size();
    const size_t take = size < wanted ? size : wanted;
    zv::ByteReader in(bytes, size);
    const uint8_t* taken = in.view(take);
    if (!taken) return 0;
    region.bytes.insert(region.bytes.end(), taken, taken + take);
    dataBytes += take;
    if (region.complete()) {
        // The file ends here; the answer is a failure status when refuseWrite is set, even though
        // the bytes were kept.
        pending_.reset();
        answer = status(kWriteFile, options_.refuseWrite ? kStatusFailure : kFileComplete);
    }
    return take;
}

bool SdpRom::inLoader(uint32_t address) const {
    // Compares the offset rather than an end address, so a region reaching the top of the address
    // space cannot overflow; incomplete regions never match.
    for (const Region& r : regions_)
        if (r.complete() && address >= r.address && address - r.address < r.bytes.size())
            return true;
    return false;
}

std::string SdpRom::reportJson(const std::string& extra) const {
    std::ostringstream o;
    o << "{\n  \"regions\": [";
    for (size_t i = 0; i < regions_.size(); ++i) {
        const Region& r = regions_[i];
        o << (i ? "," : "") << "\n    {\"address\": " << hex32(r.address)
          << ", \"size\": " << r.bytes.size() << ", \"expected\": " << r.expected
          << ", \"complete\": " << (r.complete() ? "true" : "false") << ", \"sha256\": \""
          << zvsim::sha256Hex(r.bytes) << "\"}";
    }
    o << (regions_.empty() ? "" : "\n  ") << "],\n  \"commands\": {";
    bool first = true;
    // std::map keeps command names in sorted order.
    for (const auto& [name, count] : commands) {
        o << (first ? "" : ", ") << "\"" << name << "\": " << count;
        first = false;
    }
    o << "},\n  \"data_bytes\": " << dataBytes << ",\n  \"jumps\": [";
    for (size_t i = 0; i < jumps_.size(); ++i) o << (i ? ", " : "") << hex32(jumps_[i]);
    // extra is written verbatim after jumped_to, so for the output to stay JSON it must be empty
    // or start with a comma.
    o << "],\n  \"jumped_to\": " << (jumpedTo_ ? hex32(*jumpedTo_) : "null") << extra << "\n}\n";
    return o.str();
}

}  // namespace imxrom
