/*
 * Talks to a device's ISP boot ROM over a serial terminal. Connect claims the port with an
 * exclusive flock and TIOCEXCL and opens a stream at a rate from BAUD_RATES. Sync then does the
 * "?" / "Synchronized" / "OK" handshake, after which each command method sends one CRLF-ended text
 * command and reads its numeric status line. GetEcho consumes the device's echo when echo_ is on,
 * GetLine reads one CRLF line bounded by a count of empty reads, and Response reads a reply under
 * a deadline scaled to its length. Read and Write move data as uuencoded lines in blocks, each
 * block settled by a decimal byte-sum checksum and an OK or RESEND; lockFd_ both holds the lock
 * and is what the waits poll for input.
 */
#include "NXPSerial.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Log.h"
#include "aPlatformStreams.h"
#include "aTime.h"

// Indexed by the status number the device prints; GetErrorText parses that number and picks the
// entry, falling back to the entry at MAX_ERROR.
const char* const NXPSerialClass::ERROR_TEXT[MAX_ERROR + 1] = {
    "CMD_SUCCESS",         "INVALID_COMMAND",
    "SRC_ADDR_ERROR",      "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED", "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",         "INVALID_SECTOR",
    "SECTOR_NOT_BLANK",    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
    "COMPARE_ERROR",       "BUSY",
    "PARAM_ERROR",         "ADDR_ERROR",
    "ADDR_NOT_MAPPED",     "CMD_LOCKED",
    "INVALID_CODE",        "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",    "CODE_READ_PROTECTION_ENABLED",
    "Unknown error",
};

// Each entry is start address, size and sector number. SectorFromAddress skips the last entry
// because its size is 0, and returns 30 for any address no sized entry covers.
const NXPSerialClass::Sector NXPSerialClass::NXP_LPC17XX_sectors[31] = {
    {0x00000, 0x1000, 0},  {0x01000, 0x1000, 1},  {0x02000, 0x1000, 2},  {0x03000, 0x1000, 3},
    {0x04000, 0x1000, 4},  {0x05000, 0x1000, 5},  {0x06000, 0x1000, 6},  {0x07000, 0x1000, 7},
    {0x08000, 0x1000, 8},  {0x09000, 0x1000, 9},  {0x0A000, 0x1000, 10}, {0x0B000, 0x1000, 11},
    {0x0C000, 0x1000, 12}, {0x0D000, 0x1000, 13}, {0x0E000, 0x1000, 14}, {0x0F000, 0x1000, 15},
    {0x10000, 0x8000, 16}, {0x18000, 0x8000, 17}, {0x20000, 0x8000, 18}, {0x28000, 0x8000, 19},
    {0x30000, 0x8000, 20}, {0x38000, 0x8000, 21}, {0x40000, 0x8000, 22}, {0x48000, 0x8000, 23},
    {0x50000, 0x8000, 24}, {0x58000, 0x8000, 25}, {0x60000, 0x8000, 26}, {0x68000, 0x8000, 27},
    {0x70000, 0x8000, 28}, {0x78000, 0x8000, 29}, {0xFFFFFFFF, 0, 30},
};

// Connect passes the index into this table, not the rate itself, to aStream_CreateSerial, and
// keeps the rate in baudRate_ for the wait times.
const unsigned int NXPSerialClass::BAUD_RATES[8] = {2400,  4800,  9600,   19200,
                                                    38400, 57600, 115200, 230400};

