/*
 * Runs the firmware upgrade exchange of an EntityClass bound to one module, one request and reply
 * at a time. send drops stale queued replies with the option's match prefix before sending, and
 * receive waits for the reply carrying that prefix. TransferPrepare reads a block's address and
 * yields the device's block size. FirmwareTransfer uses that size to split the block's payload
 * into chunks; each chunk is streamed by _block_transfer, checked with SUM when validate_ is set,
 * then committed with WRITE. LoaderTransfer streams a whole payload without WRITE.
 * CheckUEIDataSupport switches _block_transfer from DATA packets to a single UEI transfer.
 * setRestart must precede LoaderStart so a restarted module can be found again, and LoaderReboot
 * then waits for the link to drop.
 */
#include "UpdaterEntity.h"

#include <algorithm>

#include "Log.h"
#include "Module.h"
#include "aDefs.h"
#include "aLinkSpec.h"
#include "aPacket.h"
#include "aTime.h"
#include "aUEI.h"
#include "autoGen_SystemClass_CPP.h"

using Veltrina::Zentrovia::Link;
using Veltrina::Zentrovia::Module;
using Veltrina::Zentrovia::SystemClass;

namespace {

// Bit 31 of the protocol feature word: the device takes pooled packets.
constexpr uint32_t kFeaturePooledPackets = 0x80000000u;
constexpr uint8_t kSetRequestFlag = 0x80;
const char kVerifying[] = "Verifying Update";

uint64_t now() {
    return aTime_GetMonotonicMSTicks();
}

}  // namespace

UpdaterEntity::UpdaterEntity() = default;
UpdaterEntity::~UpdaterEntity() = default;

// ueiData_ is cleared here, so CheckUEIDataSupport has to run again after each init. validate_
// turns the SUM check on or off, and skipLinkDropWait_ shortens the REBOOT wait to one step.
void UpdaterEntity::init(Module* module, unsigned char index, bool validate,
                         bool skipLinkDropWait) {
    EntityClass::init(module, upgrade::kCommand, index);
    module_ = module;
    validate_ = validate;
    skipLinkDropWait_ = skipLinkDropWait;
    ueiData_ = false;
}

aErr UpdaterEntity::send(upgrade::Option option, const upgrade::Request& request) {
    // REBOOT is the one option whose reply is never received, so nothing is drained for it.
    if (option != upgrade::kReboot) {
        const upgrade::Match match = upgrade::ReplyMatch(option);
        drainPackets(match.bytes, upgrade::Match::length);
    }
    return sendPacket(upgrade::kCommand, request.length, request.bytes);
}

aErr UpdaterEntity::receive(upgrade::Option option, unsigned char* reply,
                            unsigned char& replyLength) {
    const upgrade::Match match = upgrade::ReplyMatch(option);
    // Goes in as the match prefix length and comes back as the length of the matched reply.
    replyLength = upgrade::Match::length;
    return receivePacket(match.bytes, &replyLength, reply);
}

aErr UpdaterEntity::LoaderInit() {
    unsigned char reply[aPACKET_MAX_DATA];
    unsigned char length = 0;
    aErr err = send(upgrade::kInit, upgrade::InitRequest());
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_INIT (%d)\n", err);
        return err;
    }
    err = receive(upgrade::kInit, reply, length);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK(INIT): No reply to UPGRADE_INIT (%d).\n", err);
        // Any receive failure is reported as aErrPacket. The parsed load base is only logged.
        return aErrPacket;
    }
    uint32_t loadBase = 0;
    if (!upgrade::ParseInitReply(reply, length, loadBase)) {
        Log::log(DEBUG_Network_FIRM,
                 "\nNETWORK(INIT): UPGRADE_INIT reply of %u bytes carries no load base.\n",
                 static_cast<unsigned>(length));
        return aErrPacket;
    }
    Log::log(DEBUG_Network_FIRM, "NETWORK: load base = %d [%08X]\n", static_cast<int>(loadBase),
             loadBase);
    return aErrNone;
}

