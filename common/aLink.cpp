#include "aLink.h"

#include <czmq.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "aBytes.h"
#include "aDebug.h"
#include "aDefs.h"
#include "aLinkManagerInternal.h"
#include "aLinkSpec.h"
#include "aPacketDebug.h"
#include "aPlatformStreams.h"
#include "aServer.h"
#include "aStreamClient.h"
#include "aStreamsocket.h"
#include "aTime.h"

namespace {

using LinkRef = std::shared_ptr<aLinkRecord>;

constexpr uint32_t kStartWaitMs = 2000;
constexpr uint32_t kSyncWaitMs = 2000;
// Longest wait for the answers to the echo frames still on their way once
// the stream is in step again.
constexpr uint32_t kSyncSettleMs = 100;
constexpr uint32_t kWriterWakeMs = 1000;
constexpr uint32_t kIOErrorPauseMs = 100;
constexpr int kEchoFrames = 6;
constexpr int kResetAttempts = 20;
constexpr uint32_t kResetPauseMs = 100;

// A pooled write: frames are appended while the buffer holds at most
// kPoolAppendLimit bytes, so the largest frame always still fits.
constexpr size_t kPoolSize = 4096;
constexpr size_t kPoolAppendLimit = kPoolSize - aPACKET_MAX_FRAME;

// Transports are expected to wait a little inside get when no byte is there.
// One that reports "nothing yet" at once would turn the reader into a busy
// loop; past kQuickMissesBeforePause such quick misses in a row, the reader
// pauses between reads, up to kMaxIdlePauseMs.
constexpr uint64_t kQuickMissUs = 1000;
constexpr uint32_t kQuickMissesBeforePause = 64;
constexpr uint32_t kMaxIdlePauseMs = 10;

// While syncing, an idle line means the module has not answered the echo
// frames yet; new ones go out at most this often, as transports come back
// idle every few milliseconds and a slow module would drown in echo frames.
constexpr uint64_t kIdleResyncIntervalUs = 100 * 1000;

// A waiter spins before it sleeps only on a link whose answers come back
// within kSpinLatencyLimitNs, and at most twice their recent latency, capped
// at kMaxSpinUs: on a fast link the answer usually arrives during the spin,
// which saves the sleep and the wake-up; a slow transport never spins.
constexpr uint32_t kSpinLatencyLimitNs = 250 * 1000;
constexpr uint32_t kMaxSpinUs = 50;

// Serial baud rates in the order of the serial stream's baud indexes.
constexpr uint32_t kBaudRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};

const uint8_t kNoData = 0;  // a valid pointer for frames without data

std::recursive_mutex& sCreationLock() {
    static std::recursive_mutex* lock = new std::recursive_mutex;
    return *lock;
}

// ---- status and waits ----

// Waits for answers end when the link stops or its transport fails. A resync
// is no reason: a request sent just before it is still answered after it.
bool sEndsAnswerWaits(uint32_t status) {
    switch (status) {
        case kLinkStopped:
        case kLinkStopping:
        case kLinkNoStream:
        case kLinkIOError:
            return true;
        default:
            return false;
    }
}

// Wakes whoever waits for one of the link's rare events. Taking the lock
// orders the wake after a waiter's last look at what changed.
void sNotifyEvent(aLinkRecord* link) {
    { std::lock_guard<std::mutex> hold(link->eventLock); }
    link->eventChanged.notify_all();
}

// Waits up to `ms` for `done`, re-checked at every event of the link.
template <typename Done>
bool sAwaitEvent(aLinkRecord* link, uint32_t ms, Done done) {
    std::unique_lock<std::mutex> hold(link->eventLock);
    return link->eventChanged.wait_for(hold, std::chrono::milliseconds(ms), done);
}

void sSetStatus(aLinkRecord* link, uint32_t status) {
    link->status = status;
    if (sEndsAnswerWaits(status)) link->inbound.wake();
    sNotifyEvent(link);
}

bool sAnswerWaitAborted(void* ref) {
    const aLinkRecord* link = static_cast<const aLinkRecord*>(ref);
    return !link->running || sEndsAnswerWaits(link->status);
}

bool sWriterAborted(void* ref) {
    return !static_cast<const aLinkRecord*>(ref)->running;
}

// Pauses up to `ms`, ending early when the link is told to stop.
void sPauseWhileRunning(aLinkRecord* link, uint32_t ms) {
    sAwaitEvent(link, ms, [link] { return !link->running; });
}

// ---- debug traces ----

std::string sDescribe(const aPacket* packet) {
    char text[8 + 3 * aPACKET_MAX_DATA + 32];
    zv::ByteReader data(packet->data, packet->length);
    int used =
        std::snprintf(text, sizeof text, "ADDR:%02X, LEN:%02X, [", packet->address, packet->length);
    while (!data.atEnd() && used > 0 && static_cast<size_t>(used) < sizeof text) {
        used += std::snprintf(text + used, sizeof text - used, "%02X ", data.u8());
    }
    return std::string(text) + "...]";
}

void sTracePacket(const char* where, int32_t id, const aPacket* packet) {
    if (!aDebug_IsOn(aDEBUG_PACKET)) return;
    aDebug_Printf(aDEBUG_PACKET, " %s(%d) %s\n", where, id, sDescribe(packet).c_str());
}

// ---- outbound frames ----

aErr sQueueFrame(aLinkRecord* link, uint8_t address, uint8_t length, const uint8_t* data) {
    aPacket packet;
    if (aPacket_Fill(&packet, address, length, data ? data : &kNoData) != aErrNone) {
        return aErrMemory;
    }
    return link->outbound.put(packet);
}

aErr sForceRoute(aLinkRecord* link, uint8_t value) {
    aDebug_Printf(aDEBUG_LINK, " aLink_ForceRoute(%d)\n", link->id);
    return sQueueFrame(link, cmdFORCEROUTE, 1, &value);
}

// ---- reader ----

aErr sQueueEchoFrames(aLinkRecord* link) {
    aErr err = aErrNone;
    for (int i = 0; i < kEchoFrames; ++i) {
        err = sQueueFrame(link, cmdSYNC, 0, nullptr);
        if (err == aErrNone && link->settling) ++link->echoesUnanswered;
    }
    return err;
}

// Counts `count` echo frames as answered; the last answer is an event.
void sEchoesAnswered(aLinkRecord* link, int32_t count) {
    int32_t left = link->echoesUnanswered.load();
    while (left > 0 &&
           !link->echoesUnanswered.compare_exchange_weak(left, left > count ? left - count : 0)) {
    }
    if (left > 0 && left <= count) sNotifyEvent(link);
}

