// Frames and set-bytes pooling of the link-sharing server, and the client
// stream's write when nothing takes its frames.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "aServerFrames.h"
#include "aServerPool.h"
#include "aStreamClient.h"

namespace {

using Bytes = std::vector<uint8_t>;
using zv::server::SetBytesPools;

aPacket make(uint8_t address, Bytes data) {
    aPacket p{};
    static const uint8_t none = 0;
    aPacket_Fill(&p, address, static_cast<uint8_t>(data.size()),
                 data.empty() ? &none : data.data());
    return p;
}

// A set-bytes chunk of `length` data bytes with the sequence byte last.
aPacket chunk(uint8_t sequence, size_t length = 28) {
    Bytes data(length, 0x55);
    data[0] = 3;
    data[1] = 0x80 | 13;
    data[2] = 0x20;
    data[length - 1] = sequence;
    return make(2, data);
}

}  // namespace

TEST(ServerFrames, FrameToPacketTakesOnlyFramesWhoseLengthByteTellsTheTruth) {
    const struct {
        Bytes frame;
        bool ok;
    } cases[] = {
        {{}, false},
        {{2}, false},
        {{2, 0}, true},
        {{2, 1, 9}, true},
        {{2, 2, 9}, false},         // claims one byte more than it holds
        {{2, 28, 1, 2, 3}, false},  // claims a full packet
        {{2, 255, 1}, false},       // claims far past the frame
        {{2, 0, 1}, false},         // holds a byte it does not claim
        {Bytes(31, 2), false},      // longer than any packet
    };
    for (const auto& c : cases) {
        aPacket p{};
        EXPECT_EQ(zv::server::frameToPacket(c.frame.data(), c.frame.size(), &p), c.ok)
            << "size " << c.frame.size();
    }
    Bytes full(30, 7);
    full[1] = 28;
    aPacket p{};
    ASSERT_TRUE(zv::server::frameToPacket(full.data(), full.size(), &p));
    uint8_t out[aPACKET_MAX_FRAME];
    ASSERT_EQ(zv::server::packetToFrame(p, out, sizeof out), full.size());
    EXPECT_TRUE(std::equal(full.begin(), full.end(), out));
}

TEST(ServerFrames, CommandsAndPacketClasses) {
    uint8_t frame[zv::server::kCommandSize];
    zv::server::commandToFrame(zv::server::kCmdIncomingPackets, 0x0103, frame);
    EXPECT_EQ(Bytes(frame, frame + 3), (Bytes{1, 1, 3}));
    zv::server::Command command;
    ASSERT_TRUE(zv::server::frameToCommand(frame, 3, &command));
    EXPECT_EQ(command.count, 0x0103);
    EXPECT_FALSE(zv::server::frameToCommand(frame, 2, &command));

    EXPECT_TRUE(zv::server::blocked(make(0xAF, {0})));
    EXPECT_FALSE(zv::server::blocked(make(0xAF, {0, 1})));
    EXPECT_FALSE(zv::server::responseRequired(make(0xAF, {0, 1})));
    EXPECT_TRUE(zv::server::responseRequired(make(2, {23})));
    EXPECT_FALSE(zv::server::responseAwaited(chunk(0x80)));
    EXPECT_TRUE(zv::server::responseAwaited(chunk(0x01, 10)));
    EXPECT_TRUE(zv::server::streamEnable(make(2, {93, 0x81, 0, 0, 0, 0, 0})));
    EXPECT_TRUE(zv::server::heartbeat(make(2, {0, 1})));
}

TEST(ServerFrames, PoolsHoldEachClientsSequenceUntilItsFinalPacket) {
    SetBytesPools pools;
    std::vector<aPacket> run;
    using O = SetBytesPools::Outcome;
    EXPECT_EQ(pools.offer("a", chunk(0x80), &run), O::Consumed);
    EXPECT_EQ(pools.offer("b", chunk(0x80), &run), O::Consumed);
    EXPECT_EQ(pools.offer("a", chunk(0x81), &run), O::Consumed);
    EXPECT_EQ(pools.offer("b", chunk(0x01, 9), &run), O::Complete);
    EXPECT_EQ(run.size(), 2u);
    EXPECT_EQ(pools.offer("a", chunk(0x02, 9), &run), O::Complete);
    EXPECT_EQ(run.size(), 3u);
    EXPECT_EQ(pools.open(), 0u);
    // A first packet of 27 data bytes is not pooled; an out-of-sequence one is dropped.
    EXPECT_EQ(pools.offer("a", chunk(0x80, 27), &run), O::NotConsumed);
    EXPECT_EQ(pools.offer("a", chunk(0x80), &run), O::Consumed);
    EXPECT_EQ(pools.offer("a", chunk(0x05, 9), &run), O::Consumed);
    EXPECT_EQ(pools.open(), 1u);
    // The stale pool lives until 2001 UEI packets (the dropped one counted)
    // have passed.
    for (int i = 0; i < 1999; ++i) pools.offer("c", chunk(0x01, 9), &run);
    EXPECT_EQ(pools.open(), 1u);
    pools.offer("c", chunk(0x01, 9), &run);
    EXPECT_EQ(pools.open(), 0u);
}

TEST(ClientStream, WriteReportsAnErrorWhenNoServerTakesItsFrames) {
    // A loopback port nobody listens on.
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    close(probe);

    aStreamRef stream = nullptr;
    ASSERT_EQ(aStream_CreateClient(htonl(INADDR_LOOPBACK), ntohs(a.sin_port), &stream), aErrNone);
    const uint8_t frame[] = {2, 1, 23};
    aErr err = aErrNone;
    for (int i = 0; i < 1000 && err == aErrNone; ++i)
        err = aStream_Write(stream, frame, sizeof frame);
    EXPECT_EQ(err, aErrWrite);
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}
