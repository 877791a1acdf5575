/*
 * Turns command-line options and configuration files into a SimConfig with one ModuleConfig per
 * simulated module, then checks the set as a whole. parseCommandLine walks argv in order; --module
 * strings go through parseModuleKeys and --config files through parseConfigFile, and both pass
 * each key=value pair to applyModuleKey, while settings outside a module go to applyGlobalKey. The
 * value parsers return false on bad text and, where they take an error string, fill it.
 * validateConfig must run after all parsing, since it checks what single keys cannot see:
 * duplicate serials, addresses, router links and the USB directory.
 */
#include "config.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "system_options.h"

namespace zvsim {
namespace {

// Accepts decimal, 0x hexadecimal and leading-0 octal, since strtoull runs with base 0. Signs are
// refused up front because strtoull would turn "-1" into the largest value instead of failing. The
// text fails on overflow (errno), on trailing characters or above max, and value is written only
// on success.
bool parseNumber(const std::string& text, uint64_t max, uint64_t& value) {
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v > max) return false;
    value = v;
    return true;
}

// Parses into any unsigned field with a per-key cap. The default max is the all-ones value of T,
// so for a uint8_t T it is 255 and "256" fails; callers pass a smaller max to narrow the range, as
// restart-ms does with 600000. On failure out is untouched and error names the key and the text.
template <typename T>
bool number(const std::string& key, const std::string& text, T& out, std::string& error,
            uint64_t max = static_cast<T>(~T{0})) {
    uint64_t v = 0;
    if (!parseNumber(text, max, v)) {
        error = "bad value for " + key + ": '" + text + "'";
        return false;
    }
    out = static_cast<T>(v);
    return true;
}

// Serial numbers are always read as hexadecimal, with or without a 0x prefix, and at most 8 digits
// so they fit 32 bits. Zero is refused because the rest of the file uses serial 0 to mean a module
// without serial= and behind 0 to mean directly attached.
bool parseSerial(const std::string& text, uint32_t& serial) {
    std::string hex = text;
    if (hex.rfind("0x", 0) == 0 || hex.rfind("0X", 0) == 0) hex = hex.substr(2);
    if (hex.empty() || hex.size() > 8 ||
        hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    serial = static_cast<uint32_t>(std::strtoul(hex.c_str(), nullptr, 16));
    return serial != 0;
}

// Two forms are accepted. MAJOR.MINOR.PATCH must be exactly three numbers: the trailing %c makes
// sscanf return 4 when anything follows, as in "2.12.5x", which then falls to the second form.
// Each part is at most 255 and is packed by packVersion. The second form is a raw word that must
// start with 0x, so a plain decimal such as "12" fails both.
bool parseVersion(const std::string& text, uint32_t& word) {
    unsigned major = 0, minor = 0, patch = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%u.%u.%u%c", &major, &minor, &patch, &tail) == 3) {
        if (major > 255 || minor > 255 || patch > 255) return false;
        word = packVersion(major, minor, patch);
        return true;
    }
    uint64_t v = 0;
    if (text.rfind("0x", 0) != 0 || !parseNumber(text, 0xFFFFFFFFu, v)) return false;
    word = static_cast<uint32_t>(v);
    return true;
}

// W0:W1:W2:W3, each up to 8 hexadecimal digits.
bool parseIdentifier(const std::string& text, std::array<uint32_t, 4>& words) {
    size_t start = 0;
    for (size_t i = 0; i < words.size(); ++i) {
        const size_t colon = text.find(':', start);
        // Exactly four fields: a colon must follow each of the first three and none may follow the
        // fourth, so "1:2:3" and "1:2:3:4:5" both fail.
        if ((colon == std::string::npos) != (i + 1 == words.size())) return false;
        // For the last field colon is npos, and substr then reads to the end of the text.
        std::string hex = text.substr(start, colon == std::string::npos ? colon : colon - start);
        if (hex.rfind("0x", 0) == 0 || hex.rfind("0X", 0) == 0) hex = hex.substr(2);
        if (hex.empty() || hex.size() > 8 ||
            hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return false;
        words[i] = static_cast<uint32_t>(std::strtoul(hex.c_str(), nullptr, 16));
        start = colon + 1;
    }
    return true;
}

// An empty value counts as true so that a bare key such as usb or busy in a --module list switches
// the flag on.
bool parseFlag(const std::string& key, const std::string& text, bool& out, std::string& error) {
    if (text.empty() || text == "1" || text == "yes" || text == "on") {
        out = true;
    } else if (text == "0" || text == "no" || text == "off") {
        out = false;
    } else {
        error = "bad value for " + key + ": '" + text + "' (use 0 or 1)";
        return false;
    }
    return true;
}

// Reads pairs of hex digits, so "0A0b" gives {0x0A, 0x0B}. An odd length fails before out is
// cleared; an empty text yields no bytes and succeeds.
bool parseHexBytes(const std::string& text, std::vector<uint8_t>& out) {
    if (text.size() % 2) return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        const std::string pair = text.substr(i, 2);
        if (pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
        out.push_back(static_cast<uint8_t>(std::strtoul(pair.c_str(), nullptr, 16)));
    }
    return true;
}

// Fault keys append instead of replacing, so repeating a key stacks several rules on one module.
bool addFault(FaultType type, const std::string& text, ModuleConfig& m, std::string& error) {
    FaultRule rule;
    if (!parseFaultRule(type, text, rule, error)) return false;
    m.faults.push_back(rule);
    return true;
}

// Each call builds the whole table of setters; the lambdas capture key, value, m and error by
// reference and only the one found for key runs. Keys other than fault keys overwrite their field,
// so the last occurrence wins. A failing setter may already have written part of m, as name and
// image do before their checks.
bool applyModuleKey(const std::string& key, const std::string& value, ModuleConfig& m,
                    std::string& error) {
    using Setter = std::function<bool()>;
    const std::map<std::string, Setter> setters = {
        {"serial",
         [&] {
             if (parseSerial(value, m.serial)) return true;
             error = "bad serial number '" + value + "' (up to 8 hex digits, not 0)";
             return false;
         }},
        {"model", [&] { return number(key, value, m.model, error); }},
        {"address", [&] { return number(key, value, m.address, error); }},
        {"version",
         [&] {
             if (parseVersion(value, m.version)) return true;
             error = "bad version '" + value + "' (MAJOR.MINOR.PATCH or 0xWORD)";
             return false;
         }},
        {"build", [&] { return number(key, value, m.build, error); }},
        {"name",
         [&] {
             m.name = value;
             if (m.name.size() <= kMaxNameLength) return true;
             error = "name longer than 32 bytes";
             return false;
         }},
        {"identifier",
         [&] {
             if (parseIdentifier(value, m.identifier)) return true;
             error = "identifier takes W0:W1:W2:W3 (hexadecimal words)";
             return false;
         }},
        {"image",
         [&] {
             m.imagePath = value;
             if (!value.empty()) return true;
             error = "image needs a path";
             return false;
         }},
        {"next-version",
         [&] {
             // Parsed into a local and stored only on success, so a bad value leaves any earlier
             // next-version in place.
             uint32_t w = 0;
             if (!parseVersion(value, w)) {
                 error = "bad version '" + value + "'";
                 return false;
             }
             m.nextVersion = w;
             return true;
         }},
        {"next-build",
         [&] {
             uint32_t b = 0;
             if (!number(key, value, b, error)) return false;
             m.nextBuild = b;
             return true;
         }},
        {"block-size", [&] { return number(key, value, m.blockSize, error); }},
        {"load-base", [&] { return number(key, value, m.loadBase, error); }},
        {"uei-data", [&] { return parseFlag(key, value, m.ueiData, error); }},
        {"pooled", [&] { return parseFlag(key, value, m.pooled, error); }},
        {"loader-serial",
         [&] {
             // Both spellings select the blank loader serial; any other text, empty included, is
             // an error.
             if (value == "blank" || value == "deaddead") {
                 m.loaderBlankSerial = true;
             } else if (value == "self") {
                 m.loaderBlankSerial = false;
             } else {
                 error = "loader-serial takes blank or self";
                 return false;
             }
             return true;
         }},
        {"load-reply", [&] { return parseFlag(key, value, m.loadReply, error); }},
        {"load-restart", [&] { return parseFlag(key, value, m.loadRestart, error); }},
        {"restart-ms", [&] { return number(key, value, m.restartMs, error, 600000); }},
        {"hb-ms", [&] { return number(key, value, m.heartbeatMs, error, 600000); }},
        {"stream-ms",
         [&] {
             // Like restart-ms and hb-ms this is capped at 600000 ms, ten minutes; the floor of 10
             // ms applies only here, so hb-ms may still be 0.
             if (!number(key, value, m.streamMs, error, 600000)) return false;
             if (m.streamMs >= 10) return true;
             error = "stream-ms must be at least 10";
             return false;
         }},
        {"stores", [&] { return number(key, value, m.stores, error, 16); }},
        {"slots", [&] { return number(key, value, m.slotsPerStore, error, 64); }},
        {"slot-capacity", [&] { return number(key, value, m.slotCapacity, error); }},
        {"factory",
         [&] {
             // Splits at the first colon, so "3:0A0B" stores the bytes 0A 0B as factory item 3.
             // The id must be at most 15 and the data at most 4096 bytes; any failure, including
             // one number already reported, is replaced by the single usage message. A repeated id
             // overwrites the earlier bytes.
             const size_t colon = value.find(':');
             uint8_t id = 0;
             std::vector<uint8_t> bytes;
             if (colon == std::string::npos ||
                 !number(key, value.substr(0, colon), id, error, 15) ||
                 !parseHexBytes(value.substr(colon + 1), bytes) || bytes.size() > 4096) {
                 error = "factory takes ID:HEXBYTES (ID 0 to 15, at most 4096 bytes)";
                 return false;
             }
             m.factoryData[id] = bytes;
             return true;
         }},
        {"tcp",
         [&] {
             // The attachment is switched on even if the port then fails to parse; an empty value
             // keeps the port ModuleConfig starts with.
             m.tcp = true;
             return value.empty() || number(key, value, m.tcpPort, error);
         }},
        {"multicast", [&] { return parseFlag(key, value, m.multicast, error); }},
        {"serial-pty",
         [&] {
             // The link path is taken as given, empty included.
             m.serialPty = true;
             m.serialLink = value;
             return true;
         }},
        {"node",
         [&] {
             m.node = true;
             // An empty value keeps the node template ModuleConfig starts with.
             if (!value.empty()) m.nodeTemplate = value;
             return true;
         }},
        {"usb", [&] { return parseFlag(key, value, m.usb, error); }},
        {"behind",
         [&] {
             // Only the router's serial syntax is checked here; validateConfig checks that such a
             // module exists and is directly attached.
             if (parseSerial(value, m.behind)) return true;
             error = "bad router serial number '" + value + "'";
             return false;
         }},
        {"busy", [&] { return parseFlag(key, value, m.busy, error); }},
        {"drop-reply", [&] { return addFault(FaultType::DropReply, value, m, error); }},
        {"wrong-count", [&] { return addFault(FaultType::WrongCount, value, m, error); }},
        {"corrupt-sum", [&] { return addFault(FaultType::CorruptSum, value, m, error); }},
        {"refuse-prepare", [&] { return addFault(FaultType::RefusePrepare, value, m, error); }},
        {"stall", [&] { return addFault(FaultType::Stall, value, m, error); }},
        {"drop-link", [&] { return addFault(FaultType::DropLink, value, m, error); }},
        {"delay-reply", [&] { return addFault(FaultType::DelayReply, value, m, error); }},
        {"corrupt-serial", [&] { return addFault(FaultType::CorruptSerial, value, m, error); }},
        {"restart", [&] { return addFault(FaultType::Restart, value, m, error); }},
    };
    // Unknown keys are errors rather than being ignored, so a misspelt key stops the run.
    auto it = setters.find(key);
    if (it == setters.end()) {
        error = "unknown module key '" + key + "'";
        return false;
    }
    return it->second();
}

// Handles settings outside any module. Addresses are checked with inet_pton as IPv4 dotted text
// but stored as the original string; probe is only a scratch target. Port and verbose values
// return straight from their parser, the other branches reach the shared true.
bool applyGlobalKey(const std::string& key, const std::string& value, SimConfig& c,
                    std::string& error) {
    in_addr probe{};
    if (key == "report") {
        c.reportPath = value;
    } else if (key == "multicast-group") {
        if (inet_pton(AF_INET, value.c_str(), &probe) != 1) {
            error = "bad multicast group '" + value + "'";
            return false;
        }
        c.multicastGroup = value;
    } else if (key == "multicast-port") {
        return number(key, value, c.multicastPort, error);
    } else if (key == "multicast-reply-port") {
        return number(key, value, c.multicastReplyPort, error);
    } else if (key == "tcp-bind") {
        if (inet_pton(AF_INET, value.c_str(), &probe) != 1) {
            error = "bad bind address '" + value + "'";
            return false;
        }
        c.tcpBind = value;
    } else if (key == "usb-dir") {
        c.usbDir = value;
    } else if (key == "verbose") {
        return parseFlag(key, value, c.verbose, error);
    } else {
        error = "unknown setting '" + key + "'";
        return false;
    }
    return true;
}

// Strips spaces, tabs and carriage returns, the last so that files with CRLF endings parse; an
// all-blank string becomes empty.
std::string trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    const size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Splits at the first sep only, so a value may itself contain '='. Without sep the whole item is
// the key and the value is empty, which the flag and attachment setters read as a bare key.
void splitKeyValue(const std::string& item, std::string& key, std::string& value, char sep) {
    const size_t eq = item.find(sep);
    key = trim(item.substr(0, eq));
    value = eq == std::string::npos ? std::string() : trim(item.substr(eq + 1));
}

// Every module starts from ModuleConfig's defaults with version 2.12.5, which packs to 0x2C000005.
ModuleConfig defaultModule() {
    ModuleConfig m;
    m.version = packVersion(2, 12, 5);
    return m;
}

}  // namespace

// Two layouts. Versions up to 2.14 use the old form: major in the top 4 bits, minor in the next 4,
// patch in the low byte, so 2.12.5 gives 0x2C000005. Later versions set the top byte to 0x2F and
// put major, minor and patch in one byte each, so 3.1.0 gives 0x2F030100.
uint32_t packVersion(unsigned major, unsigned minor, unsigned patch) {
    if (major > 2 || (major == 2 && minor > 14))
        return 0x2F000000u | (major & 0xFF) << 16 | (minor & 0xFF) << 8 | (patch & 0xFF);
    return (major & 0xF) << 28 | (minor & 0xF) << 24 | (patch & 0xFF);
}

// Reverses packVersion. A top nibble below 2, or 2 with a second nibble below 15, marks the old
// layout; a 0x2F top byte has top 2 and second 15, so it reads as the byte layout: 0x2F030100
// prints 3.1.0 and 0x2C000005 prints 2.12.5.
std::string versionText(uint32_t w) {
    const unsigned top = w >> 28, second = (w >> 24) & 0xF;
    const bool legacy = top < 2 || (top == 2 && second < 15);
    char buf[32];
    if (legacy)
        std::snprintf(buf, sizeof buf, "%u.%u.%u", top, second, w & 0xFFFFFF);
    else
        std::snprintf(buf, sizeof buf, "%u.%u.%u", (w >> 16) & 0xFF, (w >> 8) & 0xFF, w & 0xFF);
    return buf;
}

// KEYS is one comma-separated list; a backslash makes the next character literal, so
// "serial=1A,name=a\,b" sets name to "a,b". A backslash at the very end is kept as is, and empty
// items such as the one after a trailing comma are skipped. module is reset to the defaults first,
// and the serial check works because parseSerial never yields 0.
bool parseModuleKeys(const std::string& keys, ModuleConfig& module, std::string& error) {
    module = defaultModule();
    std::string item;
    auto flush = [&]() {
        std::string key, value;
        splitKeyValue(item, key, value, '=');
        item.clear();
        if (key.empty()) return true;
        return applyModuleKey(key, value, module, error);
    };
    for (size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == '\\' && i + 1 < keys.size()) {
            item += keys[++i];
        } else if (keys[i] == ',') {
            if (!flush()) return false;
        } else {
            item += keys[i];
        }
    }
    if (!flush()) return false;
    if (module.serial == 0) {
        error = "a module needs serial=HEX";
        return false;
    }
    return true;
}