void sStartSync(aLinkRecord* link) {
    aDebug_Printf(aDEBUG_LINK, "syncStart\n");
    link->syncStartedUs = aTime_GetMonotonicUSTicks();
    sSetStatus(link, kLinkSyncing);
    link->syncState = kSyncStateStart;
    aPacket_Reset(link->assembling);
    if (sQueueEchoFrames(link) == aErrNone) link->syncState = kSyncStateByte1;
}

// aLink_Sync has sent its own echo frames: look for their answers from the
// start, without sending more.
void sRestartRequestedSync(aLinkRecord* link) {
    aDebug_Printf(aDEBUG_LINK, "syncStart\n");
    link->syncStartedUs = aTime_GetMonotonicUSTicks();
    link->syncState = kSyncStateByte1;
    aPacket_Reset(link->assembling);
}

// The stream is aligned again after two empty frames in a row from the same
// even address: the module's answers to the echo frames.
void sSyncByte(aLinkRecord* link, uint8_t byte) {
    aDebug_Printf(aDEBUG_LINK, "sByte %d\n", byte);
    switch (link->syncState) {
        case kSyncStateStart:
            aDebug_Printf(aDEBUG_LINK, "kSyncStateStart\n");
            sStartSync(link);
            break;
        case kSyncStateByte1:
            aDebug_Printf(aDEBUG_LINK, "kSyncStateByte1\n");
            if (byte != 0 && (byte & 1) == 0) {
                link->syncAddress = byte;
                link->syncState = kSyncStateByte2;
                aDebug_Printf(aDEBUG_LINK, "sync2\n");
            } else {
                sStartSync(link);
            }
            break;
        case kSyncStateByte2:
            aDebug_Printf(aDEBUG_LINK, "kSyncStateByte2\n");
            if (byte == 0) {
                link->syncState = kSyncStateByte3;
                aDebug_Printf(aDEBUG_LINK, "sync3\n");
            } else {
                link->syncState = kSyncStateStart;
            }
            break;
        case kSyncStateByte3:
            aDebug_Printf(aDEBUG_LINK, "kSyncStateByte3\n");
            if (byte == link->syncAddress) {
                link->syncState = kSyncStateByte4;
                aDebug_Printf(aDEBUG_LINK, "sync4\n");
            } else {
                link->syncState = kSyncStateStart;
            }
            break;
        case kSyncStateByte4:
            aDebug_Printf(aDEBUG_LINK, "kSyncStateByte4\n");
            if (byte == 0) {
                link->syncState = kSyncStateSynced;
                sEchoesAnswered(link, 2);
                sSetStatus(link, kLinkRunning);
                aDebug_Printf(aDEBUG_LINK, "synced\n");
            } else {
                link->syncState = kSyncStateStart;
            }
            break;
        default:
            aDebug_Printf(aDEBUG_LINK, "sync default\n");
            sStartSync(link);
            break;
    }
}

// Answers a device heartbeat (two data bytes: 0, then state 0 or 1) with
// the state plus 2. aErrNotFound for anything else, which the caller queues.
aErr sHandleHBBackChannel(aLinkRecord* link, const aPacket* packet) {
    zv::ByteReader data(packet->data, packet->length);
    const uint8_t command = data.u8();
    const uint8_t state = data.u8();
    if (!data.ok() || !data.atEnd() || command != cmdHB) return aErrNotFound;
    // Only the device's two states are heartbeats; 2 and 3 are host answers.
    if (state > 1 || link->heartbeat >= kHeartbeatUp) return aErrNotFound;
    aDebug_Printf(aDEBUG_PACKET,
                  " sHandleHBBackChannel(%d) ==> received HB packet [data size = %d][%d,%d]\n",
                  link->id, packet->length, command, state);
    link->heartbeat = state == 0 ? kHeartbeatUp : kHeartbeatDown;
    aDebug_Printf(aDEBUG_PACKET, state == 0 ? "sending HB UP\n" : "sending HB DOWN\n");
    const uint8_t answer[] = {cmdHB, static_cast<uint8_t>(state + 2)};
    sQueueFrame(link, packet->address, sizeof answer, answer);
    link->heartbeat = kHeartbeatIdle;
    return aErrNone;
}

// While aLink_Sync runs, an empty frame from the module is the answer to
// one of its echo frames (every other answer carries a command byte).
bool sSwallowEchoAnswer(aLinkRecord* link, const aPacket* packet) {
    if (packet->length != 0 || packet->address != link->syncAddress) return false;
    if (!link->settling || link->echoesUnanswered.load() <= 0) return false;
    sEchoesAnswered(link, 1);
    return true;
}

aErr sHandlePacket(aLinkRecord* link) {
    aPacket* packet = link->assembling;
    if (!aPacket_IsComplete(packet)) return aErrNone;
    aPacketDebug_RecordFrame(link, aPACKETLOG_RECEIVED, packet);

    bool consumed = sSwallowEchoAnswer(link, packet);
    if (!consumed && link->hasUserFilter && aMutex_Lock(link->userFilterLock) == aErrNone) {
        if (link->userFilter) consumed = link->userFilter(packet, link->userFilterRef);
        aMutex_Unlock(link->userFilterLock);
    }
    aErr err = aErrNone;
    if (!consumed && sHandleHBBackChannel(link, packet) == aErrNotFound) {
        sTracePacket("sHandlePacket", link->id, packet);
        err = link->inbound.put(*packet);
    }
    aPacket_Reset(packet);
    return err;
}

bool sIdleResyncDue(const aLinkRecord* link) {
    return aTime_GetMonotonicUSTicks() - link->syncStartedUs >= kIdleResyncIntervalUs;
}

