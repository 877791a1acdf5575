// The ISP client's pure helpers: UU lines, copy lengths, the sector map,
// status texts and positions, reply waits, and the commands it refuses
// before sending anything.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Log.h"
#include "NXPSerial.h"
#include "log_capture.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Returns the text up to the first zero, so this relies on uuencode ending every line with a zero
// inside UU_LINE_SIZE bytes.
std::string encode(const Bytes& data) {
    char line[NXPSerialClass::UU_LINE_SIZE];
    NXPSerialClass::uuencode(line, data.data(), static_cast<unsigned>(data.size()));
    return line;
}

}  // namespace

TEST(NXPSerial, UUEncodesOneLine) {
    // The leading character is the byte count, and zero sextets come out as backquotes (see
    // uuchar(0) below), so three zero bytes make four of them.
    EXPECT_EQ(encode({0, 0, 0}), "#````");
    // With no input, only the count character for zero is written.
    EXPECT_EQ(encode({}), "`");
    // "Cat" is the classic example: 0x43 0x61 0x74 -> "0V%T".
    EXPECT_EQ(encode({'C', 'a', 't'}), "#0V%T");
    // A short last group is padded with zero bits.
    EXPECT_EQ(encode({0xFF}), "!_P``");

    Bytes many(100, 0x55);
    char line[NXPSerialClass::UU_LINE_SIZE];
    // Only 45 of the 100 bytes are taken; the return value tells the caller how far to advance
    // before encoding the next line.
    EXPECT_EQ(NXPSerialClass::uuencode(line, many.data(), 100), 45u) << "45 bytes a line";
    // A full 45-byte line fills the buffer, leaving room only for the terminating zero.
    EXPECT_EQ(std::strlen(line), NXPSerialClass::UU_LINE_SIZE - 1);
    EXPECT_EQ(line[0], 'M');
}

TEST(NXPSerial, UUDecodeRoundTripsEveryLineLength) {
    // The inclusive bound covers both the empty line and the longest one.
    for (unsigned n = 0; n <= NXPSerialClass::MAX_BYTES_PER_LINE; ++n) {
        SCOPED_TRACE(n);
        Bytes data(n);
        // The pattern depends on n, so each length decodes different bytes.
        for (unsigned i = 0; i < n; ++i) data[i] = static_cast<unsigned char>(i * 37 + n);
        // A CR LF is appended, as on a reply line.
        const std::string line = encode(data) + "\r\n";
        // Four spare bytes preset to 0xAA catch any write past n from decoding a partial last
        // group.
        Bytes back(n + 4, 0xAA);
        EXPECT_EQ(NXPSerialClass::uudecode(back.data(), n, line.c_str()), n);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
        EXPECT_EQ(back[n], 0xAA) << "nothing written past the count";
    }
}

