/*
 * Holds back a client's multi-packet set-bytes sequence until its last packet arrives, then
 * returns it whole. Each offer of a UEI packet first ages every pool by one and erases those
 * already at zero. A pool opens only with a full-length, sequence-0 packet that continues. Each
 * later packet must carry the next sequence number modulo 128, or it is dropped.
 */
#include "aServerPool.h"

#include "aDebug.h"
#include "aServerFrames.h"
#include "aUEI.h"

namespace zv::server {

namespace {

// A sequence holds at most this many packets (a set-bytes message is far
// shorter); a longer one is dropped rather than held without bound.
constexpr size_t kMaxRun = 1024;

}  // namespace

SetBytesPools::Outcome SetBytesPools::offer(const std::string& identity, const aPacket& packet,
                                            std::vector<aPacket>* run) {
    if (!aUEI_isUEIPayload(&packet)) return Outcome::NotConsumed;
    for (auto it = pools_.begin(); it != pools_.end();) {
        // Aging runs before the lookup, so a pool that has run out is erased by its own client's
        // next packet, which is then treated as a fresh start.
        if (it->timeToLive == 0) {
            aDebug_Printf(aDEBUG_SERVER, "setUEIBytes is stale, destroying\n");
            it = pools_.erase(it);
        } else {
            --it->timeToLive;
            ++it;
        }
    }
    auto pool = pools_.begin();
    while (pool != pools_.end() && pool->identity != identity) ++pool;
    const uint8_t sequence = aUEI_getBytesSequence(&packet);
    if (pool == pools_.end()) {
        if (packet.length != aPACKET_MAX_DATA || sequence != 0 || !continues(packet)) {
            return Outcome::NotConsumed;
        }
        // lastSequence starts at 0, which matches the opening packet's sequence 0, so the next
        // packet must carry 1.
        pools_.push_back(Pool{identity, {packet}, 0, kTimeToLive});
        return Outcome::Consumed;
    }
    // The sequence wraps at 7 bits: after 127 the next packet must carry 0. A wrong number or a
    // full run reports Consumed, so the packet is dropped and the pool is left to expire.
    if (sequence != static_cast<uint8_t>((pool->lastSequence + 1) & 0x7F) ||
        pool->packets.size() >= kMaxRun) {
        aDebug_Printf(aDEBUG_SERVER, "BOOM: Sequence mix up. ttl will clean it up. \n");
        return Outcome::Consumed;
    }
    pool->packets.push_back(packet);
    if (continues(packet)) {
        pool->lastSequence = sequence;
        return Outcome::Consumed;
    }
    // With a null run the completed packets are discarded along with the pool.
    if (run) run->swap(pool->packets);
    pools_.erase(pool);
    return Outcome::Complete;
}

void SetBytesPools::forget(const std::string& identity) {
    pools_.remove_if([&](const Pool& pool) { return pool.identity == identity; });
}

}  // namespace zv::server