void sInPipeProcess(void* raw) {
    aLinkRecord* link = static_cast<aLinkRecord*>(raw);
    link->heartbeat = kHeartbeatIdle;
    link->syncAddress = 1;
    link->syncState = kSyncStateSynced;  // the stream is presumed in step
    link->syncStartedUs = 0;
    link->readerStarted = true;
    sSetStatus(link, kLinkRunning);
    aDebug_Printf(aDEBUG_LINK, " sInPipeProcess(%d) -- syncing\n", link->id);

    uint32_t quickMisses = 0;
    uint64_t readStartUs = 0;  // known only while idle
    while (link->running) {
        uint8_t byte = 0;
        const aErr err = aStream_Read(link->stream, &byte, 1);
        if (link->syncRequested.exchange(false)) sRestartRequestedSync(link);
        if (err == aErrNotReady) {
            const uint32_t status = link->status;
            if (status == kLinkIOError || (status == kLinkSyncing && sIdleResyncDue(link))) {
                sStartSync(link);
            }
            const uint64_t nowUs = aTime_GetMonotonicUSTicks();
            const bool quick = readStartUs != 0 && nowUs - readStartUs < kQuickMissUs;
            quickMisses = quick ? quickMisses + 1 : 0;
            if (quickMisses > kQuickMissesBeforePause) {
                const uint32_t pause = quickMisses - kQuickMissesBeforePause;
                sPauseWhileRunning(link, pause < kMaxIdlePauseMs ? pause : kMaxIdlePauseMs);
            }
            readStartUs = aTime_GetMonotonicUSTicks();
            continue;
        }
        quickMisses = 0;
        readStartUs = 0;
        if (err == aErrPacket) {
            // The framing dropped a damaged frame: the stream itself is fine.
            aDebug_Printf(aDEBUG_LINK, "Out of sync\n");
            sStartSync(link);
            continue;
        }
        if (err != aErrNone) {
            aDebug_Printf(aDEBUG_LINK, " sInPipeProcess(%d) IO_ERROR [aStream_Read()==>%d]\n",
                          link->id, err);
            sSetStatus(link, kLinkIOError);
            sPauseWhileRunning(link, kIOErrorPauseMs);
            continue;
        }
        if (link->status == kLinkSyncing) {
            sSyncByte(link, byte);
            continue;
        }
        const aErr added = aPacket_AddByte(link->assembling, byte);
        const bool oddAddress = link->assembling->fill == 1 && (byte & 1) != 0;
        if (added != aErrNone || oddAddress) {
            aDebug_Printf(aDEBUG_LINK, "Out of sync\n");
            sStartSync(link);
            continue;
        }
        if (sHandlePacket(link) != aErrNone) sSetStatus(link, kLinkError);
    }
    aDebug_Printf(aDEBUG_LINK, " sInPipeProcess(%d) terminating\n", link->id);
}

// ---- writer ----

// Frames go out under the link's write lock, from the writer thread or from
// a caller writing directly (sSend).

void sAppendFrame(aLinkRecord* link, zv::ByteWriter& out, const aPacket& packet) {
    uint8_t frame[aPACKET_MAX_FRAME];
    size_t count = 0;
    if (aPacket_GetBytes(&packet, frame, sizeof frame, &count) != aErrNone) return;
    sTracePacket("sOutPipeProcess", link->id, &packet);
    out.bytes(frame, count);
    aPacketDebug_RecordFrame(link, aPACKETLOG_SENT, &packet);
}

// A frame that could not be written will not be answered: waits for
// answers end now, and the reader brings the link back in step (or keeps
// it failed) as it does after a failed read.
void sWriteFailed(aLinkRecord* link) {
    if (link->running && link->status != kLinkStopping) sSetStatus(link, kLinkIOError);
}

// Writes the packet, and with pooling on every packet queued behind it that
// fits, in one stream write. The caller holds writeLock.
aErr sWritePackets(aLinkRecord* link, const aPacket& first,
                   std::array<uint8_t, kPoolSize>& buffer) {
    zv::ByteWriter out(buffer.data(), buffer.size());
    sAppendFrame(link, out, first);
    const bool pooled = link->pooled;
    aPacket next;
    while (pooled && out.position() <= kPoolAppendLimit &&
           link->outbound.takeFirst(nullptr, nullptr, &next)) {
        sAppendFrame(link, out, next);
    }
    if (out.position() == 0) return aErrNone;
    const aErr err = aStream_Write(link->stream, buffer.data(), out.position());
    if (err != aErrNone) {
        aDebug_Printf(aDEBUG_LINK,
                      pooled ? "sOutPipeProcess error writing pooled: %d\n"
                             : "sOutPipeProcess error writing: %d\n",
                      err);
        sWriteFailed(link);
    }
    return err;
}

// Takes the oldest queued packet and writes it (with those pooled behind
// it); false when nothing was queued.
bool sWriteQueued(aLinkRecord* link, std::array<uint8_t, kPoolSize>& buffer, aErr* err) {
    std::lock_guard<std::mutex> hold(link->writeLock);
    aPacket packet;
    if (!link->stream || !link->outbound.takeFirst(nullptr, nullptr, &packet)) return false;
    *err = sWritePackets(link, packet, buffer);
    return true;
}

void sOutPipeProcess(void* raw) {
    aLinkRecord* link = static_cast<aLinkRecord*>(raw);
    std::array<uint8_t, kPoolSize> buffer;
    link->writerStarted = true;
    sNotifyEvent(link);
    zv::PacketQueue::Wait wait;
    wait.timeoutMs = kWriterWakeMs;
    wait.abort = sWriterAborted;
    wait.abortRef = link;
    aErr err = aErrNone;
    while (link->running) {
        if (link->outbound.awaitNotEmpty(wait)) sWriteQueued(link, buffer, &err);
    }
    // What was queued before the stop (the force-route frame among it) still
    // goes out; a transport that has failed ends this at once.
    while (sWriteQueued(link, buffer, &err) && err == aErrNone) {
    }
    aDebug_Printf(aDEBUG_LINK, " sOutPipeProcess(%d) terminating\n", link->id);
}

// Writes a caller's burst straight to the stream in pooled writes; the
// caller holds writeLock and has found nothing queued.
aErr sWriteBurst(aLinkRecord* link, const aPacket* packets, size_t count) {
    std::array<uint8_t, kPoolSize> buffer;
    size_t next = 0;
    while (next < count) {
        zv::ByteWriter out(buffer.data(), buffer.size());
        while (next < count && out.position() <= kPoolAppendLimit) {
            sAppendFrame(link, out, packets[next++]);
        }
        const aErr err = aStream_Write(link->stream, buffer.data(), out.position());
        if (err != aErrNone) {
            aDebug_Printf(aDEBUG_LINK, "aLink_PutPackets error writing pooled: %d\n", err);
            sWriteFailed(link);
            return err;
        }
    }
    return aErrNone;
}

// A caller's packet: written straight to the stream when nothing is queued
// ahead of it and no other write is under way, which saves waking the
// writer; otherwise queued behind the others. Pooled links always queue, so
// that a burst leaves in few writes.
aErr sSend(aLinkRecord* link, const aPacket& packet) {
    if (packet.marker != aPACKET_MARKER) return aErrParam;
    if (!link->pooled) {
        std::unique_lock<std::mutex> hold(link->writeLock, std::try_to_lock);
        if (hold.owns_lock() && link->running && link->stream && link->outbound.isOpen() &&
            link->outbound.empty()) {
            uint8_t frame[aPACKET_MAX_FRAME];
            zv::ByteWriter out(frame, sizeof frame);
            sAppendFrame(link, out, packet);
            const aErr err = aStream_Write(link->stream, frame, out.position());
            if (err != aErrNone) {
                aDebug_Printf(aDEBUG_LINK, "aLink_PutPacket error writing: %d\n", err);
                sWriteFailed(link);
            }
            return err;
        }
    }
    return link->outbound.put(packet);
}

