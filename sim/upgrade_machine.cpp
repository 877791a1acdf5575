/*
 * Runs one module's side of the upgrade command. A prepare opens a block at an address, data
 * chunks collect in a pending buffer, sum reports their byte total for the host to check, and
 * write copies the pending bytes to flash at the write position and moves it on; init, load,
 * reboot and a new prepare all close the current block first. A block prepared and filled but
 * never written is kept as a loader block with its size and SHA-256. The fault decision can refuse
 * a prepare, under-report a chunk or corrupt a sum.
 */
#include "upgrade_machine.h"

#include "sha256.h"

namespace zvsim {
namespace {

constexpr uint8_t kCmdUpgrade = 0x5F;
constexpr uint8_t kInit = 0, kData = 1, kLoad = 2, kPrepare = 3, kSum = 4, kWrite = 5, kReboot = 6,
                  kStatus = 7;
// Largest data chunk accepted; a longer one is taken as 0 bytes.
constexpr size_t kMaxDataChunk = 26;
// Far above any real block; keeps a runaway host from eating memory.
constexpr size_t kMaxPending = 16u << 20;

}  // namespace

// Three bytes: command, status option and the error code.
Frame UpgradeMachine::status(uint8_t address, aErr code) const {
    FrameWriter w(address);
    w.u8(kCmdUpgrade).u8(kStatus).u8(static_cast<uint8_t>(code));
    return w.finish();
}

// Adds the open block as it stands without closing it, so a report can be taken mid-transfer.
std::vector<ReceivedBlock> UpgradeMachine::loaderBlocks() const {
    std::vector<ReceivedBlock> blocks = loaderBlocks_;
    if (prepared_ && !written_ && !pending_.empty())
        blocks.push_back(
            {blockAddress_, flags_, static_cast<uint32_t>(pending_.size()), sha256Hex(pending_)});
    return blocks;
}

// A block that had a successful write is not recorded even if more data followed, nor is an empty
// one; either way the block state is reset.
void UpgradeMachine::closeBlock() {
    if (prepared_ && !written_ && !pending_.empty()) {
        loaderBlocks_.push_back(
            {blockAddress_, flags_, static_cast<uint32_t>(pending_.size()), sha256Hex(pending_)});
    }
    abandonBlock();
}

void UpgradeMachine::abandonBlock() {
    prepared_ = false;
    written_ = false;
    pending_.clear();
}

UpgradeMachine::Result UpgradeMachine::handle(uint8_t address, const Frame& request,
                                              const FaultDecision& faults) {
    zv::ByteReader r = request.reader();
    r.skip(1);
    const uint8_t option = r.u8();
    Result result;
    // Options not listed get no reply and change nothing.
    switch (option) {
        case kInit: {
            closeBlock();
            FrameWriter w(address);
            // The init answer carries the load base address from the settings.
            result.reply = w.u8(kCmdUpgrade).u8(kInit).u32(settings_.loadBase).finish();
            return result;
        }
        case kPrepare:
            return prepare(address, r, faults);
        case kData:
            return data(address, r, faults);
        case kSum:
            return sum(address, faults);
        case kWrite:
            return write(address, r);
        case kLoad: {
            closeBlock();
            // Whether load is answered depends on the settings; the load event is raised either
            // way.
            if (settings_.loadReply) {
                FrameWriter w(address);
                result.reply = w.u8(kCmdUpgrade).u8(kLoad).finish();
            }
            result.event = Event::Load;
            return result;
        }
        case kReboot:
            closeBlock();
            result.event = Event::Reboot;
            return result;
        default:
            return result;  // not a command a device acts on
    }
}

// Reads a flags byte then a big-endian 32-bit address. A short command or refused prepare answers
// block size 0 and leaves any open block as it was; on success the previous block is closed,
// recording it if unwritten, and the answer carries the block size.
UpgradeMachine::Result UpgradeMachine::prepare(uint8_t address, zv::ByteReader& args,
                                               const FaultDecision& faults) {
    Result result;
    const uint8_t flags = args.u8();
    const uint32_t blockAddress = args.u32be();
    FrameWriter w(address);
    w.u8(kCmdUpgrade).u8(kStatus);
    if (!args.ok()) {
        result.reply = w.u8(aErrShortCommand).u16(0).finish();
        return result;
    }
    if (faults.refusePrepare) {
        result.reply = w.u8(aErrMode).u16(0).finish();
        return result;
    }
    closeBlock();
    prepared_ = true;
    flags_ = flags;
    blockAddress_ = blockAddress;
    writePosition_ = blockAddress;
    result.reply = w.u8(aErrNone).u16(settings_.blockSize).finish();
    return result;
}

UpgradeMachine::Result UpgradeMachine::data(uint8_t address, zv::ByteReader& args,
                                            const FaultDecision& faults) {
    Result result;
    const size_t n = args.remaining();
    uint8_t taken = 0;
    // A chunk is taken only while a block is prepared, holds 1 to 26 bytes and keeps pending
    // within 16 MiB; otherwise 0 is answered and nothing kept.
    if (prepared_ && n >= 1 && n <= kMaxDataChunk && pending_.size() + n <= kMaxPending) {
        if (faults.wrongCount) {
            // Claims to have lost the last byte; the host sends the chunk again.
            taken = static_cast<uint8_t>(n - 1);
        } else {
            while (!args.atEnd()) pending_.push_back(args.u8());
            taken = static_cast<uint8_t>(n);
        }
    }
    FrameWriter w(address);
    result.reply = w.u8(kCmdUpgrade).u8(kData).u8(taken).finish();
    return result;
}

UpgradeMachine::Result UpgradeMachine::sum(uint8_t address, const FaultDecision& faults) const {
    Result result;
    uint32_t total = 0;
    zv::ByteReader bytes(pending_.data(), pending_.size());
    while (!bytes.atEnd()) total += bytes.u8();
    if (faults.corruptSum) total ^= 0x01;
    FrameWriter w(address);
    // Without a prepared block the status is Mode, yet a total is still sent, that of an empty
    // buffer.
    w.u8(kCmdUpgrade).u8(kStatus).u8(prepared_ ? aErrNone : aErrMode).u32(total);
    result.reply = w.finish();
    return result;
}

// The count must match the pending size, and the end may not pass 2^32: 0x200 bytes at 0xFFFFFF00
// draw a range error. A good write moves the position past its bytes, so the next write of the
// same block lands right after them.
UpgradeMachine::Result UpgradeMachine::write(uint8_t address, zv::ByteReader& args) {
    Result result;
    const uint16_t count = args.u16be();
    if (!args.ok()) {
        result.reply = status(address, aErrShortCommand);
    } else if (!prepared_) {
        result.reply = status(address, aErrMode);
    } else if (count != static_cast<uint16_t>(pending_.size())) {
        result.reply = status(address, aErrSize);
    } else if (writePosition_ + pending_.size() > 0x100000000ull) {
        result.reply = status(address, aErrRange);
    } else {
        flash_.write(static_cast<uint32_t>(writePosition_), pending_);
        writePosition_ += pending_.size();
        pending_.clear();
        written_ = true;
        wroteSinceBoot_ = true;
        result.reply = status(address, aErrNone);
    }
    return result;
}

// Appends without the chunk-size limit or fault decisions of data; Mode outside a block, Overrun
// past 16 MiB.
aErr UpgradeMachine::acceptData(const std::vector<uint8_t>& bytes) {
    if (!prepared_) return aErrMode;
    if (pending_.size() + bytes.size() > kMaxPending) return aErrOverrun;
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    return aErrNone;
}

}  // namespace zvsim
