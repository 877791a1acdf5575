/*
 * Turns blocks into package bytes. The block builders lay out each type's data big-endian.
 * EncodePayload writes the count, each block's type/flags byte, length and data, then a CRC-32
 * over all of these. CompressPayload tries zlib methods until one stays within the inflate ratio.
 * EncodePackage chains the checks, payload and compression behind the six header bytes.
 * ScrambleImage stands apart and works in place on image bytes.
 */
#include "BirdWriter.h"

#include <zlib.h>

#include <limits>

#include "aBytes.h"

namespace bird {

namespace {

bool blockFits(const Block& block) {
    return block.type <= kMaxType && block.flags <= kMaxFlags;
}

void writeHeader(zv::ByteWriter& w, const Header& header) {
    w.u32be(header.signature);
    w.u16be(header.version);
}

}  // namespace

Block ImageBlock(BlockType type, uint32_t address, const uint8_t* image, size_t size,
                 uint8_t flags) {
    // A null image gives a block holding only the 4-byte load address.
    if (!image) size = 0;
    Block block{type, flags, std::vector<uint8_t>(kImageAddressSize + size)};
    zv::ByteWriter w(block.data.data(), block.data.size());
    w.u32be(address);
    w.bytes(image, size);
    return block;
}

Block ImageBlock(BlockType type, uint32_t address, const std::vector<uint8_t>& image,
                 uint8_t flags) {
    return ImageBlock(type, address, image.data(), image.size(), flags);
}

Block SerialNumberBlock(uint32_t serialAddress, uint32_t descriptorAddress, uint8_t flags) {
    Block block{BLOCK_SERIAL_NUMBER, flags, std::vector<uint8_t>(kSerialBlockSize)};
    zv::ByteWriter w(block.data.data(), block.data.size());
    w.u32be(serialAddress);
    w.u32be(descriptorAddress);
    return block;
}

Block BuildInfoBlock(std::string_view build, std::string_view version, std::string_view serial,
                     std::string_view model, uint8_t flags) {
    Block block{BLOCK_BUILD_INFO, flags, std::vector<uint8_t>(kBuildInfoSize)};
    zv::ByteWriter w(block.data.data(), block.data.size());
    for (std::string_view text : {build, version, serial, model}) {
        // Blank padding: readers cut the version at its first blank and trim
        // the model's trailing ones.
        const std::string_view field = text.substr(0, kBuildInfoField);
        w.bytes(field.data(), field.size());
        for (size_t i = field.size(); i < kBuildInfoField; ++i) w.u8(' ');
    }
    return block;
}

Block StartAddressBlock(uint32_t address, uint8_t flags) {
    Block block{BLOCK_START_ADDRESS, flags, std::vector<uint8_t>(kStartAddressSize)};
    zv::ByteWriter w(block.data.data(), block.data.size());
    w.u32be(address);
    return block;
}

std::vector<uint8_t> EncodeHeader(const Header& header) {
    std::vector<uint8_t> bytes(kHeaderSize);
    zv::ByteWriter w(bytes.data(), bytes.size());
    writeHeader(w, header);
    return bytes;
}

size_t PayloadSize(const std::vector<Block>& blocks) {
    // Example: one start-address block takes 4 count bytes, 4 checksum bytes, a 5-byte block
    // header and 4 data bytes, 17 in all.
    size_t size = kCountSize + kChecksumSize;
    for (const Block& block : blocks) size += kBlockHeaderSize + block.data.size();
    return size;
}

uint32_t PayloadChecksum(const uint8_t* data, size_t size) {
    // Payloads are capped far below 4 GiB, so one call covers them; the loop
    // keeps a larger buffer from being cut short.
    uLong crc = crc32(0L, Z_NULL, 0);
    while (size > 0) {
        // crc32 takes a uInt length, so the buffer is fed in pieces of at most 1 GiB, each
        // continuing the running value.
        const uInt chunk = size > 0x40000000u ? 0x40000000u : static_cast<uInt>(size);
        crc = crc32(crc, data, chunk);
        data += chunk;
        size -= chunk;
    }
    return static_cast<uint32_t>(crc);
}

bool EncodePayload(const std::vector<Block>& blocks, std::vector<uint8_t>* payload) {
    if (!payload) return false;
    for (const Block& block : blocks)
        if (!blockFits(block)) return false;
    // All blocks are checked before anything is written, so a failure leaves the output untouched.
    const size_t size = PayloadSize(blocks);
    if (size > kMaxPayloadSize) return false;

    std::vector<uint8_t> bytes(size);
    zv::ByteWriter w(bytes.data(), bytes.size());
    w.u32be(static_cast<uint32_t>(blocks.size()));
    for (const Block& block : blocks) {
        w.u8(static_cast<uint8_t>((block.type & kTypeMask) | (block.flags << kFlagShift)));
        w.u32be(static_cast<uint32_t>(block.data.size()));
        w.bytes(block.data.data(), block.data.size());
    }
    // The checksum covers the count and the blocks, everything written so far. The final position
    // check confirms the bytes written match PayloadSize.
    w.u32be(PayloadChecksum(bytes.data(), w.position()));
    if (!w.ok() || w.position() != size) return false;
    *payload = std::move(bytes);
    return true;
}

const char* CompressionName(Compression method) {
    switch (method) {
        case Compression::Best:
            return "zlib level 9";
        case Compression::HuffmanOnly:
            return "zlib Huffman only";
        case Compression::Stored:
            return "zlib stored";
    }
    return "zlib";
}

bool Deflate(const uint8_t* data, size_t size, Compression method, std::vector<uint8_t>* out) {
    // The size is capped at uInt's maximum because avail_in holds the whole input in one call.
    if (!out || (!data && size > 0) || size > std::numeric_limits<uInt>::max()) return false;
    int level = Z_BEST_COMPRESSION;
    int strategy = Z_DEFAULT_STRATEGY;
    if (method == Compression::HuffmanOnly) strategy = Z_HUFFMAN_ONLY;
    if (method == Compression::Stored) level = Z_NO_COMPRESSION;

    z_stream zs{};
    if (deflateInit2(&zs, level, Z_DEFLATED, 15, 8, strategy) != Z_OK) return false;
    // deflateBound sizes the buffer for the worst case, so one Z_FINISH call should end the
    // stream. Any other result returns false with out untouched; the trimmed buffer is resized
    // before deflateEnd frees the stream.
    std::vector<uint8_t> stream(deflateBound(&zs, size));
    zs.next_in = const_cast<Bytef*>(data);
    zs.avail_in = static_cast<uInt>(size);
    zs.next_out = stream.data();
    zs.avail_out = static_cast<uInt>(stream.size());
    const int result = deflate(&zs, Z_FINISH);
    stream.resize(zs.total_out);
    deflateEnd(&zs);
    if (result != Z_STREAM_END) return false;
    *out = std::move(stream);
    return true;
}

bool CompressPayload(const std::vector<uint8_t>& payload, std::vector<uint8_t>* out,
                     Compression* used) {
    // Readers inflate into at most kMaxInflateRatio times the compressed
    // size, so a payload that compresses better (long runs of padding) takes
    // a weaker method.
    for (Compression method : {Compression::Best, Compression::HuffmanOnly, Compression::Stored}) {
        std::vector<uint8_t> stream;
        if (!Deflate(payload.data(), payload.size(), method, &stream)) return false;
        // A payload of 100000 bytes deflating to 1000 bytes passes only if kMaxInflateRatio is at
        // least 100; otherwise the next, weaker method is tried. A Deflate error stops at once,
        // and false comes back when even the stored stream fails the test.
        if (payload.size() <= kMaxInflateRatio * stream.size()) {
            if (out) *out = std::move(stream);
            if (used) *used = method;
            return true;
        }
    }
    return false;
}

EncodeStatus EncodePackage(const std::vector<Block>& blocks, uint16_t version,
                           EncodedPackage* out) {
    EncodedPackage package;
    package.payloadSize = PayloadSize(blocks);
    EncodeStatus status = EncodeStatus::Ok;
    std::vector<uint8_t> payload, stream;
    for (const Block& block : blocks)
        if (!blockFits(block)) status = EncodeStatus::BadBlock;
    if (status == EncodeStatus::Ok && package.payloadSize > kMaxPayloadSize)
        status = EncodeStatus::PayloadTooLarge;
    if (status == EncodeStatus::Ok && !EncodePayload(blocks, &payload))
        status = EncodeStatus::BadBlock;
    if (status == EncodeStatus::Ok && !CompressPayload(payload, &stream, &package.compression))
        status = EncodeStatus::CompressionFailed;
    if (status == EncodeStatus::Ok) {
        package.bytes.resize(kHeaderSize + stream.size());
        zv::ByteWriter w(package.bytes.data(), package.bytes.size());
        writeHeader(w, Header{kSignature, version});
        w.bytes(stream.data(), stream.size());
        if (!w.ok()) status = EncodeStatus::CompressionFailed;
    }
    // The package is handed out on failure too, with its size but no bytes.
    if (out) *out = std::move(package);
    return status;
}

void ScrambleImage(uint8_t* image, size_t size, const uint32_t key[4]) {
    uint8_t bytes[16];
    zv::ByteWriter w(bytes, sizeof bytes);
    // The four key words become 16 big-endian bytes used in turn. Each output byte is the plain
    // byte XOR key byte i mod 16 XOR the previous plain byte, with 0 before the first. Example:
    // byte 17 uses key byte 1 and plain byte 16, so undoing must run front to back on recovered
    // bytes.
    for (int i = 0; i < 4; ++i) w.u32be(key[i]);
    uint8_t previous = 0;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t plain = image[i];
        image[i] = static_cast<uint8_t>(plain ^ bytes[i % sizeof bytes] ^ previous);
        previous = plain;
    }
}

}  // namespace bird