// ---- lifecycle ----

void sSetUserFilter(aLinkRecord* link, aPacketFilter filter, void* ref) {
    link->userFilter = filter;
    link->userFilterRef = filter ? ref : nullptr;
    link->hasUserFilter = filter != nullptr;
}

void sClearUserFilter(aLinkRecord* link) {
    if (aMutex_Lock(link->userFilterLock) != aErrNone) return;
    sSetUserFilter(link, nullptr, nullptr);
    aMutex_Unlock(link->userFilterLock);
}

// Tells both threads to end and joins them.
aErr sHalt(aLinkRecord* link) {
    link->running = false;
    link->outbound.wake();
    link->inbound.wake();
    sNotifyEvent(link);
    aErr err = aErrNone;
    if (link->readerThread && aThread_Destroy(&link->readerThread) != 0) err = aErrUnknown;
    if (link->writerThread && aThread_Destroy(&link->writerThread) != 0) err = aErrUnknown;
    link->readerStarted = false;
    link->writerStarted = false;
    return err;
}

aErr sStart(aLinkRecord* link) {
    std::lock_guard<std::recursive_mutex> hold(link->lifecycle);
    aDebug_Printf(aDEBUG_LINK, " aLink_Start(%d)\n", link->id);
    if (link->marker != aLINK_MARKER) return aErrParam;  // torn down meanwhile
    if (link->running) return aErrNone;
    // A link never runs without a stream.
    if (!link->stream) return aErrConnection;

    link->running = true;
    sSetStatus(link, kLinkStarting);
    link->heartbeat = kHeartbeatIdle;
    link->readerStarted = false;
    link->writerStarted = false;
    link->readerThread = aThread_Create(sInPipeProcess, link);
    link->writerThread = aThread_Create(sOutPipeProcess, link);
    if (!link->readerThread || !link->writerThread) {
        sHalt(link);
        sSetStatus(link, kLinkStopped);
        aDebug_Printf(aDEBUG_LINK, " leaving aLink_Start(%d)==> error: %d\n", link->id,
                      aErrResource);
        return aErrResource;
    }
    const bool up = sAwaitEvent(link, kStartWaitMs, [link] {
        return link->readerStarted && link->writerStarted && link->status == kLinkRunning;
    });
    if (!up) {
        aDebug_Printf(aDEBUG_LINK, " leaving aLink_Start(%d)==> error: %d\n", link->id,
                      aErrTimeout);
        return aErrTimeout;
    }
    return sForceRoute(link, 1);
}

aErr sStop(aLinkRecord* link) {
    std::lock_guard<std::recursive_mutex> hold(link->lifecycle);
    aDebug_Printf(aDEBUG_LINK, " aLink_Stop(%d)\n", link->id);
    if (!link->readerThread && !link->writerThread) return aErrNone;
    sSetStatus(link, kLinkStopping);
    aErr err = aErrNone;
    // Tells the device the host is leaving; the writer sends it before it ends.
    if (link->readerThread && link->writerThread) err = sForceRoute(link, 0);
    if (sHalt(link) != aErrNone) err = aErrUnknown;
    aPacket_Reset(link->assembling);
    link->heartbeat = kHeartbeatIdle;
    sSetStatus(link, kLinkStopped);
    aDebug_Printf(aDEBUG_LINK, " leaving aLink_Stop(%d)==>%d\n", link->id, err);
    return err;
}

// Puts `stream` in place of the record's stream (destroying that one); the
// caller holds the lifecycle lock, and the write lock keeps callers writing
// directly off the stream while it changes.
void sReplaceStream(aLinkRecord* link, aStreamRef stream) {
    std::lock_guard<std::mutex> hold(link->writeLock);
    if (link->stream) aStream_Destroy(&link->stream);
    link->stream = stream;
}

// (Re)initialises the record around `stream` (which it owns from now on):
// emptied packet queues and assembling packet; user filter, pooling and
// packet log cleared. The locks are made once and kept, since other threads
// may hold the record.
aErr sInit(aLinkEntry& entry, aStreamRef stream) {
    aLinkRecord* link = entry.link.get();
    aDebug_Printf(aDEBUG_LINK, "aLink_Init(%d, %p)\n", entry.id, static_cast<void*>(stream));
    link->id = entry.id;
    link->running = false;
    sReplaceStream(link, stream);
    link->status = stream ? kLinkStopped : kLinkNoStream;
    link->readerStarted = false;
    link->writerStarted = false;
    link->heartbeat = kHeartbeatIdle;
    link->syncState = kSyncStateSynced;
    link->syncRequested = false;
    link->settling = false;
    link->echoesUnanswered = 0;
    link->pooled = false;

    char name[64];
    if (!link->packetLogLock) {
        std::snprintf(name, sizeof name, "LOG_SEMA_%p", static_cast<void*>(link));
        link->packetLogLock = aMutex_Create(name);
    }
    if (!link->userFilterLock) {
        std::snprintf(name, sizeof name, "aLink(%p)->userFilterSema", static_cast<void*>(link));
        link->userFilterLock = aMutex_Create(name);
    }
    if (!link->packetLogLock || !link->userFilterLock) return aErrMemory;

    aMutex_Lock(link->packetLogLock);
    aPacketLog_Destroy(&link->packetLog);
    link->packetLogSize = 0;
    link->packetLogOn = false;
    aMutex_Unlock(link->packetLogLock);
    sClearUserFilter(link);

    if (link->assembling) {
        aPacket_Reset(link->assembling);
    } else {
        link->assembling = aPacket_Create();
    }
    link->inbound.open();
    link->outbound.open();
    link->marker = aLINK_MARKER;
    aDebug_Printf(aDEBUG_LINK, " leaving aLink_Init(%d, %p)\n", entry.id,
                  static_cast<void*>(stream));
    return link->assembling ? aErrNone : aErrMemory;
}

// Empties both queues and ends every wait on them.
void sCloseQueues(aLinkRecord* link) {
    link->inbound.close();
    link->outbound.close();
}

// Frees everything of an unregistered entry's link. The record's memory
// lives on while other threads still hold it; its marker says it is gone.
aErr sTeardown(const aLinkEntryRef& entry) {
    aLinkRecord* link = entry->link.get();
    if (!link) return aErrUnknown;
    std::lock_guard<std::recursive_mutex> hold(link->lifecycle);
    aDebug_Printf(aDEBUG_LINK, "aLink_Destroy(%d) destroy link item\n", entry->id);
    sClearUserFilter(link);
    sStop(link);
    // The server goes before the link's queues close under its threads.
    if (aServer* server = entry->server.exchange(nullptr)) aServer_Destroy(&server);
    if (entry->servedLink) {
        int32_t served = entry->servedLink;
        aLink_Destroy(&served);
    }
    const aErr err = link->outbound.isOpen() ? aErrNone : aErrNotFound;
    sCloseQueues(link);
    sReplaceStream(link, nullptr);
    link->marker = 0;
    return err;
}

