/*
 * Writes the machine-readable forms of device lists, build lists, fingerprints, tokens and
 * stored-device listings into a caller's JsonWriter. Each public function begins with key(), so
 * the caller must already have an object open. Each function leaves the writer at the nesting it
 * found. Serial numbers and fingerprint words go out as eight uppercase hex digits through hex8.
 * Some members are left out rather than written empty: a zero router serial or network address,
 * error text when there is no error, and build details for builds that cannot be read.
 */
#include "JsonPrinters.h"

#include <cstdio>

#include "UpdateServerRequest.h"
#include "aError.h"

namespace {

// Zero-padded to eight uppercase digits, so 0x1A2B becomes "00001A2B"; nine bytes hold the digits
// and the terminator.
std::string hex8(uint32_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

const char* linkName(uint32_t type) {
    return type == USB ? "USB" : type == TCPIP ? "TCPIP" : "Unknown";
}

void attributes(JsonWriter& json, const std::map<std::string, std::string>& entries) {
    json.key("attributes").beginObject();
    // std::map iterates in key order, so attributes appear sorted by name.
    for (const auto& [key, value] : entries) json.key(key).value(value);
    json.endObject();
}

const char* stateName(StoredBuild::State state) {
    switch (state) {
        case StoredBuild::Sound:
            return "sound";
        case StoredBuild::Damaged:
            return "damaged";
        case StoredBuild::Unloadable:
            return "unloadable";
        case StoredBuild::NotBird:
            break;
    }
    // NotBird and any value outside the named cases both come out as "not_bird".
    return "not_bird";
}

}  // namespace

void _json_device_list(JsonWriter& json, const std::vector<DeviceInfo>& devices, uint32_t linkType,
                       uint32_t routerSerial) {
    json.key("transport").value(linkName(linkType));
    // A zero router serial is left out rather than written as "00000000".
    if (routerSerial) json.key("router_serial").value(hex8(routerSerial));
    json.key("devices").beginArray();
    for (const DeviceInfo& d : devices) {
        const linkSpec& s = d.spec;
        json.beginObject();
        json.key("serial").value(hex8(s.serial_num));
        json.key("link").value(linkName(s.type));
        json.key("module").value(s.module);
        json.key("router").value(s.router);
        if (d.networkAddress) json.key("network_address").value(d.networkAddress);
        json.key("model").value(s.model);
        json.key("model_name").value(d.modelName);
        char version[40];
        std::snprintf(version, sizeof version, "%u.%u.%u", d.major, d.minor, d.patch);
        json.key("version").value(version);
        json.key("build").value(d.buildNumber);
        json.key("name").value(d.deviceName);
        if (s.type == TCPIP) {
            // The four bytes of the stored address are printed in memory order, one decimal number
            // per byte.
            const auto* b = reinterpret_cast<const uint8_t*>(&s.t.ip.ip_address);
            char address[20];
            std::snprintf(address, sizeof address, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
            json.key("ip_address").value(address);
            json.key("port").value(s.t.ip.ip_port);
        }
        json.key("error").value(static_cast<int>(d.error));
        // The numeric error is always written, and its text is added only when it differs from
        // aErrNone.
        if (d.error != aErrNone) json.key("error_text").value(aError_GetErrorText(d.error));
        json.endObject();
    }
    json.endArray();
}

void _json_builds(JsonWriter& json, const std::map<std::string, std::string>& builds,
                  uint32_t serial, const char* source) {
    json.key("serial").value(hex8(serial));
    json.key("source").value(source);
    json.key("builds").beginArray();
    // Entries come out in the order SortBuildsByVersion returns, each as an object holding build
    // and version.
    for (const auto& [build, version] : UpdateServerRequest::SortBuildsByVersion(builds))
        json.beginObject().key("build").value(build).key("version").value(version).endObject();
    json.endArray();
}

void _json_fingerprint(JsonWriter& json, const Fingerprint& fp) {
    json.key("fingerprint").beginArray();
    for (uint32_t word : fp.words) json.value(hex8(word));
    json.endArray();
}

void _json_jwt(JsonWriter& json, uint32_t serial, const std::string& token) {
    json.key("serial").value(hex8(serial));
    json.key("token").value(token);
}

void _json_stored_device(JsonWriter& json, const StoredDevice& device) {
    json.key("serial").value(hex8(device.serial));
    json.key("path").value(device.path);
    attributes(json, device.attributes);
    json.key("builds").beginArray();
    for (const StoredBuild& b : device.builds) {
        json.beginObject().key("file").value(b.file).key("state").value(stateName(b.state));
        // Only sound and damaged builds carry build, version and model; the other states report
        // just file and state.
        if (b.state == StoredBuild::Sound || b.state == StoredBuild::Damaged)
            json.key("build").value(b.build).key("version").value(b.version).key("model").value(
                b.model);
        json.endObject();
    }
    json.endArray();
}

void _json_stored_devices(JsonWriter& json, const std::string& storePath,
                          const std::vector<StoredDevice>& devices) {
    json.key("store").value(storePath);
    json.key("stored_devices").beginArray();
    for (const StoredDevice& d : devices) {
        // The serial member carries the entry's name, not a number formatted by hex8.
        json.beginObject().key("serial").value(d.name).key("path").value(d.path);
        // An entry with error text gets that text in place of its attributes.
        if (!d.error.empty())
            json.key("error").value(d.error);
        else
            attributes(json, d.attributes);
        json.endObject();
    }
    json.endArray();
}
