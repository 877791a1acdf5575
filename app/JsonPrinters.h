// The --json counterparts of the list printers: each adds its members to
// the run's one JSON document (field names are documented in Updater(1)).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "DeviceInfo.h"
#include "Fingerprint.h"
#include "JsonWriter.h"
#include "Updater.h"

void _json_device_list(JsonWriter& json, const std::vector<DeviceInfo>& devices, uint32_t linkType,
                       uint32_t routerSerial);
// `source` is "server" (-B) or "local" (-L).
void _json_builds(JsonWriter& json, const std::map<std::string, std::string>& builds,
                  uint32_t serial, const char* source);
void _json_fingerprint(JsonWriter& json, const Fingerprint& fingerprint);
void _json_jwt(JsonWriter& json, uint32_t serial, const std::string& token);
void _json_stored_device(JsonWriter& json, const StoredDevice& device);
void _json_stored_devices(JsonWriter& json, const std::string& storePath,
                          const std::vector<StoredDevice>& devices);