// Lines before the first [module] are global settings; after it, every line goes to the newest
// module until the next [module]. A '#' starts a comment anywhere on a line, so values cannot
// contain '#'. Modules are collected locally and added to config only when the whole file parses,
// but global settings already written stay in config on failure.
bool parseConfigFile(const std::string& path, SimConfig& config, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read configuration file '" + path + "'";
        return false;
    }
    std::string line;
    int number = 0;
    ModuleConfig* current = nullptr;
    std::vector<ModuleConfig> modules;
    // Runs before each new section and at end of file so that every module ends up with a serial;
    // its error carries no line number.
    auto closeModule = [&]() {
        if (current && current->serial == 0) {
            error = path + ": a [module] section needs serial = HEX";
            return false;
        }
        return true;
    };
    while (std::getline(in, line)) {
        ++number;
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        line = trim(line);
        if (line.empty()) continue;
        // closeModule has to look at current before push_back, which may move the vector's
        // elements and leave current pointing at freed storage; current is then set to the new
        // last element.
        if (line == "[module]") {
            if (!closeModule()) return false;
            modules.push_back(defaultModule());
            current = &modules.back();
            continue;
        }
        // Any other bracketed header is not a section; it becomes a key and fails as unknown.
        std::string key, value;
        splitKeyValue(line, key, value, '=');
        const bool ok = current ? applyModuleKey(key, value, *current, error)
                                : applyGlobalKey(key, value, config, error);
        if (!ok) {
            // Prefixes the setter's message with file and line, as in "sim.conf:7: bad value for
            // hb-ms: 'x'".
            error = path + ":" + std::to_string(number) + ": " + error;
            return false;
        }
    }
    if (!closeModule()) return false;
    // Appended after modules from earlier --module or --config options, so modules keep
    // command-line order.
    config.modules.insert(config.modules.end(), modules.begin(), modules.end());
    return true;
}

