// Set-bytes pooling of the link-sharing server: a client's multi-packet
// set-bytes sequence is held back until its final packet arrives and then
// forwarded as one uninterrupted run, so other clients' requests cannot
// land between its packets. Broker thread only.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "aPacket.h"

namespace zv::server {

class SetBytesPools {
  public:
    // Pools live this many UEI packets (from any client) after their last
    // growth; an out-of-sequence packet leaves its pool to run out.
    static constexpr uint32_t kTimeToLive = 2000;

    enum class Outcome {
        NotConsumed,  // forward the packet as usual
        Consumed,     // held in a pool, or dropped (out of sequence)
        Complete,     // the sequence is complete: forward *run, one route
    };

    // Offers one packet from client `identity`; on Complete *run holds the
    // whole sequence in order.
    Outcome offer(const std::string& identity, const aPacket& packet, std::vector<aPacket>* run);
    // Drops the pool of a client that has gone.
    void forget(const std::string& identity);
    size_t open() const { return pools_.size(); }

  private:
    struct Pool {
        std::string identity;
        std::vector<aPacket> packets;
        uint8_t lastSequence = 0;
        uint32_t timeToLive = kTimeToLive;
    };
    std::list<Pool> pools_;
};

}  // namespace zv::server
