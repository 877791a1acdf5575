// The LPC17xx boot ROM's ISP dialogue, written from NXP's published
// protocol: bytes from the host go in, the ROM's answer bytes come out.
//
// Auto-baud: "?" is answered "Synchronized\r\n"; the host's "Synchronized"
// line and then its crystal line (kHz) are echoed and answered "OK\r\n".
// After that, commands are lines ended by CR LF with decimal arguments,
// answered by a decimal status line; while echo is on (the default, "A 0"
// and "A 1" switch it) every byte received is sent back as it arrives.
// "U 23130" must precede P, E and C (CMD_LOCKED otherwise); E and C need
// their sectors prepared, and each consumes that preparation. W takes UU
// lines with a checksum line after every 20 lines and after the last one;
// R sends them the same way and waits for OK or RESEND. After G the part
// runs its code and ignores the line until it is reset.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lpc_memory.h"

namespace lpcrom {

struct RomConfig {
    uint32_t uid[4] = {0x12345678, 0x9ABCDEF0, 0x0F1E2D3C, 0x4B5A6978};
    uint32_t partId = 0x26013F37;  // LPC1768
    uint32_t bootMajor = 4, bootMinor = 1;
    uint8_t flashFill = 0xFF;
    std::set<uint64_t> resendAt;      // write checksums (counted from 1) answered RESEND
    std::map<char, unsigned> refuse;  // command letter -> status it is answered with
    bool silent = false;
    // Noise instead of answers once this many bytes were received.
    std::optional<uint64_t> garbageAfter;
    bool emptyReads = false;  // R sends lines without data, forever
};

// What the terminal side saw, for the report.
struct LineReport {
    uint32_t baud = 0;  // the rate output is paced to
    bool paced = false;
    std::vector<uint32_t> hostSpeeds;  // rates the host set on the terminal, in order
    uint64_t bytesReceived = 0, bytesSent = 0;
    bool cut = false;
    uint64_t corruptedReceived = 0, corruptedSent = 0;  // bytes damaged on the line
};

class IspRom {
  public:
    explicit IspRom(const RomConfig& config);

    // Takes bytes from the host; answers are appended to `out`.
    void receive(const uint8_t* data, size_t count, std::string& out);
    // A power cycle: back to auto-baud with echo on, locked, RAM kept.
    void reset();
    // Answers as a sound part from now on.
    void clearFaults();

    std::string reportJson(const LineReport& line) const;

  private:
    enum class Phase { AutoBaud, SyncWord, Crystal, Command, WriteData, ReadAck, Running };

    void byte(uint8_t b, std::string& out);
    void line(const std::string& text, std::string& out);
    void command(const std::string& text, std::string& out);
    void writeLine(const std::string& text, std::string& out);
    void readAck(const std::string& text, std::string& out);
    void sendReadBlock(std::string& out);
    void noise(size_t count, std::string& out);

    RomConfig config_;
    LpcMemory memory_;
    Phase phase_ = Phase::AutoBaud;
    bool echo_ = true;
    bool unlocked_ = false;

    // The line being received; longer lines are cut and marked.
    static constexpr size_t kMaxLine = 256;
    std::string pending_;
    bool overlong_ = false;

    // W in progress.
    struct Transfer {
        uint32_t address = 0, count = 0;
        uint32_t done = 0;           // confirmed bytes
        uint32_t blockStart = 0;     // R: first byte of the block in flight
        std::vector<uint8_t> block;  // W: bytes since the last checksum
        bool blockBad = false;
    } transfer_;

    uint64_t checksums_ = 0, resends_ = 0;
    std::vector<uint32_t> baudCommands_;
    std::optional<uint32_t> lastGo_;
    uint64_t received_ = 0;
    uint32_t noiseState_ = 0x2545F491;
};

}  // namespace lpcrom