// Options are handled strictly left to right, so a later global setting overrides an earlier one,
// including one read from a --config file. --help stops at once with success and options after it
// are not checked. Every option except --verbose takes exactly the next argument as its value,
// even when that argument starts with --.
bool parseCommandLine(int argc, char** argv, SimConfig& config, std::string& error) {
    // Maps each global option to the key applyGlobalKey knows, so options and configuration files
    // share one parser.
    const std::map<std::string, std::string> globals = {
        {"--report", "report"},
        {"--multicast-group", "multicast-group"},
        {"--multicast-port", "multicast-port"},
        {"--multicast-reply-port", "multicast-reply-port"},
        {"--tcp-bind", "tcp-bind"},
        {"--usb-dir", "usb-dir"},
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            config.help = true;
            return true;
        }
        if (arg == "--verbose" || arg == "-v") {
            config.verbose = true;
            continue;
        }
        const bool takesValue = arg == "--module" || arg == "--config" || globals.count(arg);
        if (!takesValue) {
            error = "unknown option '" + arg + "' (see --help)";
            return false;
        }
        if (i + 1 >= argc) {
            error = arg + " needs a value";
            return false;
        }
        const std::string value = argv[++i];
        if (arg == "--module") {
            ModuleConfig m;
            if (!parseModuleKeys(value, m, error)) return false;
            config.modules.push_back(m);
        } else if (arg == "--config") {
            if (!parseConfigFile(value, config, error)) return false;
        } else if (!applyGlobalKey(globals.at(arg), value, config, error)) {
            return false;
        }
    }
    return true;
}

