/*
 * Answers get and set requests to one module's system entity, queueing replies and any restart in
 * the outcome. Each request is first checked against the option table for index, existence and its
 * get or set flag; then the option type picks the path: byte arrays go out as chunked packets or
 * are collected through the module's bytes assembler, calls act on the settings, and numeric
 * options are read through systemValue or stored through setNumeric. Sets change only the live
 * settings; the save call copies them to the saved settings.
 */
#include "system_entity.h"

namespace zvsim {
namespace {

// 16 words of 4 bytes, so at most 64 bytes.
constexpr size_t kPowerConfigLimit = kMaxPowerConfigWords * 4;

// The table's only Bytes options are power configuration and name, which is why callers
// dereference the result for any Bytes option.
std::vector<uint8_t>* bytesSetting(ModuleModel& m, uint8_t option) {
    if (option == sysopt::kName) return &m.settings.name;
    if (option == sysopt::kPowerBehaviorConfig) return &m.settings.powerConfig;
    return nullptr;
}

// Nothing is answered until the assembler has the last chunk or fails. A complete power
// configuration must be whole 4-byte words, so 10 bytes draw a size error and keep the old value;
// a complete value replaces the stored one entirely.
void handleBytesSet(ModuleModel& m, const UeiRequest& req, Outcome& out) {
    const size_t limit = req.option == sysopt::kName ? kMaxNameLength : kPowerConfigLimit;
    std::vector<uint8_t> bytes;
    aErr error = aErrNone;
    switch (m.bytesIn.add(req, limit, bytes, error)) {
        case UeiBytesAssembler::Step::Incomplete:
            return;
        case UeiBytesAssembler::Step::Failed:
            out.replies.push_back(ueiError(m.address(), req, error));
            return;
        case UeiBytesAssembler::Step::Complete:
            break;
    }
    if (req.option == sysopt::kPowerBehaviorConfig && bytes.size() % 4 != 0) {
        out.replies.push_back(ueiError(m.address(), req, aErrSize));
        return;
    }
    *bytesSetting(m, req.option) = bytes;
    out.replies.push_back(ueiAnswer(m.address(), req));
}

void setNumeric(ModuleModel& m, const HandlerContext& ctx, uint8_t option, uint32_t value) {
    switch (option) {
        // The router address lives in the model, not in the stored values, and systemValue answers
        // it from there.
        case sysopt::kRouter:
            m.routerAddress = static_cast<uint8_t>(value);
            break;
        case sysopt::kRouteToMe:
            // Unsolicited packets of this module (and of the modules behind
            // it) go to the link that asked.
            m.routeToMe = value != 0;
            // Clearing the flag leaves the last connection in place.
            if (m.routeToMe) m.routeConnection = ctx.connection;
            break;
        default:
            // Any other numeric option lands in the stored values, inserting it if absent.
            m.settings.values[option] = value;
    }
}

void handleCall(ModuleModel& m, const UeiRequest& req, Outcome& out) {
    switch (req.option) {
        // Identity values are not part of the settings, so they are not saved.
        case sysopt::kSave:
            m.saved = m.settings;
            break;
        case sysopt::kReset:
            // The answer below is still queued; acting on the restart is left to whoever reads the
            // outcome.
            out.restart = RestartKind::Same;
            break;
        case sysopt::kFactoryReset:
            // Live and saved settings both return to the table's factory values, with the
            // configured module name.
            m.settings = SystemSettings::factory(m.config().name);
            m.saved = m.settings;
            break;
        default:  // logEvents: nothing to log
            break;
    }
    out.replies.push_back(ueiAnswer(m.address(), req));
}

}  // namespace

// False for options the table lacks, cannot get, or that are not numeric; otherwise the type comes
// from the table and the value from module state or the stored values, with 0 for a code never
// stored.
bool systemValue(const ModuleModel& m, uint8_t option, uint64_t nowMs, uint32_t& value,
                 OptionType& type) {
    const SystemOption* info = findSystemOption(option);
    if (!info || !info->get || (info->type != OptionType::U8 && info->type != OptionType::U32))
        return false;
    type = info->type;
    switch (option) {
        case sysopt::kModule:
            value = m.address();
            break;
        case sysopt::kRouter:
            value = m.routerAddress;
            break;
        case sysopt::kVersion:
            value = m.version();
            break;
        case sysopt::kModel:
            value = m.config().model;
            break;
        case sysopt::kSerial:
            value = m.serial();
            break;
        case sysopt::kUptime:
            // Whole seconds; 1999 ms reads as 1.
            value = static_cast<uint32_t>(m.uptimeMs(nowMs) / 1000);
            break;
        case sysopt::kBuild:
            value = m.build();
            break;
        case sysopt::kProtocolFeatures:
            value = m.protocolFeatures();
            break;
        case sysopt::kIdentifier:  // the first word; a stream carries all four
            value = m.config().identifier[0];
            break;
        case sysopt::kTemperature: {
            // A live reading (micro-degrees) so streamed values change: the
            // stored value plus a ramp of 0.01 degrees per 100 ms over 1 degree.
            auto it = m.settings.values.find(option);
            const uint32_t base = it == m.settings.values.end() ? 0 : it->second;
            // At 12345 ms of uptime, 12345 / 100 % 100 is 23, adding 230000 to the factory
            // 31000000 for 31.23 degrees; the ramp repeats every 10 seconds.
            value = base + static_cast<uint32_t>(m.uptimeMs(nowMs) / 100 % 100) * 10000u;
            break;
        }
        default: {
            auto it = m.settings.values.find(option);
            value = it == m.settings.values.end() ? 0 : it->second;
        }
    }
    return true;
}

aErr systemOptionStatus(uint8_t option, uint8_t index, uint8_t flags) {
    // Only index 0 exists for system options.
    if (index != 0) return aErrIndexRange;
    const SystemOption* info = findSystemOption(option);
    if (!info) return aErrInvalidOption;
    if ((flags & kOptionGet) && !info->get) return aErrInvalidOption;
    if ((flags & kOptionSet) && !info->set) return aErrInvalidOption;
    return aErrNone;
}

void handleSystemRequest(ModuleModel& m, const HandlerContext& ctx, const UeiRequest& req,
                         Outcome& out) {
    const uint8_t address = m.address();
    const aErr status =
        systemOptionStatus(req.option, req.index, req.get ? kOptionGet : kOptionSet);
    if (status != aErrNone) {
        out.replies.push_back(ueiError(address, req, status));
        return;
    }
    // Not null here because the status check rejected unknown options.
    const SystemOption& info = *findSystemOption(req.option);
    if (req.get) {
        if (info.type == OptionType::Bytes) {
            const std::vector<uint8_t>* bytes = bytesSetting(m, req.option);
            for (const Frame& f : ueiBytesAnswer(address, req, *bytes)) out.replies.push_back(f);
            return;
        }
        uint32_t value = 0;
        OptionType type = info.type;
        // An empty value asks for word 0; a value that is not exactly one byte is a size error,
        // and a word past the fourth is out of range.
        if (req.option == sysopt::kIdentifier) {
            // The parameter byte picks the word.
            uint8_t word = 0;
            if (!req.value.empty() && !valueU8(req, word)) {
                out.replies.push_back(ueiError(address, req, aErrSize));
                return;
            }
            if (word >= sysopt::kIdentifierWords) {
                out.replies.push_back(ueiError(address, req, aErrIndexRange));
                return;
            }
            out.replies.push_back(ueiAnswerU32(address, req, m.config().identifier[word]));
            return;
        }
        // The result goes unchecked: Bytes gets returned above and every Call option in the table
        // refuses get, so the option here is numeric and the call succeeds.
        systemValue(m, req.option, ctx.nowMs, value, type);
        out.replies.push_back(type == OptionType::U8
                                  ? ueiAnswerU8(address, req, static_cast<uint8_t>(value))
                                  : ueiAnswerU32(address, req, value));
        return;
    }
    if (info.type == OptionType::Bytes) {
        handleBytesSet(m, req, out);
        return;
    }
    if (info.type == OptionType::Call) {
        handleCall(m, req, out);
        return;
    }
    // A set value must have exactly the option's width, 1 byte for U8 or 4 for U32; the stored
    // value is echoed in the answer.
    uint8_t v8 = 0;
    uint32_t v32 = 0;
    const bool sized = info.type == OptionType::U8 ? valueU8(req, v8) : valueU32(req, v32);
    if (!sized) {
        out.replies.push_back(ueiError(address, req, aErrSize));
        return;
    }
    setNumeric(m, ctx, req.option, info.type == OptionType::U8 ? v8 : v32);
    out.replies.push_back(info.type == OptionType::U8 ? ueiAnswerU8(address, req, v8)
                                                      : ueiAnswerU32(address, req, v32));
}

}  // namespace zvsim
