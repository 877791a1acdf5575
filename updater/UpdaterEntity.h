// The device's firmware upgrade command (0x5F) over an open module link:
// opens the exchange, announces blocks, streams their bytes (data packets or
// one UEI byte transfer), has the device confirm byte sums, commits written
// data, starts a transferred loader and reboots the device into its new
// firmware. Message layouts live in UpgradeMessages.h.
//
// Every wait is bounded: a chunk the device keeps miscounting, a block size
// of 0, a loader that never comes back and a device that never leaves after
// REBOOT all end in an error code instead of a hang.
#pragma once

#include <cstdint>

#include "Entity.h"
#include "ModuleRestart.h"
#include "UpdaterDisplayInterface.h"
#include "UpgradeMessages.h"
#include "aError.h"

class UpdaterEntity : public Veltrina::Zentrovia::EntityClass {
  public:
    // Resends of one DATA chunk the device answers with a wrong count.
    static constexpr unsigned kChunkResendLimit = 8;
    // How long LoaderReboot waits for the link to drop.
    static constexpr unsigned kRebootDropWaitMs = 5000;
    // The progress spinner turns at this step of that wait, which ends as
    // soon as the drop is seen; behind a router (whose link stays up) the
    // wait is this one step.
    static constexpr unsigned kWaitStepMs = 250;

    UpdaterEntity();
    ~UpdaterEntity() override;

    // Binds the entity (command 0x5F, `index`) to the module and clears the
    // UEI data flag.
    void init(Veltrina::Zentrovia::Module* module, unsigned char index, bool validate,
              bool skipLinkDropWait);

    aErr LoaderInit();
    // aErrTimeout when the device does not answer; aErrInvalidOption for a
    // refusing status.
    aErr TransferPrepare(const unsigned char* block, unsigned int length, unsigned char flags,
                         unsigned short& blockSize);
    aErr LoaderTransfer(const unsigned char* block, unsigned int length);
    // aErrInvalidOption for a block size of 0 while payload remains.
    aErr FirmwareTransfer(const unsigned char* block, unsigned int length, unsigned short blockSize,
                          UpdaterDisplayInterface& display);
    aErr FirmwareWrite(unsigned int count);
    // An echo means the loader answers. Without one the module restarted
    // into its loader: it is found again (see ModuleRestart.h), which takes
    // an answer from it; aErrTimeout when it is not found, aErrDuplicate
    // when the module cannot be told from other blank ones.
    aErr LoaderStart();
    // Returns once the link dropped; aErrTimeout when it has not within
    // kRebootDropWaitMs (the device did not restart).
    aErr LoaderReboot(UpdaterDisplayInterface& display);
    aErr CheckUEIDataSupport();
    aErr CheckPooledPacketsSupport();

    bool usesUEIData() const { return ueiData_; }
    // How to find the module again when it restarts (taken before LOAD).
    void setRestart(const ModuleRestart& restart) { restart_ = restart; }

  private:
    aErr _block_transfer(const unsigned char* data, unsigned int length, unsigned int& blocks);
    aErr _block_transfer_uei_helper(const unsigned char* data, unsigned int length,
                                    unsigned int& blocks, unsigned int& sum);
    aErr _reconnect();

    // Sends a request whose answer is matched by prefix, after dropping
    // queued packets with that prefix: a late answer to an earlier request
    // must not be taken for this one's.
    aErr send(upgrade::Option option, const upgrade::Request& request);
    // The reply to a request of that option (whole packet data in `reply`);
    // aErrTimeout when none came.
    aErr receive(upgrade::Option option, unsigned char* reply, unsigned char& replyLength);

    Veltrina::Zentrovia::Module* module_ = nullptr;
    bool validate_ = true;
    bool skipLinkDropWait_ = false;
    bool ueiData_ = false;
    ModuleRestart restart_;
};