aErr UpdaterEntity::TransferPrepare(const unsigned char* block, unsigned int length,
                                    unsigned char flags, unsigned short& blockSize) {
    uint32_t address = 0;
    // A block too short to carry its address gives aErrParam before anything is sent.
    if (!upgrade::BlockAddress(block, length, address)) return aErrParam;
    Log::log(DEBUG_Network_FIRM, "NETWORK: Preparing block at %08X, %u bytes, flags %u\n", address,
             length, flags);
    aErr err = send(upgrade::kPrepare, upgrade::PrepareRequest(flags, address));
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_PREPARE (%d)\n", err);
        return err;
    }
    unsigned char reply[aPACKET_MAX_DATA];
    unsigned char replyLength = 0;
    err = receive(upgrade::kPrepare, reply, replyLength);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM,
                 "\nNETWORK(PREPARE): No reply to UPGRADE_PREPARE for the block at %08X (%d).\n",
                 address, err);
        return err;
    }
    uint8_t status = 0;
    uint16_t size = 0;
    if (!upgrade::ParsePrepareReply(reply, replyLength, status, size)) {
        Log::log(DEBUG_Network_FIRM,
                 "\nNETWORK(PREPARE): UPGRADE_PREPARE reply of %u bytes carries no block size.\n",
                 static_cast<unsigned>(replyLength));
        return aErrPacket;
    }
    // A nonzero status gives aErrInvalidOption. blockSize is written only on success and is
    // otherwise left untouched.
    if (status != 0) {
        Log::log(DEBUG_Network_FIRM,
                 "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
        return aErrInvalidOption;
    }
    blockSize = size;
    return aErrNone;
}

// Skips the block's address bytes and streams the rest as one unit, with no WRITE afterwards. A
// block of exactly kBlockAddressSize bytes sends no data, and only the SUM check runs when
// validate_ is set.
aErr UpdaterEntity::LoaderTransfer(const unsigned char* block, unsigned int length) {
    if (!block || length < upgrade::kBlockAddressSize) return aErrParam;
    unsigned int blocks = 0;
    return _block_transfer(block + upgrade::kBlockAddressSize,
                           length - static_cast<unsigned int>(upgrade::kBlockAddressSize), blocks);
}

// Sends the whole range in one setUEI call. The checksum is computed locally from 0 over the same
// bytes, and blocks is always 1.
aErr UpdaterEntity::_block_transfer_uei_helper(const unsigned char* data, unsigned int length,
                                               unsigned int& blocks, unsigned int& sum) {
    uei message{};
    message.type = ueiTYPE_BYTES;
    message.bytes.buffer = const_cast<unsigned char*>(data);  // only read while sending
    message.bytes.bufferLength = length;
    const aErr err = setUEI(upgrade::kDataUEI, &message);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: UEI data transfer of %u bytes failed (%d)\n", length,
                 err);
        return err;
    }
    sum = upgrade::AddToSum(0, data, length);
    blocks = 1;
    return aErrNone;
}