namespace {

// A status or number line: a few digits and CR LF, with room for stray text.
constexpr unsigned long kReplyLineSize = 64;
// A UU data line (61 characters) with CR LF and slack.
constexpr unsigned long kDataLineSize = 128;

// The pause after an empty read: up to 1 ms, over as soon as a byte is
// there, so a reply is never left waiting.
void sPause(int descriptor) {
    // Polls the claimed descriptor for input for at most 1 ms; poll returns early as soon as a
    // byte is readable.
    pollfd p{descriptor, POLLIN, 0};
    // With no descriptor (-1), or when poll itself fails, a plain 1 ms sleep keeps the caller's
    // empty-read count meaning roughly one millisecond each.
    if (descriptor < 0 || poll(&p, 1, 1) < 0) aTime_MSSleep(1);
}

// "Sending:[53 0D] [S\r]" and the like; built only when the category is on.
std::string sDump(const char* prefix, const unsigned char* data, unsigned long count) {
    // The first bracket is opened by the caller's prefix; this builds "hex] [printable]" after it.
    std::string out = prefix;
    char hex[4];
    for (unsigned long i = 0; i < count; ++i) {
        // Only the first byte has no leading space, so one byte 0x53 gives "53" and two give "53
        // 0D".
        std::snprintf(hex, sizeof hex, i ? " %02X" : "%02X", data[i]);
        out += hex;
    }
    // The second half repeats the bytes as text: CR and LF are shown as \r and \n, other
    // non-printing bytes as a blank.
    out += "] [";
    for (unsigned long i = 0; i < count; ++i) {
        const unsigned char c = data[i];
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else
            out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : ' ';
    }
    out += "]";
    return out;
}

void sLogDump(unsigned category, const char* prefix, const void* data, unsigned long count,
              const char* tail = "\n") {
    // Returning before sDump keeps the string building off the data path when the category is off.
    if (!Log::IsActive(category)) return;
    const std::string dump = sDump(prefix, static_cast<const unsigned char*>(data), count);
    Log::log(category, "%s%s", dump.c_str(), tail);
}

bool sEndsWithLineEnd(const char* line, unsigned long length) {
    // A line counts as complete only when its last two bytes are CR then LF; a lone LF is not
    // enough.
    return length >= 2 && line[length - 2] == '\r' && line[length - 1] == '\n';
}

bool sIsDigit(char c) {
    return c >= '0' && c <= '9';
}

// A whole line holding one number in C syntax (decimal, 0x hex, 0 octal) and
// its line end, no larger than `max`.
bool sParseNumberLine(const char* line, unsigned long length, unsigned long max,
                      unsigned long* value) {
    // Length 3 is the shortest valid line: one digit plus CR LF, so a bare CR LF is rejected.
    if (!sEndsWithLineEnd(line, length) || length < 3) return false;
    // strtoul would otherwise accept leading blanks and a sign, and "-1" would wrap to a large
    // value.
    if (!sIsDigit(line[0])) return false;  // no sign, no blanks
    errno = 0;
    char* end = nullptr;
    // Base 0 follows C syntax: "0x1F" is 31, "012" is octal 10, "12" is 12.
    const unsigned long v = std::strtoul(line, &end, 0);
    // end must stop exactly at the CR: "12\r\n" (length 4) passes with end at line+2, while
    // "12a\r\n" stops at 'a' and fails; ERANGE overflow also fails.
    if (errno != 0 || end != line + length - 2 || v > max) return false;
    *value = v;
    return true;
}

// Opens the port to hold an exclusive flock on it for the connection.
aErr sClaimPort(const char* port, int* descriptor) {
    // O_NONBLOCK lets open return without waiting on modem lines; O_NOCTTY keeps the port from
    // becoming the process's controlling terminal.
    const int fd = open(port, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Each open failure is mapped to one aErr so callers can tell a missing port from a
        // permission problem or a port held by another user.
        switch (errno) {
            case ENOENT:
            case ENOTDIR:
                return aErrNotFound;
            case EACCES:
            case EPERM:
            case EROFS:
                return aErrPermission;
            case EBUSY:  // another holder put the terminal in exclusive mode
                return aErrBusy;
            default:
                return aErrIO;
        }
    }
    // A regular file or other non-terminal path would open fine, so it is rejected here before any
    // lock is taken.
    if (!isatty(fd)) {
        close(fd);
        return aErrIO;
    }
    // LOCK_NB makes a second process fail at once with EWOULDBLOCK (reported as aErrBusy) instead
    // of waiting on the lock.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        close(fd);
        return error == EWOULDBLOCK ? aErrBusy : aErrIO;
    }
    *descriptor = fd;
    return aErrNone;
}

}  // namespace

NXPSerialClass::NXPSerialClass() = default;

NXPSerialClass::~NXPSerialClass() {
    // Disconnect is safe on an object that never connected, since both the stream and the
    // descriptor are checked first.
    Disconnect();
}

void NXPSerialClass::ReleasePort() {
    // lockFd_ of -1 means no port is held, which makes repeated calls harmless.
    if (lockFd_ < 0) return;
    // Exclusive mode is cleared before closing so the terminal does not stay closed to other
    // openers.
    ioctl(lockFd_, TIOCNXCL);
    close(lockFd_);  // drops the flock
    lockFd_ = -1;
}

aErr NXPSerialClass::Connect(const char* port, unsigned int baud) {
    // Any earlier stream and lock are dropped first, so one object holds at most one port.
    Disconnect();
    if (!port) return aErrParam;

    // Picks the first table rate at or above the request: 100000 gives index 6 (115200), 9600
    // gives index 2; anything above 230400 matches nothing and keeps index 2.
    int index = 2;  // above the table: 9600
    for (int i = 0; i < 8; ++i) {
        if (BAUD_RATES[i] >= baud) {
            index = i;
            break;
        }
    }
    baudRate_ = BAUD_RATES[index];
    Log::log(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%d(%d)\n", port, index,
             baudRate_);

    // The flock is taken before the stream opens, so a port already locked by another process is
    // never touched by the stream.
    aErr err = sClaimPort(port, &lockFd_);
    // The stream is opened on the same path separately; lockFd_ stays open beside it only to hold
    // the lock and to be polled.
    if (err == aErrNone) err = aStream_CreateSerial(port, index, 0, 0, 0, &stream_);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s\n", port,
                 aError_GetErrorText(err));
        // On either failure both handles are released, leaving the object as after Disconnect.
        stream_ = nullptr;
        ReleasePort();
        return err;
    }
    // Set after our own stream opened, so only later openers are kept out.
    ioctl(lockFd_, TIOCEXCL);
    // The name is rewritten only when it differs; snprintf truncates a path longer than portName_
    // and always terminates it.
    if (std::strncmp(portName_, port, sizeof portName_) != 0)
        std::snprintf(portName_, sizeof portName_, "%s", port);
    return aErrNone;
}

aErr NXPSerialClass::Disconnect() {
    // aStream_Destroy is given the member's address; the explicit reset below keeps stream_ null
    // on every path.
    if (stream_) aStream_Destroy(&stream_);
    stream_ = nullptr;
    ReleasePort();
    return aErrNone;
}

// ---------------------------------------------------------------------------
// Helpers