// The first pass checks each module alone and collects serials, so the second pass can look
// routers up by serial knowing that each serial appears once.
bool validateConfig(const SimConfig& config, std::string& error) {
    if (config.modules.empty()) {
        error = "no modules given (use --module or --config)";
        return false;
    }
    std::set<uint32_t> serials;
    for (const ModuleConfig& m : config.modules) {
        char sn[16];
        std::snprintf(sn, sizeof sn, "%08X", m.serial);
        if (!serials.insert(m.serial).second) {
            error = std::string("serial number ") + sn + " given twice";
            return false;
        }
        // Rejects 0, odd addresses and 0xFE.
        if (m.address == 0 || m.address % 2 || m.address == 0xFE) {
            error = std::string("module ") + sn + ": address must be even, 2 to 252";
            return false;
        }
    }
    for (const ModuleConfig& m : config.modules) {
        char sn[16];
        std::snprintf(sn, sizeof sn, "%08X", m.serial);
        const bool attached = m.tcp || m.serialPty || m.node || m.usb;
        // behind 0 means the module hangs directly off the host and needs at least one attachment
        // of its own.
        if (m.behind == 0) {
            if (!attached) {
                error = std::string("module ") + sn +
                        " has no attachment (tcp, serial-pty, node, usb or behind)";
                return false;
            }
            continue;
        }
        if (attached) {
            error =
                std::string("module ") + sn + " sits behind a router and cannot have attachments";
            return false;
        }
        // A module behind itself finds itself as its router, and since its own behind is not 0 it
        // fails like any chain of routers.
        const ModuleConfig* router = nullptr;
        for (const ModuleConfig& r : config.modules)
            if (r.serial == m.behind) router = &r;
        if (!router || router->behind != 0) {
            error = std::string("module ") + sn + ": its router is not a directly attached module";
            return false;
        }
        for (const ModuleConfig& other : config.modules) {
            // The router and all modules behind it share one network, so their addresses must
            // differ: with a router at address 2, a module behind it at address 2 fails.
            const bool sameNetwork =
                &other != &m && (other.behind == m.behind || other.serial == m.behind);
            if (sameNetwork && other.address == m.address) {
                error =
                    std::string("module ") + sn + ": address already used on its router's network";
                return false;
            }
        }
    }
    // --usb-dir is a global setting, so this can only be checked once all modules and settings are
    // known.
    for (const ModuleConfig& m : config.modules) {
        if (m.usb && config.usbDir.empty()) {
            error = "usb attachments need --usb-dir DIR";
            return false;
        }
    }
    return true;
}

