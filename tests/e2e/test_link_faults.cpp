// Link engine faults against the simulator: a serial link over the
// simulator's pseudo-terminal, whose blocks the simulator damages on request.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "aDefs.h"
#include "aLink.h"
#include "aPacket.h"
#include "process.h"
#include "tempdir.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::Background;
using testsupport::TempDir;

constexpr uint32_t kSerial = 0x5E41A100;
constexpr uint8_t kModule = 6;
constexpr uint32_t kAnswerWaitMs = 1000;

struct PacketDeleter {
    void operator()(aPacket* p) const { aPacket_Destroy(&p); }
};
using PacketPtr = std::unique_ptr<aPacket, PacketDeleter>;

// The counter of one packet kind in the simulator's report (0 when absent).
long reportCount(const std::string& report, const std::string& key) {
    const std::string needle = "\"" + key + "\": ";
    const size_t at = report.find(needle);
    return at == std::string::npos ? 0
                                   : std::strtol(report.c_str() + at + needle.size(), nullptr, 10);
}

// Accepts the module's packet whose data bytes are *ref.
bool matchesAnswer(const aPacket* p, void* ref) {
    const Bytes& want = *static_cast<const Bytes*>(ref);
    return p->address == kModule && p->length == want.size() &&
           Bytes(p->data, p->data + p->length) == want;
}

// Sends one request and waits for its answer.
bool answered(int32_t link, const Bytes& request, const Bytes& answer) {
    PacketPtr out(
        aPacket_CreateWithData(kModule, static_cast<uint8_t>(request.size()), request.data()));
    if (!out || aLink_PutPacket(link, out.get()) != aErrNone) return false;
    Bytes expected = answer;
    return PacketPtr(aLink_AwaitFirst(link, matchesAnswer, &expected, kAnswerWaitMs)) != nullptr;
}

// One damaged block costs at most the answer it carried: the link falls back
// into step with a single round of echo frames and every later request is
// answered.
TEST(LinkFaults, SerialLinkRecoversFromADamagedBlock) {
    TempDir dir;
    const std::string reportFile = dir.file("report.json");
    Background sim({BUILD_DIR "/sim/zvsim", "--report", reportFile, "--module",
                    "serial=5E41A100,address=6,model=9,serial-pty,hb-ms=0,corrupt-serial=@3"});
    const std::string ready = sim.waitForLine("ready serial 5E41A100");
    ASSERT_FALSE(ready.empty());
    const std::string port = ready.substr(ready.rfind(' ') + 1);

    int32_t link = aLink_CreateSerial(kSerial, port.c_str(), 115200);
    ASSERT_NE(link, 0);
    std::vector<int> lost;
    for (int i = 0; i < 12; ++i) {
        const uint8_t tag = static_cast<uint8_t>(0x40 + i);
        // Echoes and model queries (system entity, get option 8, index 0).
        const bool ok = i % 2 ? answered(link, {cmdECHO, tag, 0x00, tag}, {cmdECHO, tag, 0x00, tag})
                              : answered(link, {cmdSYSTEM, 0x48, 0x20}, {cmdSYSTEM, 0x08, 0x00, 9});
        if (!ok) lost.push_back(i);
    }
    EXPECT_EQ(lost, std::vector<int>{2}) << "only the damaged third answer is lost";
    EXPECT_EQ(aLink_GetStatus(link), kLinkRunning);
    EXPECT_EQ(aLink_Destroy(&link), aErrNone);

    ASSERT_EQ(sim.stop(), 0);
    const std::string report = testsupport::readFile(reportFile);
    EXPECT_EQ(reportCount(report, "faultsInjected"), 1) << report;
    EXPECT_GE(reportCount(report, "sync"), 6) << report;
    EXPECT_LT(reportCount(report, "sync"), 50) << report;
}

}  // namespace