const char* NXPSerialClass::GetErrorText(const char* text) {
    // Both a null text and an unparsable one give the entry at MAX_ERROR.
    if (!text) return ERROR_TEXT[MAX_ERROR];
    char* end = nullptr;
    // strtol reads only the leading number, so "19\r\n" gives 19 and the trailing CR LF is
    // ignored.
    const long value = std::strtol(text, &end, 0);
    if (end == text || value < 0 || value > MAX_ERROR) return ERROR_TEXT[MAX_ERROR];
    return ERROR_TEXT[value];
}

unsigned long NXPSerialClass::GetErrorIndex(unsigned long length, bool echo) {
    // With echo and length > 2 this is the last character before CR LF: for "0\r\n" it is 0, for
    // "10\r\n" it is 1.
    return (echo && length > 2) ? length - 3 : 0;
}

uint32_t NXPSerialClass::sum(const unsigned char* data, unsigned int count) {
    // Plain byte sum with uint32_t wraparound; Read and Write compare it against the decimal
    // checksum line.
    uint32_t total = 0;
    for (unsigned int i = 0; i < count; ++i) total += data[i];
    return total;
}

char NXPSerialClass::uuchar(unsigned int value) {
    value &= 0x3F;
    // Value 0 becomes '`' rather than a space, so an encoded line never has blanks; uudecode
    // undoes both through the & 0x3F.
    return value ? static_cast<char>(value + 32) : '`';
}

unsigned int NXPSerialClass::uuencode(char* line, const unsigned char* data, unsigned int count) {
    // At most MAX_BYTES_PER_LINE bytes go on one line; the return value tells the caller how far
    // to advance.
    const unsigned int n = count < MAX_BYTES_PER_LINE ? count : MAX_BYTES_PER_LINE;
    unsigned int out = 0;
    // The first character encodes the byte count: 5 bytes give uuchar(5) = '%'.
    line[out++] = uuchar(n);
    for (unsigned int i = 0; i < n; i += 3) {
        // Three bytes form a 24-bit group; past the end, missing bytes are zero, so 5 bytes make
        // two groups (8 characters) and a 9-character line.
        const unsigned int group = (unsigned(data[i]) << 16) |
                                   (i + 1 < n ? unsigned(data[i + 1]) << 8 : 0u) |
                                   (i + 2 < n ? unsigned(data[i + 2]) : 0u);
        line[out++] = uuchar(group >> 18);
        line[out++] = uuchar(group >> 12);
        line[out++] = uuchar(group >> 6);
        line[out++] = uuchar(group);
    }
    // Terminated but without CR LF; Write appends it so line plus end go out in one Send.
    line[out] = '\0';
    return n;
}

unsigned int NXPSerialClass::uudecode(unsigned char* buffer, unsigned int room, const char* line) {
    // Only ' ' to '`' carry data; the line end, its zero and noise stop it.
    auto isUU = [](char c) { return c >= ' ' && c <= '`'; };
    // An empty line, a line end or a NUL in the count position decodes as zero bytes.
    if (!line || !isUU(line[0])) return 0;
    // '`' (96) masks to 0 and ' ' (32) also gives 0, both an empty line.
    const unsigned int count = static_cast<unsigned int>(line[0] - 32) & 0x3F;
    // A line announcing more bytes than room yields 0 rather than a partial copy, so the caller's
    // count never passes its buffer.
    if (count > room || (count && !buffer)) return 0;

    unsigned long pos = 1;
    unsigned int written = 0;
    while (written < count) {
        // The last group may carry only 1 or 2 bytes; 5 announced bytes decode as 3 then 2.
        const unsigned int bytes = count - written < 3 ? count - written : 3;
        unsigned int group = 0;
        for (unsigned int j = 0; j < 4; ++j) {
            const char c = line[pos];
            if (isUU(c)) {
                group = (group << 6) | (static_cast<unsigned int>(c - 32) & 0x3F);
                ++pos;
            } else if (j <= bytes) {
                // The line ended before the bytes it announced.
                Log::log(DEBUG_NXPSerial, "Error buffer overrun\n");
                return written;
            } else {
                group <<= 6;  // a short last group is enough for its bytes
            }
        }
        // Bytes come off the top of the 24-bit group: shifts 16, 8, 0 for k = 0, 1, 2.
        for (unsigned int k = 0; k < bytes; ++k)
            buffer[written++] = static_cast<unsigned char>(group >> (16 - 8 * k));
    }
    return written;
}

unsigned int NXPSerialClass::CopyLength(unsigned int count) {
    // Rounds up to the next copy size CopyToFlash accepts: 300 gives 512, 4096 stays 4096.
    for (unsigned int length : {256u, 512u, 1024u, 4096u})
        if (count <= length) return length;
    // Above 4096 the count comes back unchanged, which CopyToFlash rejects with aErrParam.
    Log::log(DEBUG_NXPSerial, "Copy length is too large. %d > 4096.\n", count);
    return count;
}

unsigned int NXPSerialClass::SectorFromAddress(unsigned int address) {
    for (const Sector& s : NXP_LPC17XX_sectors) {
        // The difference is taken only after address >= start, so it cannot wrap: 0x12345 lies
        // 0x2345 past 0x10000, inside 0x8000, giving sector 16.
        if (s.size && address >= s.start && address - s.start < s.size) return s.number;
    }
    return 30;
}