// Removes a link that never got a use (a failed creation).
void sDiscard(const aLinkEntryRef& entry) {
    if (aLinkManager_Extract(entry->id)) sTeardown(entry);
}

// Hands a newly made stream to the entry's record. On any failure the entry
// is removed again, the stream with it.
bool sAdopt(const aLinkEntryRef& entry, aErr streamErr, aStreamRef stream) {
    if (streamErr != aErrNone || !stream) {
        if (stream) aStream_Destroy(&stream);
        sDiscard(entry);
        return false;
    }
    if (sInit(*entry, stream) != aErrNone) {
        sDiscard(entry);
        return false;
    }
    return true;
}

// Adds a use, starts the link and hands back its id; on failure destroys it.
int32_t sAddUseAndStart(const aLinkEntryRef& entry, const char* failure) {
    int32_t id = entry->id;
    aLinkManager_ChangeUseCount(id, +1, nullptr);
    const aErr err = sStart(entry->link.get());
    if (err == aErrNone) return id;
    aDebug_Printf(aDEBUG_LINK, failure, err);
    aLink_Destroy(&id);
    return 0;
}

// Another use of an existing link of that kind and identifier: its id, 0
// when there is none, -1 when it is served by a link-sharing server (which
// must be reached as its client instead).
int32_t sReuse(int32_t ident0, int32_t type, bool refuseServed) {
    aLinkEntryRef entry = aLinkManager_LookupByIdentifier(ident0, type);
    if (!entry) return 0;
    if (refuseServed && entry->server) {
        aDebug_Printf(aDEBUG_LINK,
                      "This device is already being used as a \"SERVER\". \nYou must connect by "
                      "\"CLIENT\" \n");
        return -1;
    }
    if (aLinkManager_Acquire(entry->id) != aErrNone) return 0;
    const aLinkRecord* link = entry->link.get();
    aDebug_Printf(aDEBUG_LINK, "Using already created object:(0x%08X, running:%d, state=%d)\n",
                  static_cast<uint32_t>(ident0), link->running.load(), link->status.load());
    return entry->id;
}

aErr sRecreateStream(const aLinkEntry& entry, aStreamRef* stream) {
    switch (entry.type) {
        case USB:
            aDebug_Printf(aDEBUG_LINK, " recreate USB stream\n");
            return aStream_CreateUSB(static_cast<uint32_t>(entry.ident0), stream);
        case TCPIP:
            aDebug_Printf(aDEBUG_LINK, " recreate TCPIP stream\n");
            return aStream_CreateSocket(static_cast<uint32_t>(entry.ident1),
                                        static_cast<uint16_t>(entry.ident2), stream);
        case AETHER:
        case AETHER_USB:
        case AETHER_TCPIP:
        case AETHER_SERIAL:
            aDebug_Printf(aDEBUG_LINK, " recreate aEther stream\n");
            return aStream_CreateClient(static_cast<uint32_t>(entry.ident0),
                                        static_cast<uint16_t>(entry.ident1), stream);
        default:
            // Serial links and links over a ready stream keep nothing to
            // rebuild their stream from.
            aDebug_Printf(aDEBUG_LINK, " recreate invalid stream type\n");
            return aErrMode;
    }
}

bool sRecreatable(int32_t type) {
    return type == USB || type == TCPIP || isAETHER(static_cast<uint32_t>(type));
}

// At exit CZMQ closes every socket still open and ends its context; an actor
// thread of a server or client stream still running then aborts inside
// CZMQ. The client links and the served links a program left open are torn
// down first: this handler is registered after CZMQ's, so it runs before.
void sTearDownSharedLinks() {
    std::lock_guard<std::recursive_mutex> hold(sCreationLock());
    // Client links first: they release their served links with them.
    for (int pass = 0; pass < 2; ++pass) {
        for (const aLinkEntryRef& entry : aLinkManager_Entries()) {
            const bool client = isAETHER(static_cast<uint32_t>(entry->type));
            if (pass == 0 ? !client : !entry->server.load()) continue;
            if (aLinkEntryRef extracted = aLinkManager_Extract(entry->id)) sTeardown(extracted);
        }
    }
}

void sTearDownSharedLinksAtExit() {
    static std::once_flag once;
    std::call_once(once, [] {
        zsys_init();
        std::atexit(sTearDownSharedLinks);
    });
}

}  // namespace

// ---- creation ----

int32_t aLink_CreateUSB(uint32_t serial) {
    aDebug_Printf(aDEBUG_LINK, " aLink_CreateUSB(%08X)\n", serial);
    std::lock_guard<std::recursive_mutex> hold(sCreationLock());
    const int32_t reused = sReuse(static_cast<int32_t>(serial), USB, true);
    if (reused != 0) return reused < 0 ? 0 : reused;

    aLinkEntryRef entry = aLinkManager_Create(static_cast<int32_t>(serial), 0, 0, USB);
    if (!entry) return 0;
    aDebug_Printf(aDEBUG_LINK, "USB sCreate(%08X)==>%d\n", serial, entry->id);
    aStreamRef stream = nullptr;
    const aErr err = aStream_CreateUSB(serial, &stream);
    if (!sAdopt(entry, err, stream)) {
        aDebug_Printf(aDEBUG_LINK, " aLink_CreateUSB() error creating stream %d\n", err);
        aDebug_Printf(aDEBUG_LINK, " leaving aLink_CreateUSB(bad)(%08X)\n", serial);
        return 0;
    }
    int32_t id = sAddUseAndStart(entry, " leaving aLink_CreateUSB(bad) start error: %d\n");
    if (id != 0 && aLink_Sync(id) != aErrNone) {
        aDebug_Printf(aDEBUG_LINK, " leaving aLink_CreateUSB(bad)(%08X)\n", serial);
        aLink_Destroy(&id);
    }
    return id;
}

