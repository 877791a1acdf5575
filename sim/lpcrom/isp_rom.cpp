/*
 * Simulates an ISP boot ROM's text protocol on a serial line. receive() hands each byte to byte(),
 * which waits for the autobaud "?", echoes input and collects lines ended by LF; line() then
 * dispatches on the phase, through the synchronisation and crystal handshake, to command(),
 * writeLine() or readAck(). Every answer is appended to the caller's out string. Writes decode UU
 * lines into a block and commit it to RAM when a matching checksum line follows; reads send blocks
 * of up to 20 lines and wait for OK or RESEND. Faults held in config_ can silence, garble, refuse
 * or force resends, and reportJson() summarises the state.
 */
#include "isp_rom.h"

#include <cstdio>
#include <sstream>

#include "aBytes.h"
#include "sha256.h"

namespace lpcrom {
namespace {

// ISP status codes.
enum Status : unsigned {
    // Each value is sent as a decimal line by statusLine(); codes 8, 10 and 11 have no name and
    // are never sent here.
    kSuccess = 0,
    kInvalidCommand = 1,
    kSrcAddrError = 2,
    kDstAddrError = 3,
    kSrcAddrNotMapped = 4,
    kDstAddrNotMapped = 5,
    kCountError = 6,
    kInvalidSector = 7,
    kNotPrepared = 9,
    kParamError = 12,
    kAddrError = 13,
    kAddrNotMapped = 14,
    kCmdLocked = 15,
    kInvalidCode = 16,
    kInvalidBaudRate = 17,
    kInvalidStopBit = 18,
};

// U must carry exactly this decimal number to unlock P, E and C.
constexpr uint32_t kUnlockCode = 23130;
// Read blocks are at most 20 lines of 45 bytes, so one checksum covers up to 900 bytes.
constexpr uint32_t kBytesPerLine = 45;
constexpr uint32_t kLinesPerChecksum = 20;

std::string statusLine(unsigned code) {
    return std::to_string(code) + "\r\n";
}

bool allDigits(const std::string& text, size_t maxLength) {
    // Empty text fails, and so does anything longer than maxLength, so at most ten digits reach
    // parseNumber.
    if (text.empty() || text.size() > maxLength) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// A decimal argument that fits 32 bits.
bool parseNumber(const std::string& text, uint32_t& value) {
    if (!allDigits(text, 10)) return false;
    // Ten digits are at most 9999999999, which fits unsigned long long, so stoull cannot throw
    // here; values above 32 bits are refused.
    const unsigned long long v = std::stoull(text);
    if (v > 0xFFFFFFFFull) return false;
    value = static_cast<uint32_t>(v);
    return true;
}

std::vector<std::string> tokens(const std::string& text) {
    // Splits on single spaces only: runs of spaces leave no empty words, while tabs stay inside a
    // word.
    std::vector<std::string> out;
    std::string word;
    for (char c : text) {
        if (c == ' ') {
            if (!word.empty()) out.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) out.push_back(word);
    return out;
}

bool isUU(uint8_t c) {
    return c >= ' ' && c <= '`';
}

char uuChar(uint32_t bits) {
    // Zero encodes as a backquote instead of a space, so encoded lines never hold a space; 1
    // becomes "!".
    bits &= 0x3F;
    return bits ? static_cast<char>(bits + 32) : '`';
}

std::string uuLine(const uint8_t* data, uint32_t count) {
    // A count of 45 gives "M" followed by 60 characters. A short final group is padded with zero
    // bits, and the ternaries keep reads inside count.
    std::string line(1, uuChar(count));
    for (uint32_t i = 0; i < count; i += 3) {
        const uint32_t group = (uint32_t(data[i]) << 16) |
                               (i + 1 < count ? uint32_t(data[i + 1]) << 8 : 0u) |
                               (i + 2 < count ? uint32_t(data[i + 2]) : 0u);
        for (int shift = 18; shift >= 0; shift -= 6) line += uuChar(group >> shift);
    }
    return line + "\r\n";
}

// One UU line exactly: its count, then four characters per group of three.
bool decodeUU(const std::string& text, std::vector<uint8_t>& out) {
    zv::ByteReader r(text.data(), text.size());
    const uint8_t first = r.u8();
    if (!r.ok() || !isUU(first)) return false;
    // Space and backquote both decode to a count of zero. The rest must be exactly the groups
    // needed: count 45 wants 60 characters, count 4 wants 8, and trailing characters fail the
    // line.
    const uint32_t count = static_cast<uint32_t>(first - 32) & 0x3F;
    if (r.remaining() != (count + 2) / 3 * 4) return false;
    for (uint32_t done = 0; done < count;) {
        uint32_t group = 0;
        for (int i = 0; i < 4; ++i) {
            const uint8_t c = r.u8();
            if (!r.ok() || !isUU(c)) return false;
            group = (group << 6) | ((c - 32) & 0x3F);
        }
        // Bytes past count in the last group are padding and are dropped.
        for (int k = 0; k < 3 && done < count; ++k, ++done)
            out.push_back(static_cast<uint8_t>(group >> (16 - 8 * k)));
    }
    return true;
}

uint32_t byteSum(const uint8_t* data, size_t count) {
    uint32_t total = 0;
    for (size_t i = 0; i < count; ++i) total += data[i];
    return total;
}

std::string list(const std::vector<uint32_t>& values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + std::to_string(values[i]);
    return out + "]";
}

}  // namespace

IspRom::IspRom(const RomConfig& config) : config_(config), memory_(config.flashFill) {}

// Drops every injected fault but keeps the part's identity and memory settings.
void IspRom::clearFaults() {
    config_.resendAt.clear();
    config_.refuse.clear();
    config_.silent = false;
    config_.garbageAfter.reset();
    config_.emptyReads = false;
}

// Returns to waiting for autobaud with echo on and the commands locked. Memory contents,
// checksums_, resends_, received_, lastGo_ and the baud log survive.
void IspRom::reset() {
    phase_ = Phase::AutoBaud;
    echo_ = true;
    unlocked_ = false;
    pending_.clear();
    overlong_ = false;
    transfer_ = Transfer{};
    memory_.forgetPreparation();
}

void IspRom::receive(const uint8_t* data, size_t count, std::string& out) {
    // A silent ROM neither answers nor counts the bytes.
    if (config_.silent) return;
    for (size_t i = 0; i < count; ++i) {
        // Once received_ reaches garbageAfter, the rest of the chunk is counted but answered with
        // noise 16 bytes longer than it. With a threshold of 10, 8 bytes already in and a 5-byte
        // chunk, two bytes are processed and 19 noise bytes follow.
        if (config_.garbageAfter && received_ >= *config_.garbageAfter) {
            noise(count - i + 16, out);
            received_ += count - i;
            return;
        }
        ++received_;
        byte(data[i], out);
    }
}

void IspRom::noise(size_t count, std::string& out) {
    for (size_t i = 0; i < count; ++i) {
        // Xorshift steps on noiseState_; each output byte is its low eight bits.
        noiseState_ ^= noiseState_ << 13;
        noiseState_ ^= noiseState_ >> 17;
        noiseState_ ^= noiseState_ << 5;
        out += static_cast<char>(noiseState_ & 0xFF);
    }
}

void IspRom::byte(uint8_t b, std::string& out) {
    // After G the ROM no longer listens.
    if (phase_ == Phase::Running) return;
    if (phase_ == Phase::AutoBaud) {
        // Anything before the "?" is the line settling.
        if (b == '?') {
            out += "Synchronized\r\n";
            phase_ = Phase::SyncWord;
            pending_.clear();
            overlong_ = false;
        }
        return;
    }
    // Echo happens before anything else, so CR and LF are echoed too, and the echo comes before
    // any answer.
    if (echo_) out += static_cast<char>(b);
    if (b != '\n') {
        if (pending_.size() < kMaxLine)
            pending_ += static_cast<char>(b);
        else
            overlong_ = true;
        return;
    }
    std::string text;
    text.swap(pending_);
    // Only one trailing CR is removed; a bare LF also ends a line.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    const bool overlong = overlong_;
    overlong_ = false;
    // An overlong line becomes a lone DEL that no phase accepts: a command gets kInvalidCommand
    // and a data line spoils its block.
    if (overlong) text = std::string(1, '\x7F');  // never a valid line
    line(text, out);
}

void IspRom::line(const std::string& text, std::string& out) {
    switch (phase_) {
        case Phase::SyncWord:
            if (text == "Synchronized") {
                out += "OK\r\n";
                phase_ = Phase::Crystal;
            } else {
                // Any other reply sends the ROM back to autobaud, so the host must start again
                // with "?".
                phase_ = Phase::AutoBaud;
            }
            break;
        case Phase::Crystal:
            // The crystal value is only checked to be up to ten digits; it is never used.
            if (allDigits(text, 10)) {
                out += "OK\r\n";
                phase_ = Phase::Command;
            } else {
                phase_ = Phase::AutoBaud;
            }
            break;
        case Phase::Command:
            command(text, out);
            break;
        case Phase::WriteData:
            writeLine(text, out);
            break;
        case Phase::ReadAck:
            readAck(text, out);
            break;
        case Phase::AutoBaud:
        case Phase::Running:
            break;
    }
}

void IspRom::command(const std::string& text, std::string& out) {
    const std::vector<std::string> words = tokens(text);
    // A blank line gets no answer at all.
    if (words.empty()) return;
    auto status = [&](unsigned code) { out += statusLine(code); };
    if (words[0].size() != 1) return status(kInvalidCommand);
    const char cmd = words[0][0];
    // A forced refusal answers before any argument is checked.
    if (auto forced = config_.refuse.find(cmd); forced != config_.refuse.end())
        return status(forced->second);

    // G takes a mode letter after its address; every other argument is a number.
    std::vector<uint32_t> args;
    for (size_t i = 1; i < words.size(); ++i) {
        // G's mode word is skipped here and checked below, so args holds one value for G while
        // arity counts words. An argument that is not a number gives kParamError even for an
        // unknown letter.
        if (cmd == 'G' && i == 2) continue;
        uint32_t v = 0;
        if (!parseNumber(words[i], v)) return status(kParamError);
        args.push_back(v);
    }
    auto arity = [&](size_t n) { return words.size() == n + 1; };

    switch (cmd) {
        case 'U':
            if (!arity(1)) return status(kParamError);
            if (args[0] != kUnlockCode) return status(kInvalidCode);
            unlocked_ = true;
            return status(kSuccess);
        case 'B': {
            if (!arity(2)) return status(kParamError);
            static const uint32_t kRates[] = {1200,  2400,  4800,   9600,  19200,
                                              38400, 57600, 115200, 230400};
            bool known = false;
            for (uint32_t r : kRates) known = known || r == args[0];
            if (!known) return status(kInvalidBaudRate);
            if (args[1] != 1 && args[1] != 2) return status(kInvalidStopBit);
            baudCommands_.push_back(args[0]);
            return status(kSuccess);
        }
        case 'A':
            if (!arity(1) || args[0] > 1) return status(kParamError);
            status(kSuccess);
            // The status goes out under the old echo setting; the command's own line was already
            // echoed.
            echo_ = args[0] == 1;
            return;
        case 'W':
            if (!arity(2)) return status(kParamError);
            // W needs a four-aligned address and a nonzero count that is a multiple of four and
            // lies inside RAM; the lines that follow are data until count bytes are committed.
            if (args[0] % 4) return status(kAddrError);
            if (args[1] == 0 || args[1] % 4) return status(kCountError);
            if (!LpcMemory::inRam(args[0], args[1])) return status(kAddrNotMapped);
            transfer_ = Transfer{};
            transfer_.address = args[0];
            transfer_.count = args[1];
            status(kSuccess);
            phase_ = Phase::WriteData;
            return;
        case 'R':
            if (!arity(2)) return status(kParamError);
            if (args[0] % 4) return status(kAddrError);
            if (args[1] == 0 || args[1] % 4) return status(kCountError);
            if (!LpcMemory::inFlash(args[0], args[1]) && !LpcMemory::inRam(args[0], args[1]))
                return status(kAddrNotMapped);
            transfer_ = Transfer{};
            transfer_.address = args[0];
            transfer_.count = args[1];
            status(kSuccess);
            // The first block follows the status at once.
            sendReadBlock(out);
            return;
        case 'P':
        case 'E':
            if (!unlocked_) return status(kCmdLocked);
            if (!arity(2)) return status(kParamError);
            // Sectors must form an ascending range below kSectors, and E works only on sectors
            // that P prepared.
            if (args[0] > args[1] || args[1] >= kSectors) return status(kInvalidSector);
            if (cmd == 'P') {
                memory_.prepare(args[0], args[1]);
            } else {
                if (!memory_.prepared(args[0], args[1])) return status(kNotPrepared);
                memory_.erase(args[0], args[1]);
            }
            return status(kSuccess);
        case 'C': {
            if (!unlocked_) return status(kCmdLocked);
            if (!arity(3)) return status(kParamError);
            const uint32_t flash = args[0], ram = args[1], count = args[2];
            if (flash % 256) return status(kDstAddrError);
            if (ram % 4) return status(kSrcAddrError);
            if (count != 256 && count != 512 && count != 1024 && count != 4096)
                return status(kCountError);
            if (!LpcMemory::inFlash(flash, count)) return status(kDstAddrNotMapped);
            if (!LpcMemory::inRam(ram, count)) return status(kSrcAddrNotMapped);
            // Every sector the destination touches must be prepared: flash 4096 with count 4096
            // needs sectorOf(4096) through sectorOf(8191).
            if (!memory_.prepared(LpcMemory::sectorOf(flash),
                                  LpcMemory::sectorOf(flash + count - 1)))
                return status(kNotPrepared);
            memory_.copy(flash, ram, count);
            return status(kSuccess);
        }
        case 'G':
            if (!arity(2) || (words[2] != "T" && words[2] != "A")) return status(kParamError);
            status(kSuccess);
            lastGo_ = args[0];
            // From here byte() drops everything until reset().
            phase_ = Phase::Running;
            return;
        case 'N':
            if (!arity(0)) return status(kParamError);
            status(kSuccess);
            for (uint32_t w : config_.uid) out += std::to_string(w) + "\r\n";
            return;
        case 'J':
            if (!arity(0)) return status(kParamError);
            status(kSuccess);
            out += std::to_string(config_.partId) + "\r\n";
            return;
        case 'K':
            if (!arity(0)) return status(kParamError);
            status(kSuccess);
            out += std::to_string(config_.bootMajor) + "\r\n" + std::to_string(config_.bootMinor) +
                   "\r\n";
            return;
        default:
            return status(kInvalidCommand);
    }
}

void IspRom::writeLine(const std::string& text, std::string& out) {
    Transfer& t = transfer_;
    // A checksum is a short decimal line; a data line of that length and
    // first character would announce more bytes than it carries.
    if (allDigits(text, 10)) {
        ++checksums_;
        uint32_t value = 0;
        // checksums_ counts from one over the ROM's whole life, so resendAt names checksum lines
        // by that running number and forces RESEND even when the sum is right.
        const bool good = parseNumber(text, value) && !t.blockBad &&
                          value == byteSum(t.block.data(), t.block.size()) &&
                          !config_.resendAt.count(checksums_);
        if (!good) {
            ++resends_;
            out += "RESEND\r\n";
        } else {
            // Only a good checksum commits, placing the block in RAM at address plus done. Either
            // way the block is then cleared, so after RESEND the host sends the same lines again.
            std::copy(t.block.begin(), t.block.end(), memory_.ram(t.address + t.done));
            t.done += static_cast<uint32_t>(t.block.size());
            out += "OK\r\n";
            if (t.done >= t.count) phase_ = Phase::Command;
        }
        t.block.clear();
        t.blockBad = false;
        return;
    }
    std::vector<uint8_t> bytes;
    // A bad line, or one that would run past count, gets no answer; it spoils the block, so the
    // next checksum draws RESEND.
    if (!decodeUU(text, bytes) || t.done + t.block.size() + bytes.size() > t.count) {
        t.blockBad = true;
        return;
    }
    t.block.insert(t.block.end(), bytes.begin(), bytes.end());
}

void IspRom::sendReadBlock(std::string& out) {
    Transfer& t = transfer_;
    t.blockStart = t.done;
    uint32_t at = t.done;
    if (config_.emptyReads) {
        // Lines that announce no bytes and a checksum that matches them.
        for (uint32_t lines = 0; lines < kLinesPerChecksum; ++lines) out += "`\r\n";
        out += "0\r\n";
        t.block.clear();
        // An OK then adds nothing to done, so the same empty block is sent again.
        phase_ = Phase::ReadAck;
        return;
    }
    // With count 1000, the first block is 20 lines of 45 bytes plus the sum of those 900 bytes;
    // the second is lines of 45, 45 and 10 bytes.
    for (uint32_t lines = 0; lines < kLinesPerChecksum && at < t.count; ++lines) {
        const uint32_t n = std::min(kBytesPerLine, t.count - at);
        out += uuLine(memory_.at(t.address + at), n);
        at += n;
    }
    out += std::to_string(byteSum(memory_.at(t.address + t.done), at - t.done)) + "\r\n";
    t.block.assign(at - t.done, 0);  // its length marks the block's end
    phase_ = Phase::ReadAck;
}

void IspRom::readAck(const std::string& text, std::string& out) {
    Transfer& t = transfer_;
    if (text == "OK") {
        t.done += static_cast<uint32_t>(t.block.size());
        if (t.done >= t.count) {
            phase_ = Phase::Command;
            return;
        }
        sendReadBlock(out);
    } else if (text == "RESEND") {
        // RESEND repeats the block, since done has not moved.
        sendReadBlock(out);
    } else {
        phase_ = Phase::Command;  // the host gave up on the transfer
    }
}

std::string IspRom::reportJson(const LineReport& line) const {
    static const char* const kPhases[] = {"autobaud",  "sync",     "crystal", "command",
                                          "writedata", "readdata", "running"};
    std::ostringstream o;
    o << "{\n";
    // kPhases is indexed by phase_'s numeric value, so its order must follow Phase's.
    o << "  \"phase\": \"" << kPhases[static_cast<int>(phase_)] << "\",\n";
    o << "  \"echo\": " << (echo_ ? "true" : "false") << ",\n";
    o << "  \"unlocked\": " << (unlocked_ ? "true" : "false") << ",\n";
    o << "  \"flash\": {\"size\": " << kFlashSize << ", \"sha256\": \""
      << zvsim::sha256Hex(memory_.flash()) << "\", \"written\": [";
    bool first = true;
    // written() yields start and end offsets; each range is reported by its length and hashed on
    // its own.
    for (const auto& [start, end] : memory_.written()) {
        o << (first ? "" : ", ") << "{\"address\": " << start << ", \"length\": " << end - start
          << ", \"sha256\": \"" << zvsim::sha256Hex(memory_.flash().data() + start, end - start)
          << "\"}";
        first = false;
    }
    o << "]},\n";
    o << "  \"erases\": [";
    first = true;
    for (const auto& [a, b] : memory_.erases()) {
        o << (first ? "" : ", ") << "{\"first\": " << a << ", \"last\": " << b << "}";
        first = false;
    }
    o << "],\n";
    o << "  \"copies\": [";
    first = true;
    for (const Copy& c : memory_.copies()) {
        o << (first ? "\n" : ",\n") << "    {\"flash\": " << c.flash << ", \"ram\": " << c.ram
          << ", \"count\": " << c.count << ", \"firstSector\": " << c.firstSector
          << ", \"lastSector\": " << c.lastSector
          << ", \"notErased\": " << (c.notErased ? "true" : "false") << "}";
        first = false;
    }
    // An empty list closes on the same line; otherwise each copy sits on its own line.
    o << (first ? "],\n" : "\n  ],\n");
    o << "  \"checksums\": " << checksums_ << ",\n";
    o << "  \"resends\": " << resends_ << ",\n";
    o << "  \"lastGo\": " << (lastGo_ ? std::to_string(*lastGo_) : "null") << ",\n";
    o << "  \"baudCommands\": " << list(baudCommands_) << ",\n";
    o << "  \"baud\": " << line.baud << ",\n";
    o << "  \"paced\": " << (line.paced ? "true" : "false") << ",\n";
    o << "  \"hostSpeeds\": " << list(line.hostSpeeds) << ",\n";
    o << "  \"bytesReceived\": " << line.bytesReceived << ",\n";
    o << "  \"bytesSent\": " << line.bytesSent << ",\n";
    o << "  \"cut\": " << (line.cut ? "true" : "false") << ",\n";
    // corrupted adds both directions, and corruptedSent repeats the outgoing part.
    o << "  \"corrupted\": " << line.corruptedReceived + line.corruptedSent << ",\n";
    o << "  \"corruptedSent\": " << line.corruptedSent << "\n";
    o << "}\n";
    return o.str();
}

}  // namespace lpcrom