unsigned int NXPSerialClass::WAIT_TIME_MS(unsigned int count, unsigned int baud) {
    // A zero rate would divide by zero, so the wait is just 1 ms.
    if (baud == 0) return 1;
    // Integer milliseconds, rounded down then plus 1: 14 bytes at 115200 gives (126000 + 18000) /
    // 115200 = 1, plus 1 = 2 ms; 64-bit math keeps large counts from overflowing.
    return static_cast<unsigned int>((uint64_t(count) * 9000 + 18000) / baud + 1);
}

// ---------------------------------------------------------------------------
// Low-level exchange

aErr NXPSerialClass::Send(const char* text, bool readEcho) {
    if (!stream_) return aErrConnection;
    // text must be NUL-terminated; an empty string writes nothing and still succeeds.
    const unsigned long length = std::strlen(text);
    sLogDump(DEBUG_NXPSerial_SR, "Sending:[", text, length);
    const aErr err = length ? aStream_Write(stream_, text, length) : aErrNone;
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(err));
        return err;
    }
    // The echo of the final character is not waited for; GetEcho, GetLine and Response all skip a
    // leading '\n' left by an earlier echo.
    if (readEcho && length > 1) {
        unsigned long received = 0;
        // The echo result is not checked here; mismatches only show in the log.
        GetEcho(text, length - 1, &received);
    }
    return err;
}

aErr NXPSerialClass::SendCommand(const char* text, int waitMs) {
    if (!stream_) return aErrConnection;
    const unsigned long length = std::strlen(text);
    sLogDump(DEBUG_NXPSerial_SR, "Sending:[", text, length);
    // The wait below runs even after a failed write; only then is the write error returned.
    const aErr err = length ? aStream_Write(stream_, text, length) : aErrNone;
    if (waitMs > 0) {
        Log::log(DEBUG_NXPSerial_E, "SendCommand() wait for command completion [%d ms]\n", waitMs);
        aTime_MSSleep(static_cast<uint32_t>(waitMs));
    }
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(err));
        Log::log(DEBUG_NXPSerial, "Error Write Serial [%s]\n", aError_GetErrorText(err));
        return err;
    }
    // Unlike Send, the echo is read whenever the device's echo is on, as last set by SetEcho.
    if (echo_ && length > 1) {
        unsigned long received = 0;
        GetEcho(text, length - 1, &received);
        // A short echo is only logged; the command's status line is read by the caller either way.
        if (received < length - 1)
            Log::log(DEBUG_NXPSerial_E, "Error SendCommand() bad echo [%lu!=%lu]\n", received,
                     length);
    }
    return err;
}

aErr NXPSerialClass::GetEcho(const char* expected, unsigned long count, unsigned long* received) {
    unsigned long matched = 0, taken = 0;
    unsigned int empty = 0;
    bool mismatch = false;
    aErr err = aErrNone;
    // Bounded by bytes as well as by silence: a babbling line ends it too.
    while (matched < count && empty < LINE_BUDGET && taken < count + ECHO_SLACK) {
        unsigned char byte = 0;
        // One byte per read, so at most one reply's bytes are consumed and nothing after the
        // expected text is taken.
        err = aStream_Read(stream_, &byte, 1);
        // aErrNotReady means no byte yet; each such read counts toward LINE_BUDGET, the silence
        // limit.
        if (err == aErrNotReady) {
            ++empty;
            sPause(lockFd_);
            continue;
        }
        if (err != aErrNone) break;
        ++taken;
        // A matching byte advances; a wrong one does not, so the echo may match after stray bytes,
        // within the byte cap.
        if (byte == static_cast<unsigned char>(expected[matched])) {
            ++matched;
        } else if (!(matched == 0 && byte == '\n')) {  // the tail of the last echo
            Log::log(DEBUG_NXPSerial_E, " %02X!=%02X", byte,
                     static_cast<unsigned char>(expected[matched]));
            mismatch = true;
        }
    }
    if (mismatch) Log::log(DEBUG_NXPSerial_E, "\n");
    // received counts matched bytes only, which SendCommand compares with the expected length.
    if (received) *received = matched;
    // Ending on silence leaves aErrNotReady here; callers that read an echo do not treat it as
    // failure.
    return err;
}

aErr NXPSerialClass::GetLine(char* buffer, unsigned long size, unsigned long* length,
                             unsigned int budget) {
    // At least one character and the terminator must fit.
    if (!buffer || size < 2) return aErrParam;
    if (!stream_) return aErrConnection;
    unsigned long n = 0;
    unsigned int empty = 0;
    bool term = false;
    aErr err = aErrNone;
    // Ends on a full buffer, on budget empty reads, on a read error or (below) on CR LF.
    while (n < size - 1 && empty < budget) {
        unsigned char byte = 0;
        err = aStream_Read(stream_, &byte, 1);
        if (err == aErrNotReady) {
            ++empty;
            sPause(lockFd_);
            continue;
        }
        if (err != aErrNone) break;
        // A leading '\n' is dropped but counted as an empty read, so a run of line feeds still
        // uses up the budget.
        if (n == 0 && byte == '\n') {  // the line feed of an echo already consumed
            ++empty;
            continue;
        }
        buffer[n++] = static_cast<char>(byte);
        // Stopping right at CR LF leaves the next line unread for the next call.
        if (sEndsWithLineEnd(buffer, n)) {
            term = true;
            break;
        }
    }
    // The buffer is always terminated, even when nothing arrived, so callers can compare it as a
    // string.
    buffer[n] = '\0';
    if (length) *length = n;
    if (Log::IsActive(DEBUG_NXPSerial_SR)) {
        char tail[96];
        std::snprintf(tail, sizeof tail, " %lu %s [%s]\n", n, term ? "term" : "non-term",
                      aError_GetErrorText(err));
        sLogDump(DEBUG_NXPSerial_SR, "GetLine() Received: [", buffer, n, tail);
    }
    // aErrNotReady here means silence ended the line; StatusCheck, ReadNumberLine, Read and Write
    // map it to aErrTimeout.
    return err;
}