int32_t aLink_CreateTCPIP(uint32_t serial, uint32_t address, uint16_t port) {
    aDebug_Printf(aDEBUG_LINK, "aLink_CreateTCPIP: SN: %d, address: %d, port: %d\n)",
                  static_cast<int32_t>(serial), static_cast<int32_t>(address), port);
    std::lock_guard<std::recursive_mutex> hold(sCreationLock());
    const int32_t reused = sReuse(static_cast<int32_t>(serial), TCPIP, true);
    if (reused != 0) return reused < 0 ? 0 : reused;

    aLinkEntryRef entry = aLinkManager_Create(static_cast<int32_t>(serial),
                                              static_cast<int32_t>(address), port, TCPIP);
    if (!entry) return 0;
    aDebug_Printf(aDEBUG_LINK, "TCPIP sCreate2 SN: %d, address: %d, port: %d, type: %d, id: %d\n)",
                  static_cast<int32_t>(serial), static_cast<int32_t>(address), port, TCPIP,
                  entry->id);
    aStreamRef stream = nullptr;
    const aErr err = aStream_CreateSocket(address, port, &stream);
    if (!sAdopt(entry, err, stream)) {
        aDebug_Printf(aDEBUG_LINK, " aLink_CreateTCPIP() error creating stream %d\n", err);
        aDebug_Printf(aDEBUG_LINK, " leaving aLink_CreateTCPIP(bad)(%08X)\n", serial);
        return 0;
    }
    return sAddUseAndStart(entry, " aLink_CreateTCPIP() start error: %d\n");
}

int32_t aLink_CreateSerial(uint32_t serial, const char* port, uint32_t baudRate) {
    aDebug_Printf(aDEBUG_LINK, " aLink_CreateSerial(%s)\n", port ? port : "(null)");
    int baudIndex = -1;
    for (size_t i = 0; i < sizeof kBaudRates / sizeof kBaudRates[0]; ++i) {
        if (kBaudRates[i] == baudRate) baudIndex = static_cast<int>(i);
    }
    if (!port || baudIndex < 0) {
        aDebug_Printf(aDEBUG_LINK, " leaving aLink_CreateSerial(%08X)\n", serial);
        return 0;
    }
    std::lock_guard<std::recursive_mutex> hold(sCreationLock());
    const int32_t reused = sReuse(static_cast<int32_t>(serial), SERIAL, false);
    if (reused > 0) return reused;

    aLinkEntryRef entry = aLinkManager_Create(static_cast<int32_t>(serial), 0, 0, SERIAL);
    if (!entry) return 0;
    aDebug_Printf(aDEBUG_LINK, "\nSerial sCreate(%08X)==>%d\n", serial, entry->id);
    aStreamRef stream = nullptr;
    const aErr err = aStream_CreateSerial_Packetized(port, baudIndex, 0, 0, 0, &stream);
    if (!sAdopt(entry, err, stream)) {
        aDebug_Printf(aDEBUG_LINK, " aLink_CreateSerial() error creating stream %d\n", err);
        return 0;
    }
    const int32_t id = sAddUseAndStart(entry, " aLink_CreateSerial() start error: %d\n");
    aDebug_Printf(aDEBUG_LINK, " leaving aLink_CreateSerial(%08X) ==> %d\n", serial, id);
    return id;
}

int32_t aLink_CreateClient(uint32_t address, uint16_t port, int32_t reference) {
    aDebug_Printf(aDEBUG_LINK, "aLink_CreateClient - Address: %d, Port: %d, ref: %d)\n",
                  static_cast<int32_t>(address), port, reference);
    if (reference != 0) {
        if (aLinkManager_Acquire(reference) != aErrNone) {
            aDebug_Printf(aDEBUG_LINK, "The provided ref is invalid.\n");
            return 0;
        }
        aDebug_Printf(aDEBUG_LINK, "Using existing link - ConnectThroughLinkModule\n");
        return reference;
    }
    // Every new client link gets its own entry: several clients of one
    // server in one process are separate links.
    static std::atomic<int32_t> _clientCount{0};
    sTearDownSharedLinksAtExit();
    std::lock_guard<std::recursive_mutex> hold(sCreationLock());
    const int32_t counter = _clientCount++;
    aLinkEntryRef entry = aLinkManager_Create(static_cast<int32_t>(address), port, counter, AETHER);
    if (!entry) return 0;
    aDebug_Printf(aDEBUG_LINK,
                  "Client sCreate2 - Address: %d, port: %d, id: %d, _clientCount: %d\n",
                  static_cast<int32_t>(address), port, entry->id, counter);
    aStreamRef stream = nullptr;
    const aErr err = aStream_CreateClient(address, port, &stream);
    if (!sAdopt(entry, err, stream)) return 0;
    entry->link->neverSpin = true;
    return sAddUseAndStart(entry, " aLink_CreateClient() start error: %d\n");
}

int32_t aLink_CreateServer(int32_t served, uint16_t* port, uint32_t* networkInterface,
                           bool localOnly) {
    // The served module's address and model, asked through the new client
    // link (so the server's path works end to end) and handed to the server.
    constexpr int kDetailAttempts = 5;
    constexpr uint32_t kDetailPauseMs = 10;
    constexpr uint32_t kDetailWaitMs = 1000;
    auto askDetails = [](int32_t client, aServerRef server) {
        auto echoAnswer = [](const aPacket* packet, void*) {
            return packet->length == 0 && packet->address != 0;
        };
        aPacket echo{};
        aPacket_Fill(&echo, cmdSYNC, 0, &kNoData);
        aErr err = aLink_PutPacket(client, &echo);
        aPacket* answer = err == aErrNone
                              ? aLink_AwaitFirst(client, echoAnswer, nullptr, kDetailWaitMs)
                              : nullptr;
        uint8_t address = 0;
        if (err == aErrNone) err = answer ? aErrNone : aErrTimeout;
        if (answer) address = answer->address;
        aPacket_Destroy(&answer);
        aDebug_Printf(aDEBUG_LINK, "_getDeviceInfo: moduleAddress:%d\n", address);
        aServer_SetModuleAddress(server, address);
        if (err == aErrNone) {
            const uint8_t request[] = {cmdSYSTEM, 0x48, 0x20};
            aPacket query{};
            aPacket_Fill(&query, address, sizeof request, request);
            err = aLink_PutPacket(client, &query);
            auto modelAnswer = [](const aPacket* packet, void* ref) {
                return packet->address == *static_cast<uint8_t*>(ref) && packet->length == 4 &&
                       packet->data[0] == cmdSYSTEM;
            };
            answer = err == aErrNone
                         ? aLink_AwaitFirst(client, modelAnswer, &address, kDetailWaitMs)
                         : nullptr;
            if (err == aErrNone) err = answer ? aErrNone : aErrTimeout;
            if (answer) aServer_SetModel(server, answer->data[3]);
            aDebug_Printf(aDEBUG_LINK, "_getDeviceInfo: model:%d - err: %d\n",
                          answer ? answer->data[3] : 0, err);
            aPacket_Destroy(&answer);
        }
        if (err != aErrNone) {
            aDebug_Printf(aDEBUG_LINK, "_getDeviceInfo: Flush FIFO\n");
            aServer_FlushFIFO(server);
        }
        return err;
    };

    sTearDownSharedLinksAtExit();
    std::lock_guard<std::recursive_mutex> hold(sCreationLock());
    const char* failure = nullptr;
    aLinkEntryRef servedEntry = aLinkManager_LookupByID(served);
    aServerRef server = nullptr;
    int32_t client = 0;
    uint32_t actual = 0;
    if (!port || !networkInterface || !servedEntry || servedEntry->server) {
        failure = "FAIL: sLookupEntryByID:";
    } else if (!(server =
                     aServer_Create(static_cast<uint32_t>(served), *networkInterface, localOnly))) {
        failure = "FAIL: aServer_Create:";
    } else {
        // From here the served link owns the server and stops it with itself.
        servedEntry->server = server;
        if (aServer_Start(server) != aErrNone) {
            failure = "FAIL: aServer_Start:";
        } else if (aServer_GetPort(server, port) != aErrNone) {
            failure = "FAIL: aServer_GetPort:";
        } else if (aServer_GetInterface(server, &actual) != aErrNone) {
            failure = "FAIL: aServer_GetInterface:";
        } else if ((client = aLink_CreateClient(actual, *port, 0)) == 0) {
            failure = "FAIL: aLink_CreateClient:";
        } else if (aLinkEntryRef clientEntry = aLinkManager_LookupByID(client); !clientEntry) {
            failure = "FAIL: NULL != clientItem:";
        } else {
            clientEntry->servedLink = served;
            aErr err = askDetails(client, server);
            for (int attempt = 1; err != aErrNone && attempt < kDetailAttempts; ++attempt) {
                aDebug_Printf(aDEBUG_LINK, "FAIL: for _getDeviceInfo will try again. :\n");
                aTime_MSSleep(kDetailPauseMs);
                err = askDetails(client, server);
            }
            if (err != aErrNone) {
                failure = "FAIL: NULL != _getDeviceInfo:";
                // The caller still holds its use of the served link.
                clientEntry->servedLink = 0;
            }
        }
    }
    if (!failure) {
        *networkInterface = actual;
        return client;
    }
    aDebug_Printf(aDEBUG_LINK, "%s\n", failure);
    aDebug_Printf(aDEBUG_SERVER, "Failed to create server\n");
    if (client != 0) aLink_Destroy(&client);
    if (server) {
        aServerRef attached = servedEntry->server.exchange(nullptr);
        aServer_Destroy(&attached);
    }
    return 0;
}