// Returned as one static raw string listing the options, module keys and fault kinds the parsers
// above and parseFaultRule accept.
const char* usageText() {
    return R"(Usage: zvsim [options] --module KEYS [--module KEYS ...]
       zvsim [options] --config FILE

Simulates instrument modules for the updater and its device library.
SIGINT and SIGTERM stop the simulator; SIGUSR1 writes the report at once;
SIGUSR2 turns every fault off ("faults off").

Standard output carries one line per event (diagnostics go to standard error):
  ready KIND SERIAL ENDPOINT   an attachment serves, e.g.
                               ready tcp 40F5849A 127.0.0.1:40123
                               (KIND: tcp multicast serial node usb i2c)
  started modules=N            everything is up
  down SERIAL REASON           a module restarts (load, reboot, reset or fault)
  up SERIAL PHASE CURRENT build=N
                               it is back, running firmware or its loader,
                               under the CURRENT serial number
  report FILE                  the report was written
  faults off                   SIGUSR2 turned the faults off

Options:
  --module KEYS              add a module; KEYS are key=value pairs separated by
                             commas (a backslash escapes a comma)
  --config FILE              read settings and [module] sections from FILE
  --report FILE              write the JSON report there on exit and on SIGUSR1
  --multicast-group ADDR     legacy discovery group (default 232.2.2.2)
  --multicast-port N         legacy discovery request port (default 9888; 0 = any)
  --multicast-reply-port N   port replies are sent to (default 9889)
  --tcp-bind ADDR            address the TCP listeners bind to (default 127.0.0.1)
  --usb-dir DIR              device socket directory of the libusb stand-in
                             (its ZV_FAKE_USB_DIR)
  --verbose, -v              log every frame to standard error
  --help, -h                 this text

Module keys (identity):
  serial=HEX                 serial number (required)
  model=N                    model code (default 4)
  address=N                  module address, even (default 2)
  version=X.Y.Z|0xWORD       firmware version (default 2.12.5)
  build=N                    firmware build number (default 1)
  name=TEXT                  device name, at most 32 bytes
  image=PATH                 firmware image the module runs (its hash is reported)
  identifier=W0:W1:W2:W3     chip identifier words (hexadecimal), answered to a
                             get of system option 39 with parameter 0 to 3

Module keys (upgrade):
  next-version=X.Y.Z         version after a REBOOT that followed writes
  next-build=N               build after a REBOOT that followed writes
  block-size=N               block size answered to PREPARE (default 1024)
  load-base=N                loader load base answered to INIT (default 0x20000000)
  uei-data=0|1               implement the UEI bytes data transfer (default 0)
  pooled=0|1                 announce pooled packets (default 0)
  loader-serial=blank|self   serial number of the loader (default blank: DEADDEAD)
  load-reply=0|1             answer LOAD before restarting (default 1)
  load-restart=0|1           LOAD restarts the module (default 1); 0: the loader
                             starts in place and the link stays up
  restart-ms=N               time a module stays down when it restarts; its
                             links drop right after its last answer (default 200)

Module keys (traffic and storage):
  hb-ms=N                    heartbeat interval, 0 = none (default 1000)
  stream-ms=N                stream sample interval (default 100): a host that
                             enables streams (command 93) gets samples of the
                             system options it asked for; temperature (27)
                             changes every 100 ms, identifier (39) streams
                             one subindexed sample per word
  stores=N, slots=N          store slots: stores and slots per store (2, 8)
  slot-capacity=N            bytes per slot (default 4096)
  factory=ID:HEX             factory data item ID (0 to 15)

Module keys (attachments):
  tcp[=PORT]                 legacy Ethernet module: TCP listener with raw frames
  multicast=0|1              with tcp: answer legacy discovery (default 1)
  serial-pty[=LINK]          pseudo-terminal carrying COBS frames with CRC-8
  node[=TEMPLATE]            kernel driver node: a pseudo-terminal symlinked at
                             TEMPLATE (%08X = serial; default /dev/zentrovia.%08X)
  usb                        USB device through the libusb stand-in: a socket
                             named SERIAL.sock in the --usb-dir directory
                             (CURRENT-SERIAL.sock while it presents another
                             serial number, e.g. as a blank loader)
  behind=HEX                 sits on the I2C network of the router with that serial

Module keys (faults; RULE is KIND@N for the Nth packet of KIND only, KIND%N
for every Nth; kinds: sync force-route hb get set info echo slot factory i2c
stream store init prepare data data-uei sum write load reboot unknown any):
  drop-reply=RULE            do not answer that packet
  wrong-count=@N|%N          answer a DATA packet with a wrong count
  corrupt-sum=@N|%N          answer a SUM with a wrong sum
  refuse-prepare=@N|%N       refuse a PREPARE
  stall=RULE[:MS]            stop answering from that packet on, for MS ms
                             (for good without MS or with 0)
  drop-link=RULE             cut the host link at that packet
  delay-reply=RULE:MS        answer that packet MS ms late
  corrupt-serial=@N|%N       damage an outgoing serial block
  restart=RULE               restart unexpectedly at that packet (a watchdog
                             reset or brown-out; reason "fault"): it goes
                             unanswered, the links drop at once, and after
                             restart-ms the module is back in the phase it
                             was in; a loader keeps what it wrote to flash
                             but not the block it was receiving
  busy=1                     refuse a second opener: tcp resets a second
                             connection, usb fails a second claim as busy,
                             node makes the terminal exclusive while a host
                             talks (root is exempt from that)
A key may be repeated to add several fault rules.
)";
}

}  // namespace zvsim
