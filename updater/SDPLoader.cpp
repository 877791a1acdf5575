/*
 * Drives the few i.MX serial download protocol commands through one owned transport. commandPacket
 * builds a 17-byte command and dataPacket a report of at most 1024 payload bytes, both led by a
 * report id; the transport sends them and its reply is read back through getDataFromBuffer.
 * setLoader must come before init and the commands; without a transport they return early.
 * writeLoader and getFingerprint first probe the boot ROM with an error-status command and give up
 * with kNoAnswer when it never answers.
 */
#include "SDPLoader.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "Log.h"
#include "aBytes.h"

// Deletes the transport taken by setLoader; copying is deleted, so only this object frees it.
SDPLoader::~SDPLoader() {
    delete m_loader;
}

bool SDPLoader::setLoader(SDPLoader_Interface* transport) {
    if (!transport || m_loader) return false;
    m_loader = transport;
    return true;
}

aErr SDPLoader::init() {
    if (!m_loader) return aErrMemory;
    return m_loader->init() ? aErrNone : aErrIO;
}

std::vector<unsigned char> SDPLoader::commandPacket(uint16_t type, uint32_t address, uint8_t format,
                                                    uint32_t count) {
    // Layout: report id at byte 0, type at 1-2, address at 3-6, format at 7, count at 8-11, data
    // at 12-15, reserved at 16, so 1+2+4+1+4+4+1 = 17 bytes, the same as kCommandPacketSize.
    std::vector<unsigned char> packet(kCommandPacketSize);
    zv::ByteWriter w(packet.data(), packet.size());
    w.u8(kReportCommand);
    w.u16be(type);
    w.u32be(address);
    w.u8(format);
    w.u32be(count);
    w.u32be(0);  // data
    w.u8(0);     // reserved
    return packet;
}

std::vector<unsigned char> SDPLoader::dataPacket(const unsigned char* bytes, size_t count) {
    // Callers pass everything that is left and get one chunk back; with 2500 bytes left the packet
    // carries 1024, and its size minus the report id tells the caller how many were taken.
    count = std::min(count, kMaxDataBytes);
    std::vector<unsigned char> packet(1 + count);
    zv::ByteWriter w(packet.data(), packet.size());
    w.u8(kReportData);
    w.bytes(bytes, count);
    return packet;
}

void SDPLoader::_printBuffer(const std::vector<unsigned char>& bytes) {
    // Returns before any formatting, so nothing is built while the channel is off.
    if (!Log::IsActive(DEBUG_iMXSerial)) return;
    std::string text;
    text.reserve(bytes.size() * 3 + 1);
    char one[4];
    for (unsigned char b : bytes) {
        std::snprintf(one, sizeof one, "%X ", b);
        text += one;
    }
    Log::log(DEBUG_iMXSerial, "%s\n", text.c_str());
}

bool SDPLoader::_isConnectionAlive() {
    const std::vector<unsigned char> status = commandPacket(kCmdErrorStatus, 0, 0, 0);
    // Succeeds on the first reply that holds a value word; a failed write is only logged, and its
    // attempt then fails because the read brings back nothing usable.
    for (int attempt = 0; attempt < kConnectionAttempts; ++attempt) {
        const ssize_t written = m_loader->writeData(status);
        Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", static_cast<size_t>(written));
        _printBuffer(status);
        std::vector<unsigned char> reply;
        const ssize_t read = m_loader->readData(reply, kReplyWaitMs);
        Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", read);
        _printBuffer(reply);
        unsigned int value = 0;
        if (m_loader->getDataFromBuffer(reply, 0, value)) return true;
    }
    Log::log(DEBUG_iMXSerial, "Error: No ack from iMX device\n");
    return false;
}