aErr NXPSerialClass::Response(char* buffer, unsigned long size, unsigned long* length,
                              const char* expected, unsigned long expectedLength) {
    if (!buffer || size < 2) return aErrParam;
    if (!stream_) return aErrConnection;
    // With an expected reply, reading stops after expectedLength bytes, so the bytes that follow
    // it stay unread.
    unsigned long limit = expected ? expectedLength : size - 1;
    // Clamped so the terminator always fits.
    if (limit > size - 1) limit = size - 1;
    const unsigned long expectedChars = expected ? std::strlen(expected) : 0;
    // The wait is sized from expectedLength, not from the expected text.
    const unsigned int wait = WAIT_TIME_MS(static_cast<unsigned int>(expectedLength), baudRate_);
    Log::log(DEBUG_NXPSerial_E, "Response() wait for serial [%lu bytes, %u, %u ms]\n",
             expectedLength, baudRate_, wait);
    // The reply is read as it arrives; silence ends it only once the time it
    // needs on the line (plus 20 ms) is up, and never before the floor: a USB
    // serial adapter holds bytes for its latency timer and a busy host is late
    // too, so 22 ms for "Synchronized" would miss live parts.
    const uint64_t deadline =
        aTime_GetMonotonicMSTicks() + std::max<uint64_t>(wait + 20, RESPONSE_FLOOR_MS);

    // n counts stored bytes, taken counts every byte read including skipped ones.
    unsigned long n = 0, taken = 0;
    aErr err = aErrNone;
    // Skipped bytes count too, so a stream of line ends cannot hold it.
    while (n < limit && taken < limit + ECHO_SLACK) {
        unsigned char byte = 0;
        err = aStream_Read(stream_, &byte, 1);
        if (err == aErrNotReady) {
            const uint64_t now = aTime_GetMonotonicMSTicks();
            // Silence past the deadline ends the reply with err still aErrNotReady, which callers
            // treat as a failure.
            if (now >= deadline) break;
            pollfd p{lockFd_, POLLIN, 0};
            // Blocks until a byte can be read on the claimed port or the deadline is reached,
            // instead of spinning.
            poll(&p, 1, static_cast<int>(deadline - now));
            continue;
        }
        if (err != aErrNone) break;
        ++taken;
        // Leading line ends left from an earlier echo are skipped, as in GetLine.
        if (n == 0 && byte == '\n') {
            Log::log(DEBUG_NXPSerial_E, "Response ignoring leading \\n\n");
            continue;
        }
        if (n == 0 && byte == '\r') {
            Log::log(DEBUG_NXPSerial_E, "Response ignoring leading \\r\n");
            continue;
        }
        // Zero bytes are skipped while at most three bytes are stored, including ones between
        // leading characters.
        if (byte == 0 && n <= 2) {
            Log::log(DEBUG_NXPSerial_E, "Response ignoring leading 0 byte\n");
            continue;
        }
        buffer[n] = static_cast<char>(byte);
        // A mismatch is only logged and the byte is kept; the caller compares the buffer itself.
        if (n < expectedChars && byte != static_cast<unsigned char>(expected[n])) {
            const unsigned char want = static_cast<unsigned char>(expected[n]);
            Log::log(DEBUG_NXPSerial_E,
                     "Error Test_Serial_Response() Expected byte %lu does not match [[%02X] %c "
                     "!= %c [%02X]]\n",
                     n, byte, byte >= 0x20 && byte < 0x7F ? byte : ' ',
                     want >= 0x20 && want < 0x7F ? want : ' ', want);
        }
        ++n;
        // CR LF ends the reply before the limit; "Synchronized\r\n" ends here on its 14th byte.
        if (sEndsWithLineEnd(buffer, n)) break;
    }
    buffer[n] = '\0';
    if (length) *length = n;
    sLogDump(DEBUG_NXPSerial_SR, "Response: [", buffer, n);
    // The buffer holds what arrived even when an error is returned, so callers can log it.
    return err;
}

// ---------------------------------------------------------------------------
// Commands

aErr NXPSerialClass::Command(const char* text) {
    // A command longer than 61 characters would be cut by snprintf and lose its CR LF; the
    // commands here are far shorter.
    char line[64];
    // The boot ROM protocol ends each command line with CR LF.
    std::snprintf(line, sizeof line, "%s\r\n", text);
    const aErr err = SendCommand(line, 0);
    if (err != aErrNone)
        Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", text,
                 aError_GetErrorText(err));
    return err;
}

bool NXPSerialClass::StatusGood(const char* line, unsigned long length) const {
    // Without a complete line there is no status to judge.
    if (!sEndsWithLineEnd(line, length)) return false;
    // The status is read at the digit just before CR LF, as set by GetErrorIndex.
    const unsigned long at = GetErrorIndex(length);  // before the line end
    // Only a status of exactly 0 is success.
    if (line[at] != '0') return false;
    // "10" (COMPARE_ERROR) also ends in a zero: the status is the whole number.
    if (at > 0 && sIsDigit(line[at - 1])) return false;
    // A digit after it means the number continues past 0.
    return !sIsDigit(line[at + 1]);
}

