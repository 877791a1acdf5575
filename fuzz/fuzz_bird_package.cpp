// Whole BIRD packages as a download or a stored file delivers them: header,
// zlib payload within its inflation limits, blocks, build information, and
// the serial patching and descrambling run on a loaded package. A sound
// package re-encoded from its blocks loads back to the same blocks.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "BirdFile.h"
#include "BirdWriter.h"
#include "fuzz_check.h"

namespace {

std::vector<bird::Block> blocksOf(const BirdFile& file) {
    std::vector<bird::Block> blocks;
    for (const BirdBlock& b : file.Blocks()) {
        blocks.push_back({static_cast<uint8_t>(b.type), b.flags,
                          std::vector<uint8_t>(b.data, b.data + b.length)});
    }
    return blocks;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    BirdFile file;
    if (!file.LoadImage(data, size)) return 0;
    FUZZ_CHECK(file.Blocks().size() <= bird::kMaxBlocks);
    (void)file.GetBuild();
    FUZZ_CHECK(file.GetVersion().size() <= bird::kBuildInfoField);
    FUZZ_CHECK(file.GetModel().size() <= bird::kBuildInfoField);
    (void)file.GetSerialNumber();
    (void)file.PackageProblems();
    uint32_t start = 0;
    (void)file.GetStartAddress(&start);
    (void)file.ValidateModel("ZV-1");
    (void)file.ValidateSerialNumber(0x12345678);

    const std::vector<bird::Block> before = blocksOf(file);
    if (file.StructureOk()) {
        bird::EncodedPackage package;
        if (bird::EncodePackage(before, bird::kFormatVersion, &package) == bird::EncodeStatus::Ok) {
            BirdFile again;
            FUZZ_CHECK(again.LoadImage(package.bytes.data(), package.bytes.size()));
            FUZZ_CHECK(again.StructureOk());
            const std::vector<bird::Block> after = blocksOf(again);
            FUZZ_CHECK(after.size() == before.size());
            for (size_t i = 0; i < after.size(); ++i) {
                FUZZ_CHECK(after[i].type == before[i].type && after[i].flags == before[i].flags &&
                           after[i].data == before[i].data);
            }
        }
    }

    // Patching and descrambling change image bytes in place, never a
    // block's place or size.
    (void)file.FindSerialNumberOffsets();
    (void)file.ReplaceSerialNumber(0x01020304);
    const unsigned int key[4] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
    (void)file.DecodeFirmwareBlocks(key);
    FUZZ_CHECK(file.Blocks().size() == before.size());
    for (size_t i = 0; i < before.size(); ++i) {
        FUZZ_CHECK(file.Blocks()[i].length == before[i].data.size());
    }
    return 0;
}

#ifdef FUZZ_LIBFUZZER
#include <zlib.h>

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

// Random bytes seldom make a zlib stream, so mutate the inflated payload of
// a package and compress it again; the header and anything else as it is.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned int seed) {
    if (size <= bird::kHeaderSize || seed % 8 == 0) return LLVMFuzzerMutate(data, size, maxSize);
    std::vector<uint8_t> payload(64 * 1024);
    uLongf payloadSize = payload.size();
    if (uncompress(payload.data(), &payloadSize, data + bird::kHeaderSize,
                   size - bird::kHeaderSize) != Z_OK) {
        return LLVMFuzzerMutate(data, size, maxSize);
    }
    payloadSize = LLVMFuzzerMutate(payload.data(), payloadSize, payload.size());
    std::vector<uint8_t> packed(compressBound(payloadSize));
    uLongf packedSize = packed.size();
    if (compress2(packed.data(), &packedSize, payload.data(), payloadSize, Z_BEST_COMPRESSION) !=
            Z_OK ||
        bird::kHeaderSize + packedSize > maxSize) {
        return LLVMFuzzerMutate(data, size, maxSize);
    }
    std::memcpy(data + bird::kHeaderSize, packed.data(), packedSize);
    return bird::kHeaderSize + packedSize;
}
#endif
