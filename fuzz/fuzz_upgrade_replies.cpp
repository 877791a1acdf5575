// Replies to the firmware upgrade command (0x5F) as a module sends them.
// Parsers accept only replies of their own option and length, and the
// requests built from what they read keep within a link packet.
#include <cstddef>
#include <cstdint>

#include "UpgradeMessages.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint32_t base = 0, sum = 0;
    uint8_t count = 0, status = 0;
    uint16_t blockSize = 0;
    if (upgrade::ParseInitReply(data, size, base))
        FUZZ_CHECK(size >= 6 && data[0] == upgrade::kCommand);
    if (upgrade::ParseDataReply(data, size, count))
        FUZZ_CHECK(size >= 3 && data[0] == upgrade::kCommand);
    if (upgrade::ParseStatus(data, size, status))
        FUZZ_CHECK(size >= 3 && data[0] == upgrade::kCommand);
    if (upgrade::ParsePrepareReply(data, size, status, blockSize) && status == 0)
        FUZZ_CHECK(size >= 5);
    if (upgrade::ParseSumReply(data, size, status, sum) && status == 0) FUZZ_CHECK(size >= 7);

    uint32_t address = 0;
    if (upgrade::BlockAddress(data, size, address)) {
        FUZZ_CHECK(size >= upgrade::kBlockAddressSize);
        const upgrade::Request prepare = upgrade::PrepareRequest(size > 4 ? data[4] : 0, address);
        FUZZ_CHECK(prepare.length <= sizeof prepare.bytes);
    }
    upgrade::Request request;
    const bool built = upgrade::DataRequest(data, size, request);
    FUZZ_CHECK(built == (size > 0 && size <= upgrade::kMaxDataChunk));
    if (built) FUZZ_CHECK(request.length == size + 1 && request.bytes[0] == upgrade::kData);
    FUZZ_CHECK(upgrade::WriteRequest(static_cast<uint32_t>(size)).length <= sizeof request.bytes);
    uint32_t expected = 0;
    for (size_t i = 0; i < size; ++i) expected += data[i];
    FUZZ_CHECK(upgrade::AddToSum(0, data, size) == expected);
    return 0;
}