aErr NXPSerialClass::StatusCheck(bool withErrorText) {
    char line[kReplyLineSize] = {};
    unsigned long length = 0;
    // One reply line, with LINE_BUDGET empty reads allowed before giving up.
    const aErr err = GetLine(line, sizeof line, &length, LINE_BUDGET);
    // A good status wins even when the read also reported an error.
    if (StatusGood(line, length)) return aErrNone;
    // A complete but non-zero line falls through to the error-text path, not to this one.
    if (err != aErrNone && !sEndsWithLineEnd(line, length)) {
        // No status at all: the device is silent or the port went away.
        Log::log(DEBUG_NXPSerial, "Error no response [%s]\n", aError_GetErrorText(err));
        return err == aErrNotReady ? aErrTimeout : err;
    }
    if (withErrorText) {
        // Starts at the last digit; the loop below walks back to the first, so "19\r\n" is looked
        // up as 19.
        unsigned long at = GetErrorIndex(length);
        while (at > 0 && sIsDigit(line[at - 1])) --at;
        Log::log(DEBUG_NXPSerial, "Error response ==>[%s]\n", GetErrorText(line + at));
    }
    // Every non-zero status, whatever its number, comes back as aErrParam.
    return aErrParam;
}

aErr NXPSerialClass::ReadNumberLine(unsigned long* value) {
    char line[kReplyLineSize] = {};
    unsigned long length = 0;
    const aErr err = GetLine(line, sizeof line, &length, LINE_BUDGET);
    // Any 32-bit value is accepted.
    if (sParseNumberLine(line, length, 0xFFFFFFFFul, value)) return aErrNone;
    if (err != aErrNone && !sEndsWithLineEnd(line, length))
        return err == aErrNotReady ? aErrTimeout : err;
    // A complete line that is not a single number, such as "OK\r\n", is a parse error, not a
    // timeout.
    return aErrParse;
}

aErr NXPSerialClass::Sync() {
    static const char kSynchronized[] = "Synchronized\r\n";
    static const char kOK[] = "OK\r\n";
    char reply[kReplyLineSize] = {};
    unsigned long length = 0;

    // "?" is sent without CR LF and its echo is not read; the device is expected to answer with
    // "Synchronized\r\n".
    aErr err = Send("?", false);
    if (err != aErrNone) return err;
    // 14 is the full length of "Synchronized\r\n".
    err = Response(reply, sizeof reply, &length, kSynchronized, 14);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial,
                 "Did not receive correct response to opening sync command: [%s]. Response: "
                 "[%s]\n",
                 "Synchronized", reply);
        return err;
    }
    // Anything else answering is not an ISP boot ROM; going on would turn
    // its noise into an identifier.
    if (std::strncmp(reply, kSynchronized, 14) != 0) {
        // Any other complete reply ends the handshake with aErrConnection.
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s]\n", reply);
        return aErrConnection;
    }

    // The same text is sent back, which the device confirms with OK.
    if ((err = Send(kSynchronized, false)) != aErrNone) return err;
    // 13 bytes: the echo up to and including CR; the LF is skipped as the next leading byte. The
    // result is ignored; only the OK below decides.
    Response(reply, sizeof reply, &length, kSynchronized, 13);  // its echo
    err = Response(reply, sizeof reply, &length, kOK, 4);
    // Only the first two characters are compared, so "OK" followed by anything still passes.
    if (err != aErrNone || std::strncmp(reply, "OK", 2) != 0) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", reply,
                 "OK\\r\\n");
        return err != aErrNone ? err : aErrConnection;
    }

    // CRYSTAL_DEFAULT is sent scaled by 1000 and rounded to the nearest integer, followed by CR
    // LF.
    char crystal[16];
    std::snprintf(crystal, sizeof crystal, "%d\r\n",
                  static_cast<int>(CRYSTAL_DEFAULT * 1000.0f + 0.5f));
    if ((err = Send(crystal, false)) != aErrNone) return err;
    // Again the echo without its final LF, read and discarded.
    Response(reply, sizeof reply, &length, crystal, std::strlen(crystal) - 1);  // its echo
    err = Response(reply, sizeof reply, &length, kOK, 4);
    if (err != aErrNone) return err;
    if (std::strncmp(reply, "OK", 2) != 0) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", reply,
                 "OK\\r\\n");
        return aErrConnection;
    }
    return aErrNone;
}

aErr NXPSerialClass::GetDeviceID() {
    aErr err = Command("N");
    if (err != aErrNone) return err;
    if ((err = StatusCheck(true)) != aErrNone) return err;
    // Four number lines, read in order after a good status; any missing or malformed one aborts
    // before deviceID_ changes.
    uint32_t words[4];
    for (uint32_t& word : words) {
        unsigned long value = 0;
        if ((err = ReadNumberLine(&value)) != aErrNone) {
            Log::log(DEBUG_NXPSerial, "Error reading device identification [%s]\n",
                     aError_GetErrorText(err));
            return err;
        }
        word = static_cast<uint32_t>(value);
    }
    // deviceID_ is filled only once all four words were read.
    std::memcpy(deviceID_, words, sizeof deviceID_);
    return aErrNone;
}

