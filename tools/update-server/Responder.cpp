/*
 * Turns a request's query parameters into a Reply of status and body. Answer looks up a configured
 * fault for the operation first, then dispatches on op to handlers that ask the firmware folder
 * afresh each time. Bodies start with "ok" and the answer lines, or with "error:"; a refusal still
 * has status 200, while a malformed request gets 400. Some faults reshape what GetBuild sends: an
 * empty or non-base64 body, a package cut short, or one repacked without its build information.
 */
#include "Responder.h"

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "Base64.h"
#include "BirdFile.h"
#include "aBytes.h"

namespace {

// A request the protocol understands but cannot satisfy.
Reply refuse(const std::string& why) {
    return {200, "error: " + why + "\n"};
}

// A request that is not well formed.
Reply badRequest(const std::string& why) {
    return {400, "error: " + why + "\n"};
}

bool parseSerial(const std::string& text, uint32_t& serial) {
    if (text.empty() || text.size() > 8 ||
        text.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos)
        return false;
    // At most eight hex digits pass, so strtoul's value fits 32 bits; either case is taken, so
    // "1a2b" gives 0x1A2B.
    serial = static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 16));
    return true;
}

// An unreadable file gives an empty string, which GetBuild refuses.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string encode(const std::string& bytes) {
    unsigned long length = 0;
    char* text = base64_encode(bytes.data(), bytes.size(), &length);
    std::string out = text ? std::string(text, length) : std::string();
    free(text);
    return out;
}

// base64url without padding, for the made-up token parts.
std::string urlPart(const std::string& text) {
    std::string s = encode(text);
    while (!s.empty() && s.back() == '=') s.pop_back();
    // Padding is stripped and '+' and '/' are swapped: two input bytes encode to four characters
    // ending in '=', which leaves three.
    for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return s;
}

// The package at `path` packed again without its build information, so it
// is still sound in every other way; empty when it cannot be read.
std::string withoutBuildInfo(const std::string& path) {
    BirdFile bird;
    if (!bird.Load(path.c_str())) return {};
    // Room for the blocks plus the four-byte CRC written after them.
    std::vector<uint8_t> payload(bird.PayloadSize() + 4);
    zv::ByteWriter w(payload.data(), payload.size());
    uint32_t count = 0;
    for (const BirdBlock& block : bird.Blocks()) count += block.type != BirdFile::BLOCK_BUILD_INFO;
    w.u32be(count);
    for (const BirdBlock& block : bird.Blocks()) {
        if (block.type == BirdFile::BLOCK_BUILD_INFO) continue;
        // Each block is written as one byte with the type in the low five bits and the flags
        // above, then a big-endian length, then the data.
        w.u8(static_cast<uint8_t>(block.type | (block.flags << 5)));
        w.u32be(block.length);
        w.bytes(block.data, block.length);
    }
    // The CRC covers the count and every block as written, and follows them.
    w.u32be(static_cast<uint32_t>(
        crc32(crc32(0L, Z_NULL, 0), payload.data(), static_cast<uInt>(w.position()))));
    if (!w.ok()) return {};
    // Stored, not deflated: readers refuse a payload that inflates more than 8 times.
    uLongf length = compressBound(w.position());
    std::string out(6 + length, '\0');
    zv::ByteWriter header(out.data(), 6);
    header.bytes("bird", 4);
    header.u16be(static_cast<uint16_t>(bird.Version()));
    // Level 0 stores the payload in zlib framing after the six-byte header; length goes in as the
    // room given by compressBound and comes back as the size used.
    if (compress2(reinterpret_cast<Bytef*>(out.data() + 6), &length, payload.data(), w.position(),
                  0) != Z_OK)
        return {};
    out.resize(6 + length);
    return out;
}

}  // namespace

// Splits at the first '=': "qu=stall" gives operation "qu" and Stall. An unknown kind returns
// false with operation already set.
bool ParseFault(const std::string& text, std::string& operation, Fault& fault) {
    size_t eq = text.find('=');
    if (eq == std::string::npos) return false;
    operation = text.substr(0, eq);
    std::string kind = text.substr(eq + 1);
    static const std::map<std::string, Fault> kinds = {
        {"http500", Fault::Http500},
        {"refuse", Fault::Refuse},
        {"empty-package", Fault::EmptyPackage},
        {"bad-base64", Fault::BadBase64},
        {"damaged-package", Fault::DamagedPackage},
        {"stall", Fault::Stall},
        {"no-build-info", Fault::NoBuildInfo},
        {"trickle", Fault::Trickle},
        {"huge", Fault::Huge},
        {"stall-mid", Fault::StallMid},
        {"cut", Fault::Cut},
        {"die", Fault::Die},
    };
    auto it = kinds.find(kind);
    if (it == kinds.end()) return false;
    fault = it->second;
    return true;
}

Fault Responder::FaultFor(const std::string& operation) const {
    // An exact operation wins over "any": with hi=http500 and any=refuse, "hi" gets Http500 and
    // "qu" gets Refuse.
    auto it = faults_.find(operation);
    if (it != faults_.end()) return it->second;
    it = faults_.find("any");
    return it == faults_.end() ? Fault::None : it->second;
}

