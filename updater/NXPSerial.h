// Host side of the NXP LPC17xx boot ROM's in-system-programming protocol over
// a serial port: auto-baud synchronisation, the ISP commands the recovery
// needs, RAM writes and reads as UU-encoded lines with checksums.
//
// Commands are ASCII lines ended by CR LF with decimal arguments; the ROM
// answers a numeric status line. While echo is on (the ROM's default) every
// byte sent comes back first and is consumed before the reply is read.
//
// Every reply is bounded: a line never exceeds its buffer, reads stop after a
// budget of empty reads, an echo read gives up after a fixed number of bytes,
// so a silent or babbling device ends a command with an error instead of
// holding it. Waits are on the port, never fixed sleeps: a reply is taken as
// soon as its bytes arrive, so the line's speed sets the pace.
//
// Command results: aErrParam for a refusing status (the ISP status name is
// logged) or bad arguments, aErrTimeout when no status comes, aErrIO when
// the port went away, aErrConnection while not connected.
//
// Connect's results, for naming the reason to the user:
//   aErrParam       no port named
//   aErrNotFound    the port does not exist
//   aErrPermission  the port may not be opened
//   aErrIO          the path is not a terminal, or it cannot be set up
//   aErrBusy        another process holds the port (it holds our exclusive
//                   flock, or it set exclusive mode on the terminal)
// While connected the object holds an exclusive flock on the port and puts
// the terminal in exclusive mode (TIOCEXCL), so a second updater gets
// aErrBusy and other unprivileged programs cannot open the port meanwhile.
#pragma once

#include <array>
#include <cstdint>

#include "aError.h"
#include "aStream.h"

class NXPSerialClass {
  public:
    static constexpr int MAX_ERROR = 20;
    static constexpr float CRYSTAL_DEFAULT = 14.7456f;  // MHz
    static constexpr unsigned int MAX_BYTES_PER_LINE = 45;
    static constexpr unsigned int LINES_PER_CHECKSUM = 20;
    static constexpr int MAX_READ_RETRY = 3;
    static constexpr unsigned int WRITE_ADDRESS = 0x10001000;

    // Characters of one UU line of MAX_BYTES_PER_LINE bytes, with its zero.
    static constexpr unsigned int UU_LINE_SIZE = 1 + (MAX_BYTES_PER_LINE + 2) / 3 * 4 + 1;
    // Empty reads a reply line may take: an ordinary reply, a write checksum.
    static constexpr unsigned int LINE_BUDGET = 100;
    static constexpr unsigned int CHECKSUM_BUDGET = 2000;
    // The least silence a Response waits for, as long as a reply line may take.
    static constexpr unsigned int RESPONSE_FLOOR_MS = 100;
    // An echo read stops after the expected bytes plus this many strays.
    static constexpr unsigned long ECHO_SLACK = 64;

    static const char* const ERROR_TEXT[MAX_ERROR + 1];

    struct Sector {
        unsigned int start;
        unsigned int size;
        unsigned int number;
    };
    // Sectors 0-29 and an end entry (start 0xFFFFFFFF, sector 30).
    static const Sector NXP_LPC17XX_sectors[31];
    // The serial stream's rates by baud index.
    static const unsigned int BAUD_RATES[8];

    NXPSerialClass();
    ~NXPSerialClass();
    NXPSerialClass(const NXPSerialClass&) = delete;
    NXPSerialClass& operator=(const NXPSerialClass&) = delete;

    // Opens the port raw at the first table rate at least `baud` (9600 above
    // 230400). Errors as listed at the top.
    aErr Connect(const char* port, unsigned int baud);
    aErr Disconnect();
    bool IsConnected() const { return stream_ != nullptr; }

    // The auto-baud dialogue: "?", "Synchronized", the crystal in kHz.
    // aErrNotReady when the ROM does not answer; aErrConnection when what
    // answers is not an ISP boot ROM ("Synchronized" and "OK" missing).
    aErr Sync();