aErr NXPSerialClass::GetPartNumber(long* part) {
    aErr err = Command("J");
    if (err != aErrNone) return err;
    if ((err = StatusCheck(true)) != aErrNone) return err;
    unsigned long value = 0;
    if ((err = ReadNumberLine(&value)) != aErrNone) return err;
    if (part) *part = static_cast<long>(value);
    Log::log(DEBUG_NXPSerial, "Device responded with part number: %lld\n",
             static_cast<long long>(value));
    return aErrNone;
}

aErr NXPSerialClass::GetBootLoaderVersion(unsigned char* major, unsigned char* minor) {
    aErr err = Command("K");
    if (err != aErrNone) return err;
    if ((err = StatusCheck(true)) != aErrNone) return err;
    // Two number lines: the first is stored as major, the second as minor.
    unsigned long first = 0, second = 0;
    if ((err = ReadNumberLine(&first)) != aErrNone) return err;
    if ((err = ReadNumberLine(&second)) != aErrNone) return err;
    // Each part must fit an unsigned char, so a reply of 300 is a parse error.
    if (first > 255 || second > 255) return aErrParse;
    if (major) *major = static_cast<unsigned char>(first);
    if (minor) *minor = static_cast<unsigned char>(second);
    Log::log(DEBUG_NXPSerial, "Device responded with version: %d.%d\n", int(first), int(second));
    return aErrNone;
}

aErr NXPSerialClass::Unlock() {
    // The status is checked without logging its error text.
    const aErr err = Command("U 23130");
    return err != aErrNone ? err : StatusCheck(false);
}

aErr NXPSerialClass::SetEcho(bool on) {
    Log::log(DEBUG_NXPSerial, "Setting device echo %d\n", on ? 1 : 0);
    // The device answers this command in the echo mode in force before it.
    aErr err = Command(on ? "A 1" : "A 0");
    if (err == aErrNone) err = StatusCheck(false);
    // echo_ changes only after a good status, so later SendCommand calls read an echo only once
    // the device confirmed it.
    if (err == aErrNone) echo_ = on;
    return err;
}

aErr NXPSerialClass::SetBaudRate(unsigned int baud) {
    char text[32];
    // Only the device is told the new rate; baudRate_ and the stream keep the rate Connect chose.
    std::snprintf(text, sizeof text, "B %u %d", baud, 1);
    const aErr err = Command(text);
    return err != aErrNone ? err : StatusCheck(false);
}

aErr NXPSerialClass::Prepare(unsigned int start, unsigned int end) {
    // Sector numbers, both inclusive; a reversed range is refused without sending anything.
    if (end < start) return aErrParam;
    char text[32];
    std::snprintf(text, sizeof text, "P %u %u", start, end);
    const aErr err = Command(text);
    return err != aErrNone ? err : StatusCheck(true);
}

aErr NXPSerialClass::Erase(unsigned int start, unsigned int end) {
    if (end < start) return aErrParam;
    char text[32];
    std::snprintf(text, sizeof text, "E %u %u", start, end);
    const aErr err = Command(text);
    return err != aErrNone ? err : StatusCheck(true);
}

aErr NXPSerialClass::Read(unsigned int address, unsigned int count, unsigned char* buffer) {
    // The byte count must be a non-zero multiple of 4.
    if (count == 0 || count % 4 != 0 || !buffer) return aErrParam;
    char text[48];
    std::snprintf(text, sizeof text, "R %u %u", address, count);
    aErr err = Command(text);
    if (err == aErrNone) err = StatusCheck(true);
    if (err != aErrNone) return err;

    // received counts decoded bytes, confirmed the prefix already checked by the device's
    // checksum.
    unsigned int received = 0, confirmed = 0, lines = 0;
    // allowed is never reset, so MAX_READ_RETRY bounds failed checksums over the whole read, not
    // per block.
    int allowed = MAX_READ_RETRY;
    char line[kDataLineSize] = {};
    unsigned long length = 0;
    // Each pass reads one data line; every LINES_PER_CHECKSUM lines, or at the end, a checksum
    // line follows.
    while (received < count) {
        err = GetLine(line, sizeof line, &length, LINE_BUDGET);
        // A missing data line aborts the read; silence becomes aErrTimeout.
        if (err != aErrNone) return err == aErrNotReady ? aErrTimeout : err;
        // Decoding is bounded by the bytes still wanted, so an over-long line cannot write past
        // the buffer.
        received += uudecode(buffer + received, count - received, line);
        ++lines;
        // Mid-block lines go straight to the next read; the checksum comes only at block end or
        // once all bytes are in.
        if (lines < LINES_PER_CHECKSUM && received < count) continue;

        unsigned long checksum = 0;
        err = ReadNumberLine(&checksum);
        // An unparsable checksum line is treated like a wrong checksum and leads to RESEND.
        if (err == aErrTimeout || (err != aErrNone && err != aErrParse)) return err;
        // The checksum covers only the bytes since the last confirmed block.
        if (err == aErrNone && checksum == sum(buffer + confirmed, received - confirmed)) {
            // A block that brought nothing would let a device loop us forever.
            if (received == confirmed) return aErrParse;
            // OK tells the device to go on with the next block.
            Send("OK\r\n", false);
            // With echo on, the device's echo of "OK" is read and dropped so it does not reach the
            // next data line.
            if (echo_) Response(line, sizeof line, &length, "OK\r\n", received < count ? 3 : 4);
            confirmed = received;
            Log::log(DEBUG_NXPSerial, "valid receipt of %u of %u (%.0f%%) bytes\n", received, count,
                     100.0 * received / count);
        } else {
            // Out of retries counts as a timeout.
            if (--allowed <= 0) return aErrTimeout;
            // RESEND makes the device repeat the block, so received falls back to the last
            // confirmed byte.
            if ((err = Send("RESEND\r\n", echo_)) != aErrNone) return err;
            received = confirmed;
        }
        lines = 0;
    }
    return aErrNone;
}