TEST(NXPSerial, UUDecodeNeverReadsPastItsLine) {
    testsupport::LogCapture log(DEBUG_NXPSerial);
    // Each line announces more bytes than it carries. What follows the line
    // in memory (after its zero) must never be decoded.
    const struct {
        const char* what;
        std::string memory;  // the line, its zero, and bytes beyond it
        // room is the capacity passed to uudecode; result is the byte count it must return.
        unsigned room, result;
    } cases[] = {
        {"ends at its zero", std::string("$!!!!\0!!!!", 10), 8, 3},
        {"ends at its line end", std::string("M!!!!\r\n!!!!!!!!", 15), 45, 3},
        {"ends at noise", std::string("$!!!!\xFF!!!!", 10), 8, 3},
        {"count alone", std::string("#\0!!!!", 6), 8, 0},
        {"empty", std::string("\0MMMM", 5), 45, 0},
        {"count beyond the room", std::string("M!!!!", 5), 44, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The line in a block of its own size, so a sanitizer sees an overrun.
        std::vector<char> memory(c.memory.begin(), c.memory.end());
        Bytes buffer(64, 0xAA);
        EXPECT_EQ(NXPSerialClass::uudecode(buffer.data(), c.room, memory.data()), c.result);
        // The byte just past the returned count must still hold the preset value.
        EXPECT_EQ(buffer[c.result], 0xAA) << "no byte decoded from beyond the line";
    }
    // At least one of the cases must log an overrun error.
    EXPECT_NE(log.text().find("Error buffer overrun"), std::string::npos);
}

TEST(NXPSerial, UUCharAndSum) {
    EXPECT_EQ(NXPSerialClass::uuchar(0), '`');
    // Both 0 and 64 map to a backquote.
    EXPECT_EQ(NXPSerialClass::uuchar(64), '`');
    EXPECT_EQ(NXPSerialClass::uuchar(1), '!');
    EXPECT_EQ(NXPSerialClass::uuchar(63), '_');
    const Bytes data(1000, 0xFF);
    // 1000 × 255 = 255000, so the sum does not wrap at eight bits.
    EXPECT_EQ(NXPSerialClass::sum(data.data(), 1000), 255000u);
    EXPECT_EQ(NXPSerialClass::sum(data.data(), 0), 0u);
}

TEST(NXPSerial, CopyLengthRoundsUpToACopySize) {
    testsupport::LogCapture log(DEBUG_NXPSerial);
    // Lengths round up to 256, 512, 1024 or 4096; 1025 goes straight to 4096, and anything above
    // 4096 comes back unchanged with a logged complaint.
    const unsigned cases[][2] = {{0, 256},     {1, 256},     {256, 256},   {257, 512},
                                 {300, 512},   {512, 512},   {513, 1024},  {1024, 1024},
                                 {1025, 4096}, {4096, 4096}, {4097, 4097}, {5000, 5000}};
    for (const auto& c : cases) EXPECT_EQ(NXPSerialClass::CopyLength(c[0]), c[1]) << c[0];
    EXPECT_NE(log.text().find("Copy length is too large. 5000 > 4096."), std::string::npos);
}

// Sectors 0 to 15 cover 0x1000 bytes each up to 0xFFFF, then 0x8000 bytes each from 0x10000;
// 0x7FFFF gives 16 + 0x6FFFF / 0x8000 = 29, and every address from 0x80000 up stays at 30.
TEST(NXPSerial, SectorFromAddress) {
    const unsigned cases[][2] = {{0, 0},        {0xFFF, 0},      {0x1000, 1},   {0xFFFF, 15},
                                 {0x10000, 16}, {0x17FFF, 16},   {0x18000, 17}, {0x7FFFF, 29},
                                 {0x80000, 30}, {0xFFFFFFFF, 30}};
    for (const auto& c : cases) EXPECT_EQ(NXPSerialClass::SectorFromAddress(c[0]), c[1]) << c[0];
}

TEST(NXPSerial, ErrorTextsAndStatusPosition) {
    const struct {
        const char* text;
        const char* name;
    } texts[] = {
        {"0", "CMD_SUCCESS"},
        {"10", "COMPARE_ERROR"},
        {"19\r\n", "CODE_READ_PROTECTION_ENABLED"},
        {"0x0F", "CMD_LOCKED"},
        {"25", "Unknown error"},
        {"-1", "Unknown error"},
        {"OK", "Unknown error"},
        {"", "Unknown error"},
        {nullptr, "Unknown error"},
    };
    // Codes are read as decimal or 0x hex with a line end allowed; out-of-range, negative,
    // non-numeric, empty and null texts all give the unknown text.
    for (const auto& t : texts)
        EXPECT_STREQ(NXPSerialClass::GetErrorText(t.text), t.name) << (t.text ? t.text : "null");

    EXPECT_EQ(NXPSerialClass::GetErrorIndex(3, true), 0u);  // "0\r\n"
    EXPECT_EQ(NXPSerialClass::GetErrorIndex(4, true), 1u);  // "19\r\n": the 9
    EXPECT_EQ(NXPSerialClass::GetErrorIndex(2, true), 0u);
    // With the second argument false the index is 0 whatever the length.
    EXPECT_EQ(NXPSerialClass::GetErrorIndex(4, false), 0u);
    NXPSerialClass isp;
    EXPECT_TRUE(isp.Echo()) << "the boot ROM starts with echo on";
    // The member form answers as the static one does with true, while Echo() is true.
    EXPECT_EQ(isp.GetErrorIndex(4), 1u);
}

TEST(NXPSerial, ReplyWaitTime) {
    EXPECT_EQ(NXPSerialClass::WAIT_TIME_MS(14, 115200), 2u);
    EXPECT_EQ(NXPSerialClass::WAIT_TIME_MS(14, 9600), 16u);
    EXPECT_EQ(NXPSerialClass::WAIT_TIME_MS(4, 2400), 23u);
    // A zero baud rate still yields 1 ms rather than dividing by zero.
    EXPECT_EQ(NXPSerialClass::WAIT_TIME_MS(14, 0), 1u);
    // The result still fits in 32 bits for the largest count.
    EXPECT_EQ(NXPSerialClass::WAIT_TIME_MS(0xFFFFFFFF, 230400), 167772161u) << "no overflow";
}

TEST(NXPSerial, BadArgumentsAreRefusedBeforeSending) {
    // Not connected: a command that reached the line would fail otherwise.
    NXPSerialClass isp;
    unsigned char buffer[5000] = {};
    // Each call here must be rejected by its argument checks, since the object has no connection.
    EXPECT_EQ(isp.Read(0, 6, buffer), aErrParam);
    EXPECT_EQ(isp.Read(0, 0, buffer), aErrParam);
    EXPECT_EQ(isp.Write(0x10001000, 6, buffer), aErrParam);
    EXPECT_EQ(isp.Write(0x10001000, 0, buffer), aErrParam);
    EXPECT_EQ(isp.Prepare(3, 2), aErrParam);
    EXPECT_EQ(isp.Erase(29, 0), aErrParam);
    // 5000 is beyond the largest copy size, 300 is not one of the copy sizes, and 0x80 is not a
    // multiple of 256.
    EXPECT_EQ(isp.CopyToFlash(0, 0x10001000, 5000), aErrParam);
    EXPECT_EQ(isp.CopyToFlash(0, 0x10001000, 300), aErrParam);
    EXPECT_EQ(isp.CopyToFlash(0x80, 0x10001000, 256), aErrParam);
    // Unlock has no arguments to check, so it reaches the missing port and reports a connection
    // error.
    EXPECT_EQ(isp.Unlock(), aErrConnection) << "and a command without a port is no crash";
}
