/*
 * Builds an Updater from its settings, turning a null server URL into the default server and a
 * null store directory into an empty one. It also opens an UpdaterStore for one operation at a
 * time.
 */
#include "Updater.h"

#include <stdexcept>

#include "UpdateServerHost.h"
#include "UpdaterStore.h"

Updater::Updater(const char* serverUrl, const char* storeDirectory,
                 UpdaterDisplayInterface& display)
    : serverUrl_(serverUrl ? serverUrl : UPDATE_SERVER_HTTP_URL),
      storeDirectory_(storeDirectory ? storeDirectory : ""),
      display_(display) {}

std::unique_ptr<UpdaterStore> Updater::_createUpdaterStore(UpdaterDisplayInterface& display,
                                                           const std::string& storeDirectory,
                                                           const char* operation) {
    // Only runtime_error is turned into a message and a null result; other exceptions pass to the
    // caller.
    try {
        return std::make_unique<UpdaterStore>(storeDirectory.c_str());
    } catch (const std::runtime_error& e) {
        display.message(UpdaterDisplayInterface::Error,
                        "Failed to Create UpdaterStore in: %s - Exception: %s",
                        operation ? operation : "", e.what());
        return nullptr;
    }
}