// Without UEI the data goes out in chunks of at most kMaxDataChunk. A length of 2·kMaxDataChunk +
// 10, for example, takes three DATA exchanges, the last carrying 10 bytes. blocks counts the
// accepted chunks.
aErr UpdaterEntity::_block_transfer(const unsigned char* data, unsigned int length,
                                    unsigned int& blocks) {
    unsigned int sum = 0;
    blocks = 0;
    unsigned char reply[aPACKET_MAX_DATA];
    unsigned char replyLength = 0;
    if (ueiData_) {
        const aErr err = _block_transfer_uei_helper(data, length, blocks, sum);
        if (err != aErrNone) return err;
    } else {
        unsigned int done = 0;
        unsigned int resends = 0;
        while (done < length) {
            const unsigned int chunk =
                std::min<unsigned int>(length - done, upgrade::kMaxDataChunk);
            upgrade::Request request;
            if (!upgrade::DataRequest(data + done, chunk, request)) return aErrParam;
            aErr err = send(upgrade::kData, request);
            if (err != aErrNone) return err;
            err = receive(upgrade::kData, reply, replyLength);
            // A missing reply ends the block at once; only a reply with a wrong count is resent.
            if (err != aErrNone) {
                Log::log(
                    DEBUG_Network_FIRM,
                    "\nNETWORK(DATA): No reply to UPGRADE_DATA of %u bytes at byte %u of %u.\n",
                    chunk, done, length);
                return aErrPacket;
            }
            uint8_t taken = 0;
            // On a mismatch, done stays where it is, so the same chunk is sent again. The 9th
            // mismatch in a row exceeds kChunkResendLimit (8) and ends the block.
            if (!upgrade::ParseDataReply(reply, replyLength, taken) || taken != chunk) {
                Log::log(DEBUG_Network_FIRM,
                         "\nNETWORK: Invalid upgrade transfer response [%d != %d].\n", taken,
                         chunk);
                // The device keeps miscounting this chunk: give the block up
                // instead of sending it forever.
                if (++resends > kChunkResendLimit) {
                    Log::log(DEBUG_Network_FIRM,
                             "NETWORK: Chunk refused %u times in a row, giving up the block.\n",
                             resends);
                    return aErrPacket;
                }
                continue;
            }
            resends = 0;
            // Only chunks the device confirmed enter the sum, so it covers exactly the bytes the
            // device took.
            sum = upgrade::AddToSum(sum, data + done, chunk);
            done += chunk;
            ++blocks;
        }
    }
    if (!validate_) return aErrNone;

    send(upgrade::kSum, upgrade::SumRequest());  // a lost request shows as a missing reply
    if (receive(upgrade::kSum, reply, replyLength) != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK(SUM): No reply to UPGRADE_SUM over %u bytes.\n",
                 length);
        return aErrPacket;
    }
    uint8_t status = 0;
    uint32_t deviceSum = 0;
    const bool parsed = upgrade::ParseSumReply(reply, replyLength, status, deviceSum);
    // A reply that does not parse, a nonzero status and a sum mismatch all give aErrInvalidOption.
    if (!parsed || status != 0 || deviceSum != sum) {
        Log::log(0, "\nNETWORK: Unable to validate transfer [%02X] [%08X != %08X].\n", status, sum,
                 deviceSum);
        return aErrInvalidOption;
    }
    return aErrNone;
}

// A 1000-byte payload with a block size of 256, for example, is sent as 256, 256, 256 and 232
// bytes, each followed by FirmwareWrite of that count. Progress divides by the whole length
// including the address bytes, so it reaches 1 only after the last chunk.
aErr UpdaterEntity::FirmwareTransfer(const unsigned char* block, unsigned int length,
                                     unsigned short blockSize, UpdaterDisplayInterface& display) {
    if (!block || length < upgrade::kBlockAddressSize) return aErrParam;
    unsigned int remaining = length - static_cast<unsigned int>(upgrade::kBlockAddressSize);
    const unsigned char* data = block + upgrade::kBlockAddressSize;
    aErr err = aErrNone;
    display.display_progress(true);
    if (remaining > 0 && blockSize == 0) {
        // Chunks of 0 bytes would never finish the block.
        Log::log(DEBUG_Network_FIRM, "NETWORK: The device announced a block size of 0.\n");
        err = aErrInvalidOption;
    }
    // Stops at the first error, whether it comes from the transfer, which breaks out, or from
    // FirmwareWrite, which fails the loop condition.
    while (remaining > 0 && err == aErrNone) {
        const unsigned int chunk = std::min<unsigned int>(remaining, blockSize);
        unsigned int blocks = 0;
        err = _block_transfer(data, chunk, blocks);
        if (err != aErrNone) {
            const unsigned int offset = static_cast<unsigned int>(data - block);
            Log::log(DEBUG_Network_FIRM,
                     "NETWORK: Transfer of %u bytes at byte %u of the block failed (%d).\n", chunk,
                     offset, err);
            break;
        }
        remaining -= chunk;
        data += chunk;
        display.update_progress(static_cast<double>(length - remaining) / length, nullptr);
        err = FirmwareWrite(chunk);
    }
    // The progress display is closed on every path that opened it.
    display.display_progress(false);
    if (err != aErrNone) Log::log(0, "NETWORK: Failed to transfer firmware\n");
    return err;
}

// A send error passes through unchanged. A missing reply, an unparsable reply or a nonzero status
// all become aErrInvalidOption.
aErr UpdaterEntity::FirmwareWrite(unsigned int count) {
    unsigned char reply[aPACKET_MAX_DATA];
    unsigned char replyLength = 0;
    aErr err = send(upgrade::kWrite, upgrade::WriteRequest(count));
    if (err != aErrNone) return err;
    err = receive(upgrade::kWrite, reply, replyLength);
    uint8_t status = 0;
    if (err != aErrNone || !upgrade::ParseStatus(reply, replyLength, status) || status != 0) {
        Log::log(DEBUG_Network_FIRM,
                 "NETWORK: invalid or error reply when loader writing firmware.\n\n");
        return aErrInvalidOption;
    }
    return aErrNone;
}

