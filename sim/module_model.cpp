/*
 * Builds one module's state from its configuration and moves it through restarts. The constructor
 * takes identity, storage sizes and factory data from the config and loads every configured fault
 * rule into the fault plan. A restart comes in two calls: beginRestart runs as the link goes down
 * and drops state tied to links, and completeRestart runs once the module is back and sets phase,
 * serial and version for the kind of restart before restoring the saved settings.
 * startLoaderInPlace handles a LOAD that switches to the loader without a restart.
 */
#include "module_model.h"

namespace zvsim {
namespace {

// Only block size, load base and whether LOAD is answered reach the upgrade machine; the other
// upgrade options, such as nextVersion and loadRestart, are acted on outside it.
UpgradeMachine::Settings upgradeSettings(const ModuleConfig& c) {
    UpgradeMachine::Settings s;
    s.blockSize = c.blockSize;
    s.loadBase = c.loadBase;
    s.loadReply = c.loadReply;
    return s;
}

}  // namespace

// saved starts as a copy of the factory settings, so a store load before any save brings back
// factory values.
ModuleModel::ModuleModel(const ModuleConfig& config, uint8_t router, uint64_t nowMs)
    : settings(SystemSettings::factory(config.name)),
      saved(settings),
      routerAddress(router),
      slots(config.stores, config.slotsPerStore, config.slotCapacity),
      factory(config.factoryData),
      upgrade(upgradeSettings(config)),
      config_(config),
      serial_(config.serial),
      version_(config.version),
      build_(config.build),
      bootMs_(nowMs) {
    for (const FaultRule& rule : config.faults) faults.add(rule);
}

uint32_t ModuleModel::protocolFeatures() const {
    return config_.pooled ? kFeaturePooledPackets : 0;
}

void ModuleModel::beginRestart(RestartKind kind) {
    // An unexpected reset loses the block in RAM: it was never received whole.
    if (kind == RestartKind::Fault)
        upgrade.abandonBlock();
    else
        upgrade.closeBlock();
    // Clearing the route and the streams makes the first frame handled after the restart claim the
    // route again; the sent, answered and missed heartbeat totals are kept for the report.
    bytesIn.reset();
    streams.clear();
    routeConnection = 0;
    routeToMe = false;
    heartbeat.active = false;
    heartbeat.pending = false;
    heartbeat.nextState = 0;
    heartbeat.missedInRow = 0;
}

void ModuleModel::startLoaderInPlace() {
    upgrade.closeBlock();
    // Marking boot here, as completeRestart does, makes wroteSinceBoot count only the writes made
    // after the loader started.
    upgrade.markBoot();
    phase_ = Phase::Loader;
    ++restarts["load-in-place"];
}

void ModuleModel::completeRestart(RestartKind kind, uint64_t nowMs) {
    switch (kind) {
        case RestartKind::Loader:
            phase_ = Phase::Loader;
            serial_ = config_.loaderBlankSerial ? kBlankSerial : config_.serial;
            ++restarts["load"];
            break;
        case RestartKind::Firmware:
            // Version and build change only if the upgrade machine saw writes since the last boot,
            // so a REBOOT with no writes keeps both.
            if (upgrade.wroteSinceBoot()) {
                if (config_.nextVersion) version_ = *config_.nextVersion;
                if (config_.nextBuild) build_ = *config_.nextBuild;
            }
            phase_ = Phase::Firmware;
            serial_ = config_.serial;
            ++restarts["reboot"];
            break;
        case RestartKind::Same:
            ++restarts["reset"];
            break;
        case RestartKind::Fault:
            // The loader survives the reset and starts again; what it wrote stays.
            if (phase_ == Phase::Loader)
                serial_ = config_.loaderBlankSerial ? kBlankSerial : config_.serial;
            ++restarts["fault"];
            break;
    }
    // Unsaved settings do not survive a restart.
    settings = saved;
    upgrade.markBoot();
    bootMs_ = nowMs;
}

}  // namespace zvsim
