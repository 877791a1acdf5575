/*
 * Reads raw byte buffers: a package header, the block walk of a payload and single
 * build-information fields. Every read goes through a zv::ByteReader, whose ok flag turns false
 * when a read runs short. ScanPayload reads the block count, walks blocks until only the 4-byte
 * checksum would remain, then reads the checksum and compares counts. It collects each structural
 * problem as text formatted by describe.
 */
#include "BirdParser.h"

#include <cstdarg>
#include <cstdio>

#include "aBytes.h"

namespace bird {

namespace {

// Formats into a 256-byte stack buffer, so longer text is cut to 255 characters; the attribute
// lets the compiler check the arguments against the format.
std::string describe(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string describe(const char* format, ...) {
    char buffer[256];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

}  // namespace

// One ok check after both reads covers either running short. With a null header it only tests that
// six bytes are there; the output is written only on success.
bool ParseHeader(const uint8_t* data, size_t size, Header* header) {
    zv::ByteReader r(data, size);
    Header h;
    h.signature = r.u32be();
    h.version = r.u16be();
    if (!r.ok()) return false;
    if (header) *header = h;
    return true;
}

// Both version bytes must be non-zero: 0x0101 passes, while 0x0100 and 0x0001 fail.
bool HeaderIsValid(const Header& header) {
    return header.signature == kSignature && (header.version >> 8) != 0 &&
           (header.version & 0xFF) != 0;
}

const char* BlockTypeName(uint8_t type) {
    switch (type) {
        case BLOCK_LOADER:
            return "loader";
        case BLOCK_FIRMWARE:
            return "firmware";
        case BLOCK_SERIAL_NUMBER:
            return "serial number";
        case BLOCK_BUILD_INFO:
            return "build info";
        case BLOCK_START_ADDRESS:
            return "start address";
        default:
            return "unknown";
    }
}

std::string BuildInfoField(const uint8_t* data, size_t length, unsigned index, size_t width) {
    // Fields sit back to back, so with 16-byte fields, index 2 and width 16 read bytes 32 to 47. A
    // bad index, an over-wide width or data ending early all give empty text; padding is copied as
    // it is.
    if (index >= kBuildInfoFields || width > kBuildInfoField) return {};
    zv::ByteReader r(data, length);
    if (!r.skip(index * kBuildInfoField)) return {};
    const uint8_t* p = r.view(width);
    if (!p) return {};
    return std::string(reinterpret_cast<const char*>(p), width);
}

ScanResult ScanPayload(const uint8_t* payload, size_t size) {
    ScanResult res;
    zv::ByteReader r(payload, size);

    // The count is only checked against the blocks found at the end; the bytes left, not this
    // count, drive the walk.
    res.reportedCount = r.u32be();
    if (!r.ok()) {
        res.reportedCount = 0;
        res.stoppedEarly = true;
        res.stopReason = describe("the payload (%zu bytes) is too short for its block count", size);
        res.problems.push_back(res.stopReason);
        return res;
    }
    res.countRead = true;

    // "More than 4 bytes remain": the last 4 are the checksum.
    while (r.remaining() > kChecksumSize) {
        const size_t start = r.position();
        const size_t index = res.blocks.size();
        const size_t room = r.remaining() - kChecksumSize;  // bytes before the checksum
        if (index >= kMaxBlocks) {
            res.stopReason = describe("more than %zu blocks", kMaxBlocks);
            break;
        }
        if (room < kBlockHeaderSize) {
            res.stopReason = describe(
                "block %zu at offset %zu: %zu bytes before the checksum cannot hold a block header",
                index, start, room);
            break;
        }
        // The block header is one type/flags byte and a 4-byte big-endian length, 5 bytes in all.
        const uint8_t typeFlags = r.u8();
        const uint32_t length = r.u32be();
        BlockRecord block;
        block.type = typeFlags & kTypeMask;
        block.flags = static_cast<uint8_t>((typeFlags & kFlagMask) >> kFlagShift);
        block.length = length;
        // Compared against what is left after the header, so no sum can overflow. Example: with 30
        // bytes remaining, room is 26, so 21 bytes follow the header; a length of 21 fits and 22
        // stops the walk.
        if (length > room - kBlockHeaderSize) {
            res.stopReason = describe(
                "block %zu at offset %zu (type %u) claims %u data bytes, but only %zu remain "
                "before the checksum",
                index, start, block.type, length, room - kBlockHeaderSize);
            // Rewinding to the block's start leaves its header unread, so the checksum step below
            // measures the leftover from there.
            r.seek(start);
            break;
        }
        if (IsImageType(block.type) && length < kImageAddressSize) {
            res.stopReason = describe(
                "block %zu at offset %zu (%s) has %u data bytes, too few for its load address",
                index, start, BlockTypeName(block.type), length);
            r.seek(start);
            break;
        }
        block.offset = r.position();
        const uint8_t* data = r.view(length);
        if (!data) {  // cannot happen after the room check; stay safe anyway
            res.stopReason =
                describe("block %zu at offset %zu runs past the payload", index, start);
            r.seek(start);
            break;
        }
        if (IsImageType(block.type)) {
            zv::ByteReader d(data, length);
            block.address = d.u32be();
        }
        if (block.type == BLOCK_SERIAL_NUMBER && length < kSerialBlockSize)
            res.problems.push_back(
                describe("block %zu (serial number) has %u data bytes, fewer than %zu; its "
                         "locations are ignored",
                         index, length, kSerialBlockSize));
        if (block.type == BLOCK_BUILD_INFO && length < kBuildInfoSize)
            res.problems.push_back(
                describe("block %zu (build info) has %u data bytes, fewer than %zu; it is ignored",
                         index, length, kBuildInfoSize));
        if (block.type == BLOCK_START_ADDRESS && length < kStartAddressSize)
            res.problems.push_back(
                describe("block %zu (start address) has %u data bytes, fewer than %zu; it is "
                         "ignored",
                         index, length, kStartAddressSize));
        res.blocks.push_back(block);
    }
    // Putting the stop reason first makes it lead any listing of problems.
    if (!res.stopReason.empty()) {
        res.stoppedEarly = true;
        res.problems.insert(res.problems.begin(), res.stopReason);
    }

    // A full walk leaves at most four bytes, because the loop runs only while more than four
    // remain; fewer than four means the checksum is missing.
    if (r.remaining() >= kChecksumSize) {
        res.checksum = r.u32be();
        res.checksumRead = true;
    } else {
        res.problems.push_back(describe(
            "the payload ends without its 4-byte checksum (%zu bytes left)", r.remaining()));
    }
    res.remaining = r.remaining();
    if (res.checksumRead && res.remaining > 0)
        res.problems.push_back(describe("%zu bytes remain after the checksum", res.remaining));
    if (res.blocks.size() != res.reportedCount)
        res.problems.push_back(describe("the payload reports %u blocks but holds %zu",
                                        res.reportedCount, res.blocks.size()));
    return res;
}

}  // namespace bird