int SDPLoader::writeLoader(std::vector<unsigned char> image, unsigned int address) {
    if (!m_loader || !_isConnectionAlive()) return kNoAnswer;

    const std::vector<unsigned char> command =
        commandPacket(kCmdWriteFile, address, kFormat32, static_cast<uint32_t>(image.size()));
    const ssize_t commandResult = m_loader->writeData(command);
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", commandResult);
    _printBuffer(command);

    int total = 0;
    size_t position = 0;
    // Trace for a 2500-byte image: packets carry 1024, 1024, then 452 bytes, and position moves by
    // the payload only, not the report id.
    for (int loop = 0; position < image.size(); ++loop) {
        // The boot ROM stays quiet until the whole file is in; anything it
        // says meanwhile is an error report.
        std::vector<unsigned char> early;
        // A zero wait takes only bytes already received, so this check does not slow the transfer.
        const ssize_t read = m_loader->readData(early, 0);
        Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", read);
        if (!early.empty()) {
            _printBuffer(early);
            Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
            return kDataDuringTransfer;
        }
        const std::vector<unsigned char> packet =
            dataPacket(image.data() + position, image.size() - position);
        // Counts the payload actually placed in the packet, so the loop ends exactly at the image
        // size.
        position += packet.size() - 1;
        const ssize_t written = m_loader->writeData(packet);
        total += static_cast<int>(written);
        Log::log(DEBUG_iMXSerial, "Write Res: %zd , Total: %d, Loop: %d, tell: %ld, size: %zd\n",
                 written, total, loop, static_cast<long>(position),
                 static_cast<ssize_t>(packet.size()));
        _printBuffer(packet);
    }
    Log::log(DEBUG_iMXSerial, "Written Bytes: %d\n", total);

    std::vector<unsigned char> reply;
    m_loader->readData(reply, kReplyWaitMs);
    Log::log(DEBUG_iMXSerial, "Data Read: \n");
    _printBuffer(reply);
    unsigned int value = 0;
    // value starts at 0 because getDataFromBuffer ORs into it; only the file-complete word counts
    // as success.
    if (m_loader->getDataFromBuffer(reply, 0, value) && value == kFileComplete) {
        Log::log(DEBUG_iMXSerial, "Loader Transfer Successful\n");
        return kOk;
    }
    Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
    return kTransferFailed;
}

void SDPLoader::startLoader(unsigned int address) {
    if (!m_loader) return;
    // Nothing is checked after the jump: the read below only drains and logs what arrives.
    const std::vector<unsigned char> jump = commandPacket(kCmdJump, address, 0, 0);
    m_loader->writeData(jump);
    _printBuffer(jump);
    // The boot ROM may or may not answer before the loader takes over.
    std::vector<unsigned char> reply;
    m_loader->readData(reply, kReplyWaitMs);
    _printBuffer(reply);
}

int SDPLoader::getFingerprint(unsigned long& fingerprint) {
    if (!m_loader || !_isConnectionAlive()) return kNoAnswer;
    const uint32_t registers[2] = {IMX1050::OCOTP_BASE_ADDRESS + IMX1050::CFG0_OFFSET,
                                   IMX1050::OCOTP_BASE_ADDRESS + IMX1050::CFG1_OFFSET};
    for (int i = 0; i < 2; ++i) {
        const std::vector<unsigned char> read =
            commandPacket(kCmdReadRegister, registers[i], kFormat32, 4);
        const ssize_t written = m_loader->writeData(read);
        Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", static_cast<size_t>(written));
        _printBuffer(read);
        std::vector<unsigned char> reply;
        const ssize_t got = m_loader->readData(reply, kReplyWaitMs);
        Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", got);
        _printBuffer(reply);
        // Reset for each register because getDataFromBuffer ORs rather than assigns.
        unsigned int word = 0;
        if (!m_loader->getDataFromBuffer(reply, 0, word)) return kBadRegisterReply;
        // i 0 places CFG0 at shift 0 and i 1 places CFG1 at shift 32; bits already set in the
        // caller's value stay, and a failure on CFG1 leaves CFG0 already ORed in.
        fingerprint |= static_cast<unsigned long>(word) << (32 * i);
    }
    return kOk;
}