Reply Responder::Answer(const std::map<std::string, std::string>& query) const {
    auto get = [&](const char* key) {
        auto it = query.find(key);
        return it == query.end() ? std::string() : it->second;
    };
    std::string op = get("op");
    // A missing op is the empty string, which still finds an "any" fault. Http500 and Refuse
    // answer before any parameter is checked; other faults are passed only to GetBuild.
    Fault fault = FaultFor(op);
    if (fault == Fault::Http500) return {500, "internal error\n"};
    if (fault == Fault::Refuse) return refuse("refused by request");

    if (op == "hi") return Ping();
    // A bare request is answered the protocol's way: refused in the body.
    if (query.empty()) return refuse("no operation");
    if (op == "fix") return RecoveryInfo(get("fp"));
    uint32_t serial = 0;
    if (!parseSerial(get("sn"), serial)) return badRequest("missing or malformed serial number");
    if (op == "qu") return QueryBuild(serial);
    if (op == "bird") return GetBuild(serial, get("bld"), fault);
    if (op == "builds") return BuildList(serial);
    if (op == "ent_jwt") return DeviceToken(serial);
    return badRequest("unknown operation");
}

Reply Responder::Ping() const {
    return {200, "ok\nhello\n"};
}

Reply Responder::QueryBuild(uint32_t serial) const {
    auto packages = folder_.Packages(serial);
    if (packages.empty()) return refuse("no firmware for this device");
    // The map is in ascending build order, so its last key is the newest: builds 100 and 205
    // answer "ok\n205\nzvfw-205\n".
    uint32_t newest = packages.rbegin()->first;
    return {200, "ok\n" + std::to_string(newest) + "\nzvfw-" + std::to_string(newest) + "\n"};
}

Reply Responder::GetBuild(uint32_t serial, const std::string& buildText, Fault fault) const {
    // These two faults answer before the device's packages are looked at or the build text is
    // checked.
    if (fault == Fault::EmptyPackage) return {200, "ok\n\n"};
    if (fault == Fault::BadBase64) return {200, "ok\nthis is not base64!\n"};
    auto packages = folder_.Packages(serial);
    char* end = nullptr;
    unsigned long build = strtoul(buildText.c_str(), &end, 10);
    // Only one to nine digits pass, so the value stays below 1,000,000,000 and fits 32 bits before
    // the cast.
    if (buildText.empty() || buildText.size() > 9 ||
        buildText.find_first_not_of("0123456789") != std::string::npos || *end != '\0')
        return badRequest("malformed build number");
    auto it = packages.find(static_cast<uint32_t>(build));
    if (it == packages.end()) return refuse("no such build for this device");
    std::string bytes =
        fault == Fault::NoBuildInfo ? withoutBuildInfo(it->second.path) : readAll(it->second.path);
    if (bytes.empty()) return refuse("cannot read the package");
    if (fault == Fault::DamagedPackage && bytes.size() > 8) {
        // Keep the header, cut the compressed payload short.
        bytes.resize(bytes.size() / 2);
        bytes[6] ^= 0x55;
    }
    return {200, "ok\n" + encode(bytes) + "\n"};
}

Reply Responder::BuildList(uint32_t serial) const {
    auto packages = folder_.Packages(serial);
    // No packages gives a bare "ok", not a refusal; each line is "build;version", in ascending
    // build order.
    std::string body = "ok\n";
    for (const auto& [build, entry] : packages)
        body += std::to_string(build) + ";" + entry.version + "\n";
    return {200, body};
}

Reply Responder::RecoveryInfo(const std::string& fingerprint) const {
    uint32_t words[4];
    // Four words of up to eight hex digits, separated by the literal text %20 or by whitespace, as
    // in "1%202%203%204".
    if (sscanf(fingerprint.c_str(), "%8x%%20%8x%%20%8x%%20%8x", &words[0], &words[1], &words[2],
               &words[3]) != 4 &&
        sscanf(fingerprint.c_str(), "%8x %8x %8x %8x", &words[0], &words[1], &words[2],
               &words[3]) != 4)
        return badRequest("malformed fingerprint");
    // The first matching line of recovery.txt answers, with its serial as eight upper-case hex
    // digits and its build in decimal.
    for (const auto& e : folder_.Recovery()) {
        if (e.words[0] == words[0] && e.words[1] == words[1] && e.words[2] == words[2] &&
            e.words[3] == words[3]) {
            char serial[9];
            snprintf(serial, sizeof serial, "%08X", e.serial);
            return {200, std::string("ok\n") + serial + "\n" + std::to_string(e.build) + "\n"};
        }
    }
    return refuse("unknown fingerprint");
}

Reply Responder::DeviceToken(uint32_t serial) const {
    // A token file wins even when the device has no packages. Otherwise only a device with
    // packages gets a made-up token; serial 0x1A2B, for example, carries sn "00001A2B".
    if (auto token = folder_.Token(serial)) return {200, "ok\n" + *token + "\n"};
    if (folder_.Packages(serial).empty()) return refuse("unknown device");
    char sn[9];
    snprintf(sn, sizeof sn, "%08X", serial);
    // An unsigned stand-in token: the reference server holds no signing key.
    std::string token = urlPart("{\"alg\":\"none\",\"typ\":\"JWT\"}") + "." +
                        urlPart(std::string("{\"sn\":\"") + sn + "\",\"features\":[]}") + "." +
                        urlPart("unsigned");
    return {200, "ok\n" + token + "\n"};
}