// Uses whatever setRestart last stored in restart_.
aErr UpdaterEntity::_reconnect() {
    if (!module_) return aErrConnection;
    return ReconnectRestartedModule(*module_, restart_);
}

aErr UpdaterEntity::LoaderStart() {
    if (!module_) return aErrConnection;
    aErr err = send(upgrade::kLoad, upgrade::LoadRequest());
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_LOAD (%d)\n", err);
        return err;
    }
    unsigned char reply[aPACKET_MAX_DATA];
    unsigned char replyLength = 0;
    // The echo comes from the loader: nothing to wait for. A module that
    // restarts after echoing is found again by the firmware phase.
    if (receive(upgrade::kLoad, reply, replyLength) == aErrNone) return aErrNone;

    // No echo: the module restarted into its loader before answering, or
    // its echo went down with the link. Once found again it has answered (a
    // reconnection takes an answer), so no second echo is awaited; one that
    // still comes matches no other request.
    err = _reconnect();
    // aErrDuplicate and aErrCancel pass through as they are, and any other reconnection failure is
    // reported as aErrTimeout.
    if (err == aErrDuplicate || err == aErrCancel) return err;
    return err == aErrNone ? aErrNone : aErrTimeout;
}

aErr UpdaterEntity::LoaderReboot(UpdaterDisplayInterface& display) {
    // Without a module, result is aErrConnection and the link is null, so the wait below is
    // skipped.
    aErr result = module_ ? send(upgrade::kReboot, upgrade::RebootRequest()) : aErrConnection;
    if (result != aErrNone) Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending Loader REBOOT\n");
    // The restarting device drops its link: the wait ends as soon as that is
    // seen. Behind a router the router's link stays up: one step only.
    const uint64_t begun = now();
    // The deadline is 250 ms when skipLinkDropWait_ is set and 5000 ms otherwise.
    const uint64_t deadline = begun + (skipLinkDropWait_ ? kWaitStepMs : kRebootDropWaitMs);
    const Link* link = module_ ? module_->getLink() : nullptr;
    // A link that is missing or already disconnected counts as dropped from the start.
    bool dropped = !link || !link->isConnected();
    for (uint64_t at = begun; !dropped && at < deadline; at = now()) {
        // Each wait lasts at most one 250 ms step, or less near the deadline: with 120 ms left, it
        // waits 120. The spinner turns once per step.
        dropped =
            link->awaitDrop(static_cast<uint32_t>(std::min<uint64_t>(deadline - at, kWaitStepMs)));
        display.update_spinner(true, kVerifying);
    }
    display.update_spinner(false, kVerifying);
    Log::log(DEBUG_Network_FIRM, "NETWORK: %s %llu ms after REBOOT.\n",
             dropped ? "The link dropped" : "The link was still up",
             static_cast<unsigned long long>(now() - begun));
    // Timing out is an error only for the full wait. A send error already held in result takes
    // precedence over aErrTimeout.
    if (!dropped && !skipLinkDropWait_) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: The link did not drop within %u ms of REBOOT.\n",
                 kRebootDropWaitMs);
        if (result == aErrNone) result = aErrTimeout;
    }
    return result;
}

aErr UpdaterEntity::CheckUEIDataSupport() {
    if (!module_) return aErrConnection;
    const aErr err =
        module_->hasUEI(upgrade::kCommand, upgrade::kDataUEI, getIndex(), kSetRequestFlag);
    // Set only on success and never cleared here, so a failed check leaves UEI data off.
    if (err == aErrNone) ueiData_ = true;
    return err;
}

aErr UpdaterEntity::CheckPooledPacketsSupport() {
    if (!module_) return aErrConnection;
    SystemClass system;
    system.init(module_, 0);
    uint32_t features = 0;
    const aErr err = system.getProtocolFeatures(&features);
    if (err != aErrNone) return err;
    // A device without bit 31 gives aErrNone without touching the link.
    if (!(features & kFeaturePooledPackets)) return aErrNone;
    Link* link = module_->getLink();
    if (!link) return aErrConnection;
    return link->enablePooledPackets(true);
}
