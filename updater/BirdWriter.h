// Writing BIRD packages (layout in BirdFormat.h): blocks in, package bytes
// out, no files and no logging. birdtool and the tests build their packages
// with it, and BirdParser reads them back block for block.
//
// Every reader can inflate what EncodePackage writes: the payload stays
// within kMaxPayloadSize and at most kMaxInflateRatio times its compressed
// size. The checksum is the CRC-32 of the payload before it. Block data is
// written as given, so a raw block too short for its type's reader (a
// 2-byte loader, say) is written too, and the reader reports it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "BirdFormat.h"
#include "BirdParser.h"

namespace bird {

// One block as it is written: any type 0-31, flags 0-7, data as it is.
struct Block {
    uint8_t type = 0;
    uint8_t flags = 0;
    std::vector<uint8_t> data;
};

// Types 0 and 1: the load address, then the image.
Block ImageBlock(BlockType type, uint32_t address, const uint8_t* image, size_t size,
                 uint8_t flags = 0);
Block ImageBlock(BlockType type, uint32_t address, const std::vector<uint8_t>& image,
                 uint8_t flags = 0);
// Type 2: where the serial number and its descriptor text lie in the
// firmware; 0 for none.
Block SerialNumberBlock(uint32_t serialAddress, uint32_t descriptorAddress, uint8_t flags = 0);
// Type 4: each text cut to 16 characters and padded with blanks.
Block BuildInfoBlock(std::string_view build, std::string_view version, std::string_view serial,
                     std::string_view model, uint8_t flags = 0);
// Type 5.
Block StartAddressBlock(uint32_t address, uint8_t flags = 0);

// Scrambles an image (the bytes after a firmware block's address) with a
// device's four fingerprint words, as BirdFile::DecodeFirmwareBlocks undoes
// it: a recovery package made for one LPC part is useless on another.
void ScrambleImage(uint8_t* image, size_t size, const uint32_t key[4]);

// The six header bytes; Header{kSignature, kFormatVersion} for a current one.
std::vector<uint8_t> EncodeHeader(const Header& header);

// Bytes of the payload of these blocks: count, blocks, checksum.
size_t PayloadSize(const std::vector<Block>& blocks);
// The CRC-32 the writer puts after the blocks.
uint32_t PayloadChecksum(const uint8_t* data, size_t size);
// Count, blocks and the CRC-32 of both. False, with `payload` untouched, for
// what the format or its readers cannot take: a type over 31, flags over 7,
// a payload over kMaxPayloadSize. The block count is not capped.
bool EncodePayload(const std::vector<Block>& blocks, std::vector<uint8_t>* payload);

enum class Compression : uint8_t {
    Best,         // zlib level 9
    HuffmanOnly,  // never below 1 bit a byte, so never past 8:1
    Stored,
};
const char* CompressionName(Compression method);  // "zlib level 9", ...

// One zlib stream (the format of compress/uncompress) made with `method`.
bool Deflate(const uint8_t* data, size_t size, Compression method, std::vector<uint8_t>* out);
// The first method, in the order above, whose stream readers inflate: at
// most kMaxInflateRatio times smaller than the payload.
bool CompressPayload(const std::vector<uint8_t>& payload, std::vector<uint8_t>* out,
                     Compression* used);

enum class EncodeStatus : uint8_t {
    Ok,
    BadBlock,         // a type over 31 or flags over 7
    PayloadTooLarge,  // over kMaxPayloadSize
    CompressionFailed,
};

struct EncodedPackage {
    std::vector<uint8_t> bytes;  // header and compressed payload
    size_t payloadSize = 0;      // set also when it is too large
    Compression compression = Compression::Best;
};

// The whole package: header with `version`, then the compressed payload.
EncodeStatus EncodePackage(const std::vector<Block>& blocks, uint16_t version, EncodedPackage* out);

}  // namespace bird
