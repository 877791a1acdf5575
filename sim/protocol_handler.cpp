/*
 * Turns one host frame into an Outcome for a module. handleFrame names the frame for the packet
 * counters and fault rules. A fault decision can restart the module, cut the link or stall it
 * before anything else happens. Otherwise the first link claims the route and heartbeats resume.
 * The frame then goes to sync, force-route or heartbeat handling, or by its command byte to module
 * info, slots, factory data, I2C, upgrade, or the UEI system, store and stream handlers.
 * heartbeatFrame and streamSamples build the unsolicited frames that the simulator's timers send.
 */
#include "protocol_handler.h"

#include <set>

#include "module_info.h"
#include "system_entity.h"
#include "uei_messages.h"

namespace zvsim {
namespace {

constexpr uint8_t kCmdHeartbeat = 0, kCmdSystem = 3, kCmdSlot = 4, kCmdI2C = 8, kCmdEcho = 23,
                  kCmdInfo = 73, kCmdStore = 92, kCmdStream = 93, kCmdFactory = 94,
                  kCmdUpgrade = 95;
constexpr uint8_t kHeartbeatAnswerUp = 2, kHeartbeatAnswerDown = 3;
constexpr uint8_t kStreamEnable = 1, kStreamDisable = 2;
// Wildcard in a stream key: it matches any module, command or index.
constexpr uint8_t kAny = 0xFF;
constexpr uint8_t kStoreSave = 0, kStoreFactoryReset = 1, kStoreLoad = 2;
constexpr uint8_t kUpgradeDataUei = 10;
// Upper bound on one assembled UEI bytes array: 16 << 20 = 16,777,216 bytes.
constexpr size_t kMaxUeiData = 16u << 20;

// A heartbeat is exactly two bytes, command 0 and then a state; ok and atEnd reject shorter and
// longer frames. state is written even when the result is false.
bool isHeartbeat(const Frame& f, uint8_t& state) {
    zv::ByteReader r = f.reader();
    const uint8_t command = r.u8();
    state = r.u8();
    return r.ok() && r.atEnd() && command == kCmdHeartbeat;
}

// Option bytes 0 to 6 pick a name by index, so 5 gives "write". Only the set form of option 10 is
// "data-uei", and every other byte is "unknown".
const char* upgradeKind(uint8_t optionByte) {
    static const char* const kinds[] = {"init", "data",  "load",  "prepare",
                                        "sum",  "write", "reboot"};
    if (optionByte < sizeof kinds / sizeof kinds[0]) return kinds[optionByte];
    if (optionByte == (kOptionSet | kUpgradeDataUei)) return "data-uei";
    return "unknown";
}

// The value word names the entity: bits 8 to 15 are the command and the low byte is the index, so
// 0x0300 is system entity 0. Only a set with index 0 and option 0 to 2 goes ahead, and a bad index
// is reported before a bad option. Success echoes the word.
void handleEntityStore(ModuleModel& m, const UeiRequest& req, Outcome& out) {
    uint32_t target = 0;
    aErr error = aErrNone;
    if (!req.set || req.index != 0 || req.option > kStoreLoad) {
        error = req.index != 0 ? aErrIndexRange : aErrInvalidOption;
    } else if (!valueU32(req, target)) {
        error = aErrSize;
    } else {
        const uint8_t command = static_cast<uint8_t>(target >> 8),
                      index = static_cast<uint8_t>(target);
        // An existing entity other than the system one gets a success answer with no change.
        if (index >= entityCount(m, command)) {
            error = aErrInvalidEntity;
        } else if (command == kCmdSystem) {
            // Only the system entity keeps settings; the others have none to move.
            if (req.option == kStoreSave) m.saved = m.settings;
            if (req.option == kStoreLoad) m.settings = m.saved;
            if (req.option == kStoreFactoryReset)
                m.settings = SystemSettings::factory(m.config().name);
        }
    }
    out.replies.push_back(error == aErrNone ? ueiAnswerU32(m.address(), req, target)
                                            : ueiError(m.address(), req, error));
}

// A get asks only whether any stream is active (option 1 answers 1 or 0). A set enables or
// disables a subscription key for the link that sent it.
void handleStreamControl(ModuleModel& m, const HandlerContext& ctx, const UeiRequest& req,
                         Outcome& out) {
    if (req.index != 0) {
        out.replies.push_back(ueiError(m.address(), req, aErrIndexRange));
        return;
    }
    if (req.get) {
        if (req.option != kStreamEnable) {
            out.replies.push_back(ueiError(m.address(), req, aErrInvalidOption));
            return;
        }
        out.replies.push_back(ueiAnswerU8(m.address(), req, m.streams.any() ? 1 : 0));
        return;
    }
    uint32_t key = 0;
    if (req.option != kStreamEnable && req.option != kStreamDisable) {
        out.replies.push_back(ueiError(m.address(), req, aErrInvalidOption));
        return;
    }
    if (!valueU32(req, key)) {
        out.replies.push_back(ueiError(m.address(), req, aErrSize));
        return;
    }
    if (req.option == kStreamEnable) {
        // Only the system entity streams here; other entities are refused as
        // a module refuses an entity it does not have.
        const StreamKey k = StreamKey::fromWord(key);
        const bool ours = k.module == m.address() || k.module == kAny;
        const bool streams = k.command == kCmdSystem || k.command == kAny;
        // Each part of the key must name this module, the system command and index 0, or be the
        // wildcard; anything else is refused before the table changes.
        if (!ours || !streams || (k.index != 0 && k.index != kAny)) {
            out.replies.push_back(ueiError(m.address(), req, aErrInvalidEntity));
            return;
        }
        m.streams.enable(key, ctx.connection);
    } else {
        // Disable does no entity check; the key goes to the table as given.
        m.streams.disable(key);
    }
    // This tells the simulator to start its stream timer if none is running.
    out.streamsChanged = true;
    out.replies.push_back(ueiAnswer(m.address(), req));
}

// When the module has no UEI data support, or the request is a get or has a nonzero index, the
// chunks are still parsed so that the error goes out only once. Otherwise bytesIn assembles the
// array, up to kMaxUeiData, and the upgrade machine takes the whole array at once.
void handleUpgradeData(ModuleModel& m, const UeiRequest& req, Outcome& out) {
    if (!m.config().ueiData || !req.set || req.index != 0) {
        UeiBytesChunk chunk;
        // One error answer for the whole array: at its last packet.
        if (!parseUeiBytesChunk(req, chunk) || !chunk.more)
            out.replies.push_back(
                ueiError(m.address(), req, req.index ? aErrIndexRange : aErrInvalidOption));
        return;
    }
    std::vector<uint8_t> bytes;
    aErr error = aErrNone;
    // Chunks that are not the last get no answer; the host hears back only on completion or
    // failure.
    switch (m.bytesIn.add(req, kMaxUeiData, bytes, error)) {
        case UeiBytesAssembler::Step::Incomplete:
            return;
        case UeiBytesAssembler::Step::Failed:
            out.replies.push_back(ueiError(m.address(), req, error));
            return;
        case UeiBytesAssembler::Step::Complete:
            error = m.upgrade.acceptData(bytes);
            out.replies.push_back(error == aErrNone ? ueiAnswer(m.address(), req)
                                                    : ueiError(m.address(), req, error));
    }
}

// Frames that parse as UEI requests take the UEI data path (option 10 or any get), and any other
// option is refused. All other frames go to the upgrade machine's own format. LOAD asks for a
// loader restart or starts the loader in place, as loadRestart says; REBOOT asks for a firmware
// restart.
void handleUpgrade(ModuleModel& m, const Frame& frame, const FaultDecision& faults, Outcome& out) {
    UeiRequest req;
    if (parseUeiRequest(frame, req)) {
        if (req.option == kUpgradeDataUei || req.get)
            handleUpgradeData(m, req, out);
        else
            out.replies.push_back(ueiError(m.address(), req, aErrInvalidOption));
        return;
    }
    UpgradeMachine::Result r = m.upgrade.handle(m.address(), frame, faults);
    if (r.reply) out.replies.push_back(*r.reply);
    if (r.event == UpgradeMachine::Event::Load) {
        if (m.config().loadRestart)
            out.restart = RestartKind::Loader;
        else
            m.startLoaderInPlace();
    }
    if (r.event == UpgradeMachine::Event::Reboot) out.restart = RestartKind::Firmware;
}

// The first byte is the command. Echo returns the frame unchanged except for the address, which
// becomes this module's. Any other unknown command that is not a UEI request gets no reply.
void handleCommand(ModuleModel& m, const HandlerContext& ctx, const Frame& frame,
                   const FaultDecision& faults, Outcome& out) {
    zv::ByteReader r = frame.reader();
    const uint8_t command = r.u8();
    std::optional<Frame> reply;
    switch (command) {
        case kCmdEcho:
            out.replies.push_back(frame);
            out.replies.back().address = m.address();
            return;
        case kCmdInfo:
            reply = handleModuleInfo(m, frame);
            break;
        case kCmdSlot:
            reply = m.slots.handle(m.address(), frame);
            break;
        case kCmdFactory:
            reply = m.factory.handle(m.address(), frame);
            break;
        case kCmdI2C:
            reply = m.i2c.handle(m.address(), frame, ctx.i2cPresent);
            break;
        case kCmdUpgrade:
            handleUpgrade(m, frame, faults, out);
            return;
        default: {
            UeiRequest req;
            if (!parseUeiRequest(frame, req)) return;  // nothing a module answers
            if (command == kCmdSystem)
                handleSystemRequest(m, ctx, req, out);
            else if (command == kCmdStore)
                handleEntityStore(m, req, out);
            else if (command == kCmdStream)
                handleStreamControl(m, ctx, req, out);
            else
                out.replies.push_back(ueiError(m.address(), req, aErrInvalidEntity));
            return;
        }
    }
    if (reply) out.replies.push_back(*reply);
}

}  // namespace

// The name keys the packet counters and the fault rules. The two special addresses are checked
// before the content, and a frame shorter than two bytes that is not a heartbeat is "unknown". For
// other commands, only the plain get and plain set patterns of the option byte are named.
std::string classifyFrame(const Frame& f) {
    if (f.address == kAddressEcho) return "sync";
    if (f.address == kForceRoute) return "force-route";
    uint8_t state = 0;
    if (isHeartbeat(f, state)) return "hb";
    zv::ByteReader r = f.reader();
    const uint8_t command = r.u8();
    const uint8_t optionByte = r.u8();
    if (!r.ok()) return "unknown";
    switch (command) {
        case kCmdEcho:
            return "echo";
        case kCmdInfo:
            return "info";
        case kCmdSlot:
            return "slot";
        case kCmdFactory:
            return "factory";
        case kCmdI2C:
            return "i2c";
        case kCmdUpgrade:
            return upgradeKind(optionByte);
        case kCmdStore:
            return "store";
        case kCmdStream:
            return "stream";
        default:
            if ((optionByte & kOptionSetAnswer) == kOptionGet) return "get";
            if ((optionByte & kOptionSetAnswer) == kOptionSet) return "set";
            return "unknown";
    }
}

Outcome handleFrame(ModuleModel& m, const HandlerContext& ctx, const Frame& frame) {
    Outcome out;
    const std::string kind = classifyFrame(frame);
    m.countPacket(kind);
    // Counting comes before the fault rules, so a frame that triggers a fault is still counted
    // under its kind.
    const FaultDecision faults = m.faults.onPacket(kind);
    // Faults are checked in the order restart, cut, stall. Each returns before the route is
    // claimed or any reply is built.
    if (faults.restart) {
        out.restart = RestartKind::Fault;  // the packet dies with the module
        return out;
    }
    if (faults.dropLink) {
        out.dropLink = true;
        return out;
    }
    if (faults.stall) {
        out.stall = true;
        out.stallMs = faults.stallMs;
        return out;
    }
    // The first link to get a frame past the fault checks becomes the route for unsolicited
    // packets. A frame from that link turns heartbeats back on after the module gave up.
    if (m.routeConnection == 0) m.routeConnection = ctx.connection;
    if (m.routeConnection == ctx.connection && !m.heartbeat.active) {
        m.heartbeat.active = true;
        m.heartbeat.missedInRow = 0;
    }

    uint8_t state = 0;
    if (frame.address == kAddressEcho) {
        // The sync answer is an empty frame from this module's address.
        out.replies.push_back(FrameWriter(m.address()).finish());
    } else if (frame.address == kForceRoute) {
        zv::ByteReader r = frame.reader();
        const uint8_t on = r.u8();
        // A nonzero byte moves the route to this link. Zero releases the route only if this link
        // holds it, and an empty frame changes nothing.
        if (r.ok() && on) m.routeConnection = ctx.connection;
        if (r.ok() && !on && m.routeConnection == ctx.connection) m.routeConnection = 0;
    } else if (isHeartbeat(frame, state)) {
        // An answer counts only while a heartbeat is pending and its state is 2 or 3; the state is
        // not compared with the one sent.
        if ((state == kHeartbeatAnswerUp || state == kHeartbeatAnswerDown) && m.heartbeat.pending) {
            m.heartbeat.pending = false;
            m.heartbeat.missedInRow = 0;
            ++m.heartbeat.answered;
        }
    } else if (frame.length > 0) {
        handleCommand(m, ctx, frame, faults, out);
    }
    // dropReply discards only the replies; restarts, setting changes and stream changes from the
    // frame still take effect.
    if (faults.dropReply) out.replies.clear();
    out.replyDelayMs = faults.delayReplyMs;
    return out;
}

// Two bytes: command 0 and nextState, which heartbeatTick flips between 0 and 1 after each send.
Frame heartbeatFrame(const ModuleModel& m) {
    FrameWriter w(m.address());
    w.u8(kCmdHeartbeat).u8(m.heartbeat.nextState);
    return w.finish();
}

// For each subscription, each system option that matches the key and has a value gives one sample
// on that subscription's link. The timestamp is uptime in microseconds, so 2,500 ms of uptime
// gives 2,500,000.
std::vector<std::pair<uint32_t, Frame>> streamSamples(const ModuleModel& m, uint64_t nowMs) {
    std::vector<std::pair<uint32_t, Frame>> samples;
    const uint64_t timestampUs = m.uptimeMs(nowMs) * 1000;
    // One sample per option and link, however many of the link's keys cover it.
    std::set<std::pair<uint32_t, uint8_t>> sent;
    for (const StreamSubscription& s : m.streams.subscriptions()) {
        const StreamKey key = StreamKey::fromWord(s.key);
        for (const SystemOption& option : systemOptions()) {
            uint32_t value = 0;
            OptionType type{};
            // The pair is marked as sent only after the key matches and the value is read, so a
            // key that covers nothing does not block a later key.
            if (!key.matches(m.address(), kCmdSystem, option.code, 0) ||
                !systemValue(m, option.code, nowMs, value, type) ||
                !sent.emplace(s.connection, option.code).second)
                continue;
            if (option.code == sysopt::kIdentifier) {
                // A subindexed stream: one sample per word, the word number as
                // subindex (the parameter of the word's get).
                for (uint8_t word = 0; word < sysopt::kIdentifierWords; ++word)
                    samples.emplace_back(s.connection,
                                         streamSample(m.address(), kCmdSystem, option.code, 0,
                                                      kStreamTypeSubindexU32, timestampUs,
                                                      m.config().identifier[word], word));
                continue;
            }
            // U8 options stream as 8-bit samples and every other type as 32-bit.
            const uint8_t streamType = type == OptionType::U8 ? kStreamTypeU8 : kStreamTypeU32;
            samples.emplace_back(s.connection, streamSample(m.address(), kCmdSystem, option.code, 0,
                                                            streamType, timestampUs, value));
        }
    }
    return samples;
}

}  // namespace zvsim