aErr NXPSerialClass::Write(unsigned int address, unsigned int count, const unsigned char* data) {
    // Same rule as Read: a non-zero multiple of 4, and data must be given.
    if (count == 0 || count % 4 != 0 || !data) return aErrParam;
    char text[48];
    std::snprintf(text, sizeof text, "W %u %u", address, count);
    char command[52];
    std::snprintf(command, sizeof command, "%s\r\n", text);
    // Sent directly instead of through Command so the error log can name this method.
    aErr err = SendCommand(command, 0);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Write() Error Sending command [%s] [%s]\n", text,
                 aError_GetErrorText(err));
        return err;
    }
    {
        char status[kReplyLineSize] = {};
        unsigned long length = 0;
        // The status must come before any data line is sent.
        const aErr read = GetLine(status, sizeof status, &length, LINE_BUDGET);
        // A non-zero status returns aErrParam without sending data.
        if (!StatusGood(status, length)) {
            if (read != aErrNone && !sEndsWithLineEnd(status, length))
                return read == aErrNotReady ? aErrTimeout : read;
            Log::log(DEBUG_NXPSerial_SR, "Write() Error response ==>[%s]\n", GetErrorText(status));
            return aErrParam;
        }
    }

    // sent counts bytes written so far, confirmed the prefix the device accepted with OK.
    unsigned int sent = 0, confirmed = 0, lines = 0;
    // As in Read, one retry budget covers the whole transfer.
    int allowed = MAX_READ_RETRY;
    // Two extra bytes hold the CR LF strcat adds after the encoded line.
    char line[UU_LINE_SIZE + 2] = {};
    while (sent < count) {
        // One write for the line and its end: the echo comes back whole.
        const unsigned int n = uuencode(line, data + sent, count - sent);
        // CR LF plus the terminator must fit in the two extra bytes of line.
        std::strcat(line, "\r\n");
        // With echo on, the echo is consumed here so it is not taken for the checksum reply.
        if ((err = Send(line, echo_)) != aErrNone) return err;
        sent += n;
        ++lines;
        // The checksum follows after LINES_PER_CHECKSUM lines or after the last line.
        if (lines < LINES_PER_CHECKSUM && sent < count) continue;

        // The sum runs from the last confirmed byte, matching what the device received since its
        // last OK.
        const uint32_t checksum = sum(data + confirmed, sent - confirmed);
        Log::log(DEBUG_NXPSerial, "Write() Checksum: %08X (%u)\n", checksum, checksum);
        std::snprintf(text, sizeof text, "%u\r\n", checksum);
        if ((err = Send(text, echo_)) != aErrNone) return err;

        char reply[kReplyLineSize] = {};
        unsigned long length = 0;
        const uint64_t start = aTime_GetMonotonicMSTicks();
        // CHECKSUM_BUDGET sets how many empty reads the device's verdict may take; a read error
        // leaves reply empty.
        GetLine(reply, sizeof reply, &length, CHECKSUM_BUDGET);
        Log::log(DEBUG_NXPSerial_E, "Write() waited for checksum %d ms\n",
                 static_cast<int>(aTime_GetMonotonicMSTicks() - start + 1));
        // Only an exact "OK\r\n" line confirms the block.
        if (std::strcmp(reply, "OK\r\n") == 0) {
            confirmed = sent;
            Log::log(DEBUG_NXPSerial, "Write() valid transfer of %u of %u (%.0f%%) bytes\n", sent,
                     count, 100.0 * sent / count);
        } else if (std::strcmp(reply, "RESEND\r\n") == 0) {
            // Each RESEND spends one of the transfer's retries.
            if (--allowed <= 0) {
                Log::log(DEBUG_NXPSerial, "Write() exceeded retries\n");
                return aErrTimeout;
            }
            // Rewinding sent makes the loop re-encode the block from the last confirmed byte.
            sent = confirmed;
        } else {
            Log::log(DEBUG_NXPSerial, "Write() unexpected response [%s]\n", reply);
            // Any other reply, including an empty one after silence, ends the transfer with
            // aErrIO.
            return aErrIO;
        }
        lines = 0;
    }
    return aErrNone;
}

aErr NXPSerialClass::CopyToFlash(unsigned int flash, unsigned int ram, unsigned int count) {
    // flash must sit on a 256-byte boundary and count must be one of the sizes CopyLength rounds
    // to.
    if (flash % 256 != 0 || (count != 256 && count != 512 && count != 1024 && count != 4096))
        return aErrParam;
    char text[64];
    std::snprintf(text, sizeof text, "C %u %u %u", flash, ram, count);
    const aErr err = Command(text);
    return err != aErrNone ? err : StatusCheck(true);
}

aErr NXPSerialClass::ExecuteFrom(unsigned int address) {
    char text[32];
    // address is printed as unsigned decimal, the same way as the other commands.
    std::snprintf(text, sizeof text, "G %u T", address);
    // Only the command is written; no status line is read here.
    return Command(text);
}