    // "N": the four words of the part's unique identifier. aErrParam for a
    // refusing status, aErrParse when a word line is not a number.
    aErr GetDeviceID();
    aErr GetPartNumber(long* part);
    aErr GetBootLoaderVersion(unsigned char* major, unsigned char* minor);
    aErr Unlock();
    aErr SetEcho(bool on);
    // The device changes its rate; the local port keeps its own.
    aErr SetBaudRate(unsigned int baud);
    // Sector ranges; aErrParam without sending when end < start.
    aErr Prepare(unsigned int start, unsigned int end);
    aErr Erase(unsigned int start, unsigned int end);
    // `count` a non-zero multiple of 4; `buffer` holds `count` bytes.
    // aErrTimeout after MAX_READ_RETRY checksum failures in one transfer.
    aErr Read(unsigned int address, unsigned int count, unsigned char* buffer);
    // As Read; aErrIO when the device answers a checksum with anything but
    // OK or RESEND.
    aErr Write(unsigned int address, unsigned int count, const unsigned char* data);
    // `flash` 256-aligned, `count` 256, 512, 1024 or 4096, else aErrParam
    // without sending.
    aErr CopyToFlash(unsigned int flash, unsigned int ram, unsigned int count);
    // "G address T"; no status is read (the part leaves the ROM).
    aErr ExecuteFrom(unsigned int address);

    std::array<uint32_t, 4> DeviceID() const {
        return {deviceID_[0], deviceID_[1], deviceID_[2], deviceID_[3]};
    }
    bool Echo() const { return echo_; }
    unsigned int BaudRate() const { return baudRate_; }
    const char* PortName() const { return portName_; }

    // The ISP status name of the number in `text` (C syntax); "Unknown error"
    // outside 0..MAX_ERROR or for no number.
    static const char* GetErrorText(const char* text);
    // Where the status character sits in a reply line of `length` bytes.
    unsigned long GetErrorIndex(unsigned long length) const { return GetErrorIndex(length, echo_); }
    static unsigned long GetErrorIndex(unsigned long length, bool echo);
    static uint32_t sum(const unsigned char* data, unsigned int count);
    static char uuchar(unsigned int value);
    // One UU line of up to MAX_BYTES_PER_LINE bytes into `line` (room for
    // UU_LINE_SIZE characters), zero-terminated; returns the bytes consumed.
    static unsigned int uuencode(char* line, const unsigned char* data, unsigned int count);
    // Decodes one UU line into `buffer` (room bytes). 0 when the line's count
    // exceeds the room. Decoding stops at the first character that is not a
    // UU character (the line end, its zero, noise), so it never reads past
    // the line; such a short line returns the bytes actually written.
    static unsigned int uudecode(unsigned char* buffer, unsigned int room, const char* line);
    // 256, 512, 1024 or 4096, whichever first holds `count`; larger counts
    // come back unchanged (and are refused by CopyToFlash).
    static unsigned int CopyLength(unsigned int count);
    // 30 for an address outside the flash.
    static unsigned int SectorFromAddress(unsigned int address);
    // Milliseconds for `count` characters of 9 bits plus two more at `baud`.
    static unsigned int WAIT_TIME_MS(unsigned int count, unsigned int baud);

    // Low-level exchange, public for the recovery's own dialogues.
    aErr Send(const char* text, bool readEcho);
    aErr SendCommand(const char* text, int waitMs);
    aErr GetEcho(const char* expected, unsigned long count, unsigned long* received);
    aErr GetLine(char* buffer, unsigned long size, unsigned long* length, unsigned int budget);
    // Reads up to the expected length or a line end; silence ends it only
    // after WAIT_TIME_MS(expectedLength) + 20 ms.
    aErr Response(char* buffer, unsigned long size, unsigned long* length, const char* expected,
                  unsigned long expectedLength);

  private:
    aErr Command(const char* text);
    aErr StatusCheck(bool withErrorText);
    bool StatusGood(const char* line, unsigned long length) const;
    aErr ReadNumberLine(unsigned long* value);
    void ReleasePort();

    aStreamRef stream_ = nullptr;
    int lockFd_ = -1;  // holds the flock and the exclusive mode
    bool echo_ = true;
    unsigned int baudRate_ = 0;
    char portName_[2048] = {};
    uint32_t deviceID_[4] = {0, 0, 0, 0};
};