int32_t aLink_Create(aStreamRef stream) {
    aDebug_Printf(aDEBUG_LINK, " aLink_Create(%08X) over a ready stream\n",
                  static_cast<uint32_t>(reinterpret_cast<uintptr_t>(stream)));
    if (!aVALIDSTREAM(stream)) return 0;
    std::lock_guard<std::recursive_mutex> hold(sCreationLock());
    aLinkEntryRef entry = aLinkManager_Create(-1, 0, 0, aLINK_TYPE_STREAM);
    if (!entry) {
        aStream_Destroy(&stream);
        return 0;
    }
    aDebug_Printf(aDEBUG_LINK, "\n sCreate(%08X)==>%d\n", 0xFFFFFFFFu, entry->id);
    if (sInit(*entry, stream) != aErrNone) {
        sDiscard(entry);
        return 0;
    }
    return sAddUseAndStart(entry, " aLink_Create() error starting: %d\n");
}

aErr aLink_Destroy(int32_t* id) {
    if (!id) return aErrParam;
    const int32_t linkId = *id;
    *id = 0;
    aDebug_Printf(aDEBUG_LINK, "aLink_Destroy(%d)\n", linkId);
    int16_t count = 0;
    if (aLinkManager_ChangeUseCount(linkId, -1, &count) != aErrNone) return aErrParam;
    if (count > 0) {
        aDebug_Printf(aDEBUG_LINK, "aLink_Destroy use_count: %d\n", count);
        return aErrNone;
    }
    aLinkEntryRef entry = aLinkManager_Extract(linkId);
    if (!entry) return aErrParam;  // another caller is tearing it down
    return sTeardown(entry);
}

aErr aLink_Reset(int32_t id) {
    aDebug_Printf(aDEBUG_LINK, "aLink_Reset(%d)\n", id);
    aLinkEntryRef entry = aLinkManager_LookupByID(id);
    if (!entry || !entry->link) return aErrParam;
    aLinkRecord* link = entry->link.get();
    std::lock_guard<std::recursive_mutex> hold(link->lifecycle);
    // The last destroy may have torn the link down between the lookup and the
    // lock; restarting it then would leave threads that nothing stops.
    if (link->marker != aLINK_MARKER || aLinkManager_LookupByID(id) != entry) return aErrParam;
    sStop(link);
    sCloseQueues(link);
    aDebug_Printf(aDEBUG_LINK, " Destroy stream\n");
    sReplaceStream(link, nullptr);

    aStreamRef stream = nullptr;
    aErr err = sRecreateStream(*entry, &stream);
    for (int attempt = 1; err != aErrNone && sRecreatable(entry->type) && attempt < kResetAttempts;
         ++attempt) {
        aTime_MSSleep(kResetPauseMs);
        err = sRecreateStream(*entry, &stream);
    }
    if (err != aErrNone) {
        aDebug_Printf(aDEBUG_LINK, " ERROR - could not recreate stream: %d\n", err);
        stream = nullptr;
    }
    const aErr initErr = sInit(*entry, stream);
    if (err != aErrNone) return err;  // stopped, no stream: nothing runs
    if (initErr != aErrNone) return initErr;
    return sStart(link);
}

aErr aLink_Start(int32_t id) {
    LinkRef link = aLinkManager_Record(id);
    if (!link) return aErrParam;
    return sStart(link.get());
}

aErr aLink_Sync(int32_t id) {
    LinkRef link = aLinkManager_Record(id);
    if (!link) return aErrParam;
    aDebug_Printf(aDEBUG_LINK, " aLink_Sync(%d)\n", id);
    aLinkRecord* record = link.get();
    // The echo frames go out now, so a reader waiting on a quiet line sees
    // the answers at once instead of starting at its next read time-out.
    record->echoesUnanswered = 0;
    record->settling = true;
    record->syncRequested = true;
    sSetStatus(record, kLinkSyncing);
    sQueueEchoFrames(record);
    const aErr err =
        sAwaitEvent(record, kSyncWaitMs, [record] { return record->status == kLinkRunning; })
            ? aErrNone
            : aErrNotReady;
    auto all = [](const aPacket*, void*) { return true; };
    auto unsentEcho = [](const aPacket* packet, void*) { return packet->address == cmdSYNC; };
    {
        std::lock_guard<std::mutex> hold(record->writeLock);
        sEchoesAnswered(record, static_cast<int32_t>(record->outbound.drain(unsentEcho, nullptr)));
        record->outbound.drain(all, nullptr);
    }
    // The answers to the echo frames that did go out are still arriving;
    // the reader swallows them, and the last one ends this wait (a count
    // thrown off by frames damaged on the way only costs the time bound).
    sAwaitEvent(record, kSyncSettleMs, [record] { return record->echoesUnanswered <= 0; });
    record->settling = false;
    record->echoesUnanswered = 0;
    record->inbound.drain(all, nullptr);
    return err;
}

