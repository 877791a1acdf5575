// Builds BIRD packages for tests. The sound parts come from the library's
// writer (BirdWriter.h); on top of them a package can be made to lie: a
// wrong block count, block lengths that say something else than the data, a
// chosen checksum, any signature and version, and a zlib stream that ignores
// the readers' 8:1 bound.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "BirdWriter.h"
#include "aBytes.h"

namespace testsupport {

using Bytes = std::vector<uint8_t>;

inline void appendU32be(Bytes& out, uint32_t v) {
    uint8_t bytes[4];
    zv::ByteWriter w(bytes, sizeof bytes);
    w.u32be(v);
    out.insert(out.end(), bytes, bytes + sizeof bytes);
}

struct RawBlock {
    uint8_t typeFlags;  // type in bits 0-4, flags in bits 5-7
    Bytes data;
    // When set, the length field says this instead of data.size().
    bool lieLength = false;
    uint32_t length = 0;
};

inline RawBlock rawBlock(const bird::Block& b) {
    return RawBlock{static_cast<uint8_t>(b.type | (b.flags << bird::kFlagShift)), b.data};
}

inline bird::Block writerBlock(const RawBlock& b) {
    return bird::Block{static_cast<uint8_t>(b.typeFlags & bird::kTypeMask),
                       static_cast<uint8_t>(b.typeFlags >> bird::kFlagShift), b.data};
}

inline RawBlock imageBlock(uint8_t type, uint32_t address, const Bytes& image, uint8_t flags = 0) {
    return rawBlock(bird::ImageBlock(static_cast<bird::BlockType>(type), address, image, flags));
}

inline RawBlock serialBlock(uint32_t serialAddress, uint32_t descriptorAddress) {
    return rawBlock(bird::SerialNumberBlock(serialAddress, descriptorAddress));
}

inline RawBlock buildInfoBlock(const std::string& build, const std::string& version,
                               const std::string& serial, const std::string& model) {
    return rawBlock(bird::BuildInfoBlock(build, version, serial, model));
}

inline RawBlock startBlock(uint32_t address) {
    return rawBlock(bird::StartAddressBlock(address));
}

// Count, blocks, checksum; `count` < 0 means the true number of blocks.
inline Bytes makePayload(const std::vector<RawBlock>& blocks, long long count = -1,
                         uint32_t checksum = 0x12345678) {
    std::vector<bird::Block> sound;
    sound.reserve(blocks.size());
    for (const RawBlock& b : blocks) sound.push_back(writerBlock(b));
    Bytes p;
    if (!bird::EncodePayload(sound, &p)) throw std::runtime_error("EncodePayload failed");

    // The lies, patched over what the writer wrote.
    zv::ByteWriter w(p.data(), p.size());
    if (count >= 0) w.patchU32be(0, static_cast<uint32_t>(count));
    size_t at = bird::kCountSize;
    for (const RawBlock& b : blocks) {
        if (b.lieLength) w.patchU32be(at + 1, b.length);
        at += bird::kBlockHeaderSize + b.data.size();
    }
    w.patchU32be(at, checksum);
    if (!w.ok() || at + bird::kChecksumSize != p.size())
        throw std::runtime_error("makePayload: the payload is not laid out as expected");
    return p;
}

// A plain zlib stream at any level, whatever its ratio.
inline Bytes zlibCompress(const Bytes& data, int level = Z_BEST_COMPRESSION) {
    uLongf length = compressBound(data.size());
    Bytes out(length);
    if (compress2(out.data(), &length, data.data(), data.size(), level) != Z_OK)
        throw std::runtime_error("compress2 failed");
    out.resize(length);
    return out;
}

// Header and payload at zlib's best compression, without the writer's fall
// back for payloads that compress better than 8:1, so those can be made too.
inline Bytes makeBirdFile(const Bytes& payload, uint8_t v0 = 0x01, uint8_t v1 = 0x01,
                          const char* sig = "bird") {
    zv::ByteReader r(sig, 4);
    bird::Header header;
    header.signature = r.u32be();
    header.version = static_cast<uint16_t>((v0 << 8) | v1);
    Bytes file = bird::EncodeHeader(header);
    Bytes z;
    if (!bird::Deflate(payload.data(), payload.size(), bird::Compression::Best, &z))
        throw std::runtime_error("Deflate failed");
    file.insert(file.end(), z.begin(), z.end());
    return file;
}

inline std::string asString(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

}  // namespace testsupport
