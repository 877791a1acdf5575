// The BIRD package layout, declared once for the reader (BirdParser,
// BirdFile) and the writer (BirdWriter).
//
//   header   "bird", 2-byte format version            (big-endian)
//   payload  one zlib stream of:
//              4-byte block count N
//              N x { type/flags byte, 4-byte length L, L data bytes }
//              4-byte checksum
#pragma once

#include <cstddef>
#include <cstdint>

namespace bird {

constexpr char kSignatureText[] = "bird";
constexpr uint32_t kSignature = 0x62697264;  // "bird", read big-endian
constexpr uint16_t kFormatVersion = 0x0101;
constexpr size_t kHeaderSize = 6;  // signature, version

// The type/flags byte: type in bits 0-4, flags (0-7) in bits 5-7.
constexpr uint8_t kTypeMask = 0x1F;
constexpr uint8_t kFlagMask = 0xE0;
constexpr unsigned kFlagShift = 5;
constexpr uint8_t kMaxType = kTypeMask;
constexpr uint8_t kMaxFlags = kFlagMask >> kFlagShift;

constexpr size_t kCountSize = 4;
constexpr size_t kBlockHeaderSize = 5;  // type/flags byte, 4-byte length
constexpr size_t kChecksumSize = 4;

// The block types that have a reader; any other type 0-31 is carried along
// and otherwise ignored.
enum BlockType : uint8_t {
    BLOCK_LOADER = 0,         // 4-byte load address, image
    BLOCK_FIRMWARE = 1,       // 4-byte load address, image
    BLOCK_SERIAL_NUMBER = 2,  // serial-number address, descriptor-text address
    BLOCK_BUILD_INFO = 4,     // four 16-byte blank-padded text fields
    BLOCK_START_ADDRESS = 5,  // loader start address
};

constexpr bool IsImageType(uint8_t type) {
    return type == BLOCK_LOADER || type == BLOCK_FIRMWARE;
}

// Data sizes the readers of the typed blocks need.
constexpr size_t kImageAddressSize = 4;  // types 0 and 1: load address first
constexpr size_t kSerialBlockSize = 8;   // type 2: two 4-byte addresses
constexpr size_t kBuildInfoFields = 4;   // type 4: build, version, serial, model
constexpr size_t kBuildInfoField = 16;
constexpr size_t kBuildInfoSize = kBuildInfoFields * kBuildInfoField;
constexpr size_t kStartAddressSize = 4;  // type 5

// Readers inflate into at most this many times the compressed size.
constexpr size_t kMaxInflateRatio = 8;

// Limits against hostile packages. The format itself would allow a payload
// of 8 times the compressed size; real packages for this family hold a few
// loader and firmware images of at most a few MiB and a handful of blocks,
// so 64 MiB of payload and 4096 blocks leave a wide margin while keeping a
// zlib bomb or a flood of empty blocks from taking the machine's memory.
constexpr size_t kMaxPayloadSize = 64u * 1024 * 1024;
constexpr size_t kMaxFileSize = kHeaderSize + kMaxPayloadSize + kMaxPayloadSize / 512 + 64;
constexpr size_t kMaxBlocks = 4096;

}  // namespace bird

// The format's long-standing names.
#define BIRD_FILE_SIGNATURE bird::kSignatureText
#define BIRD_FILE_VERSION bird::kFormatVersion
#define BIRD_FILE_TYPE_MASK bird::kTypeMask
#define BIRD_FILE_FLAG_MASK bird::kFlagMask
