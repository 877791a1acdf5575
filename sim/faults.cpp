/*
 * Parses fault rules from module keys and decides, packet by packet, which faults fire.
 * parseFaultRule turns text such as "get@2" or "stall%5:300" into a FaultRule. A FaultPlan counts
 * packets per kind plus an "any" total in onPacket, and serial blocks in onSerialBlock, matching
 * each counter against its rules through hits. Corrupt-serial rules are matched only by
 * onSerialBlock, all other types only by onPacket.
 */
#include "faults.h"

#include <algorithm>
#include <cstdlib>

namespace zvsim {
namespace {

// Fault types that fit only one packet kind; parseFaultRule forces the rule onto that kind, so
// "wrong-count=@3" needs no kind.
const char* impliedKind(FaultType type) {
    switch (type) {
        case FaultType::WrongCount:
            return "data";
        case FaultType::CorruptSum:
            return "sum";
        case FaultType::RefusePrepare:
            return "prepare";
        case FaultType::CorruptSerial:
            return "serial";
        default:
            return nullptr;
    }
}

// Decimal only, and zero is refused, which keeps hits from taking a modulo by zero.
bool parseCount(const std::string& text, uint32_t& value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
    if (v == 0 || v > 0xFFFFFFFFul) return false;
    value = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

const std::vector<std::string>& packetKindNames() {
    static const std::vector<std::string> names = {
        "sync",    "force-route", "hb",     "get",    "set",     "info",    "echo", "slot",
        "factory", "i2c",         "stream", "store",  "init",    "prepare", "data", "data-uei",
        "sum",     "write",       "load",   "reboot", "unknown", "any"};
    return names;
}

// Splits at the first '@' or '%': the part before is the kind, '%' means every Nth and '@' only
// the Nth. An optional ":MS" after the count, as in "get@2:500", is allowed only for stall and
// delay-reply; "0" is taken as written and leaves ms as FaultRule{} set it, since parseCount
// refuses zero.
bool parseFaultRule(FaultType type, const std::string& text, FaultRule& rule, std::string& error) {
    rule = FaultRule{};
    rule.type = type;
    const size_t mark = text.find_first_of("@%");
    if (mark == std::string::npos) {
        error = "fault '" + text + "' needs @N or %N";
        return false;
    }
    rule.kind = text.substr(0, mark);
    rule.every = text[mark] == '%';
    std::string count = text.substr(mark + 1);
    const size_t colon = count.find(':');
    if (colon != std::string::npos) {
        if (type != FaultType::Stall && type != FaultType::DelayReply) {
            error = "only stall and delay-reply take a duration: '" + text + "'";
            return false;
        }
        const std::string ms = count.substr(colon + 1);
        count = count.substr(0, colon);
        if (ms != "0" && !parseCount(ms, rule.ms)) {
            error = "bad stall duration in '" + text + "'";
            return false;
        }
    }
    if (!parseCount(count, rule.n)) {
        error = "bad count in fault '" + text + "'";
        return false;
    }
    // For single-kind types an empty kind or the matching kind is accepted, and the name list is
    // skipped because "serial" is not in it.
    const char* implied = impliedKind(type);
    if (implied) {
        if (!rule.kind.empty() && rule.kind != implied) {
            error = "fault '" + text + "' applies to " + implied + " only";
            return false;
        }
        rule.kind = implied;
        return true;
    }
    const auto& names = packetKindNames();
    if (std::find(names.begin(), names.end(), rule.kind) == names.end()) {
        error = "unknown packet kind '" + rule.kind + "' in fault '" + text + "'";
        return false;
    }
    return true;
}

// With n = 3, a %-rule fires at counts 3, 6, 9 and so on, an @-rule at 3 only.
bool FaultPlan::hits(const FaultRule& rule, uint64_t count) {
    return rule.every ? count % rule.n == 0 : count == rule.n;
}

// With no rules nothing is counted. Every matching rule adds to injected_ and sets its flag, so
// several faults can combine on one packet; of two stall or delay rules the later one's ms wins.
FaultDecision FaultPlan::onPacket(const std::string& kind) {
    FaultDecision d;
    if (rules_.empty()) return d;
    const uint64_t count = ++counts_[kind];
    const uint64_t any = ++counts_["any"];
    for (const FaultRule& rule : rules_) {
        if (rule.type == FaultType::CorruptSerial) continue;
        const bool matches =
            rule.kind == "any" ? hits(rule, any) : rule.kind == kind && hits(rule, count);
        if (!matches) continue;
        ++injected_;
        switch (rule.type) {
            case FaultType::DropReply:
                d.dropReply = true;
                break;
            case FaultType::WrongCount:
                d.wrongCount = true;
                break;
            case FaultType::CorruptSum:
                d.corruptSum = true;
                break;
            case FaultType::RefusePrepare:
                d.refusePrepare = true;
                break;
            case FaultType::Stall:
                d.stall = true;
                d.stallMs = rule.ms;
                break;
            case FaultType::DropLink:
                d.dropLink = true;
                break;
            case FaultType::DelayReply:
                d.delayReplyMs = rule.ms;
                break;
            case FaultType::Restart:
                d.restart = true;
                break;
            case FaultType::CorruptSerial:
                break;
        }
    }
    return d;
}

// Unlike onPacket, the block counter advances even with no rules, and several rules hitting one
// block add only one to injected_.
bool FaultPlan::onSerialBlock() {
    bool hit = false;
    ++serialBlocks_;
    for (const FaultRule& rule : rules_) {
        if (rule.type == FaultType::CorruptSerial && hits(rule, serialBlocks_)) hit = true;
    }
    if (hit) ++injected_;
    return hit;
}

}  // namespace zvsim
