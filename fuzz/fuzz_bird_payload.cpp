// BIRD payloads as the parser walks them after inflation: block count,
// blocks, checksum. A sound payload written back block for block must give
// the same bytes; the walk never yields a block outside the payload.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "BirdParser.h"
#include "BirdWriter.h"
#include "fuzz_check.h"

// The same input is read twice, once as a header and once as an inflated payload, and each reading
// has its own round-trip properties.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    bird::Header header;
    // Any input of at least kHeaderSize bytes must parse, as the else branch demands, and
    // re-encoding the parsed header must reproduce the first kHeaderSize input bytes exactly.
    if (bird::ParseHeader(data, size, &header)) {
        const std::vector<uint8_t> written = bird::EncodeHeader(header);
        FUZZ_CHECK(written.size() == bird::kHeaderSize);
        FUZZ_CHECK(std::equal(written.begin(), written.end(), data));
        (void)bird::HeaderIsValid(header);
    } else {
        FUZZ_CHECK(size < bird::kHeaderSize);
    }

    // ScanPayload keeps problems and the stop reason apart, so ok() must match an empty problem
    // list and stoppedEarly a non-empty stop reason.
    const bird::ScanResult scan = bird::ScanPayload(data, size);
    FUZZ_CHECK(scan.blocks.size() <= bird::kMaxBlocks);
    FUZZ_CHECK(scan.ok() == scan.problems.empty());
    FUZZ_CHECK(scan.stoppedEarly == !scan.stopReason.empty());
    std::vector<bird::Block> blocks;
    for (const bird::BlockRecord& record : scan.blocks) {
        FUZZ_CHECK(record.type <= bird::kMaxType && record.flags <= bird::kMaxFlags);
        // Written as length <= size - offset, after offset <= size, so that offset + length cannot
        // overflow and wrap past the check.
        FUZZ_CHECK(record.offset <= size && record.length <= size - record.offset);
        const uint8_t* blockData = data + record.offset;
        // One index past kBuildInfoFields is asked for too, so an out-of-range field is exercised,
        // and every answer stays within kBuildInfoField characters.
        for (unsigned field = 0; field < bird::kBuildInfoFields + 1; ++field) {
            const std::string text =
                bird::BuildInfoField(blockData, record.length, field, bird::kBuildInfoField);
            FUZZ_CHECK(text.size() <= bird::kBuildInfoField);
        }
        (void)bird::BlockTypeName(record.type);
        blocks.push_back({record.type, record.flags,
                          std::vector<uint8_t>(blockData, blockData + record.length)});
    }
    if (scan.ok()) {
        FUZZ_CHECK(scan.countRead && scan.checksumRead && !scan.stoppedEarly);
        FUZZ_CHECK(scan.reportedCount == scan.blocks.size());
        std::vector<uint8_t> payload;
        FUZZ_CHECK(bird::EncodePayload(blocks, &payload));
        // A clean scan must account for the whole input: the rewritten payload being exactly size
        // bytes means no trailing bytes were ignored.
        FUZZ_CHECK(payload.size() == size);
        FUZZ_CHECK(payload.size() == bird::PayloadSize(blocks));
        // Every byte but the checksum, which the parser reads without judging.
        FUZZ_CHECK(std::equal(payload.begin(), payload.end() - bird::kChecksumSize, data));
        // Rescanning the writer's own output checks that the checksum it appended is
        // PayloadChecksum over every byte before the checksum.
        const bird::ScanResult again = bird::ScanPayload(payload.data(), payload.size());
        FUZZ_CHECK(again.ok() && again.blocks.size() == scan.blocks.size());
        FUZZ_CHECK(again.checksum ==
                   bird::PayloadChecksum(payload.data(), payload.size() - bird::kChecksumSize));
    }
    return 0;
}