aErr aLink_ForceRoute(int32_t id, uint8_t value) {
    aLinkEntryRef entry = aLinkManager_LookupByID(id);
    if (!entry) return aErrNotFound;
    if (!entry->link || entry->link->marker != aLINK_MARKER) return aErrParam;
    return sForceRoute(entry->link.get(), value);
}

// ---- traffic ----

namespace {

// A new record for the caller to receive into, taken before anything is
// taken off the queue so that a failed allocation loses no packet.
template <typename Take>
aPacket* sReceive(int32_t id, Take take) {
    LinkRef link = aLinkManager_Record(id);
    if (!link) return nullptr;
    aPacket* packet = aPacket_Create();
    if (packet && !take(*link, packet)) aPacket_Destroy(&packet);
    return packet;
}

// How long a waiter may spin before it sleeps: see kSpinLatencyLimitNs.
uint32_t sSpinBudgetUs(const aLinkRecord& link) {
    if (link.neverSpin.load(std::memory_order_relaxed)) return 0;
    const uint32_t latencyNs = link.answerLatencyNs.load(std::memory_order_relaxed);
    if (latencyNs > kSpinLatencyLimitNs) return 0;
    const uint32_t budgetUs = 2 * latencyNs / 1000;
    return budgetUs < kMaxSpinUs ? budgetUs : kMaxSpinUs;
}

void sRecordLatency(aLinkRecord& link, uint64_t waitedNs) {
    // A long wait only needs to turn spinning off; capped, a few quick
    // answers afterwards turn it on again.
    const uint64_t limited =
        waitedNs < 4 * kSpinLatencyLimitNs ? waitedNs : 4 * kSpinLatencyLimitNs;
    const uint64_t average = link.answerLatencyNs.load(std::memory_order_relaxed);
    link.answerLatencyNs.store(static_cast<uint32_t>((7 * average + limited) / 8),
                               std::memory_order_relaxed);
}

}  // namespace

aErr aLink_PutPacket(int32_t id, const aPacket* packet) {
    LinkRef link = aLinkManager_Record(id);
    if (!link || !packet) return aErrParam;
    return sSend(link.get(), *packet);
}

aErr aLink_PutPackets(int32_t id, const aPacket* packets, size_t count) {
    LinkRef link = aLinkManager_Record(id);
    if (!link || (!packets && count > 0)) return aErrParam;
    for (size_t i = 0; i < count; ++i) {
        if (packets[i].marker != aPACKET_MARKER) return aErrParam;
    }
    if (link->pooled) {
        std::unique_lock<std::mutex> hold(link->writeLock, std::try_to_lock);
        if (hold.owns_lock() && link->running && link->stream && link->outbound.isOpen() &&
            link->outbound.empty()) {
            return sWriteBurst(link.get(), packets, count);
        }
        if (hold.owns_lock()) hold.unlock();
        // A write is under way or packets wait: the writer sends these after
        // them, pooled as it takes them.
        for (size_t i = 0; i < count; ++i) {
            const aErr err = link->outbound.put(packets[i]);
            if (err != aErrNone) return err;
        }
        return aErrNone;
    }
    for (size_t i = 0; i < count; ++i) {
        const aErr err = sSend(link.get(), packets[i]);
        if (err != aErrNone) return err;
    }
    return aErrNone;
}

aPacket* aLink_GetPacket(int32_t id) {
    return sReceive(id, [](aLinkRecord& link, aPacket* out) {
        return link.inbound.takeFirst(nullptr, nullptr, out);
    });
}

aPacket* aLink_AwaitPacket(int32_t id, uint32_t timeoutMs) {
    return sReceive(id, [timeoutMs](aLinkRecord& link, aPacket* out) {
        zv::PacketQueue::Wait wait;
        wait.timeoutMs = timeoutMs;
        return link.inbound.awaitFirst(nullptr, nullptr, wait, out);
    });
}

aPacket* aLink_GetFirst(int32_t id, aPacketFilter filter, void* ref) {
    if (!filter) return nullptr;
    return sReceive(id, [filter, ref](aLinkRecord& link, aPacket* out) {
        return link.inbound.takeFirst(filter, ref, out);
    });
}

aPacket* aLink_AwaitFirst(int32_t id, aPacketFilter filter, void* ref, uint32_t timeoutMs) {
    if (!filter) return nullptr;
    return sReceive(id, [=](aLinkRecord& link, aPacket* out) {
        // An answer queued already is taken even when the link has dropped
        // since (a module that restarts right after answering). Otherwise
        // the status is re-checked under the queue's lock at every wake-up,
        // and every status that ends waits wakes the queue, so a stop or a
        // failed transport ends the wait at once; a resync does not.
        zv::PacketQueue::Wait wait;
        wait.timeoutMs = timeoutMs;
        wait.abort = sAnswerWaitAborted;
        wait.abortRef = &link;
        wait.spinUs = sSpinBudgetUs(link);
        const uint64_t startUs = aTime_GetMonotonicUSTicks();
        const bool got = link.inbound.awaitFirst(filter, ref, wait, out);
        if (got || timeoutMs > 0) {
            sRecordLatency(link, (aTime_GetMonotonicUSTicks() - startUs) * 1000);
        }
        return got;
    });
}

size_t aLink_DrainPackets(int32_t id, aPacketFilter filter, void* ref) {
    LinkRef link = aLinkManager_Record(id);
    return link ? link->inbound.drain(filter, ref) : 0;
}

aErr aLink_InstallUserPacketFilter(int32_t id, aPacketFilter filter, void* ref) {
    LinkRef link = aLinkManager_Record(id);
    if (!link) return aErrParam;
    const aErr err = aMutex_Lock(link->userFilterLock);
    if (err != aErrNone) return err;
    sSetUserFilter(link.get(), filter, ref);
    return aMutex_Unlock(link->userFilterLock);
}

aErr aLink_EnablePooledPackets(int32_t id, bool pooled) {
    LinkRef link = aLinkManager_Record(id);
    if (!link) return aErrParam;
    link->pooled = pooled;
    return aErrNone;
}

uint32_t aLink_GetStatus(int32_t id) {
    LinkRef link = aLinkManager_Record(id);
    return link ? link->status.load() : kLinkNoStream;
}
