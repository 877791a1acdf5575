#include "HID_SDPLoader.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "Log.h"
#include "aBytes.h"
#include "aUsbAccess.h"

HID_SDPLoader::HID_SDPLoader(unsigned short vendorId, unsigned short productId)
    : m_vid(vendorId), m_pid(productId) {}

HID_SDPLoader::~HID_SDPLoader() {
    if (m_device) hid_close(m_device);
    hid_exit();
}

// A boot ROM that is listed but could not be opened: tell a node the user
// may not open from one that is absent.
void HID_SDPLoader::noteRefusedOpen() const {
    hid_device_info* list = hid_enumerate(m_vid, m_pid);
    for (hid_device_info* d = list; d; d = d->next) {
        if (d->path && access(d->path, R_OK | W_OK) != 0 && (errno == EACCES || errno == EPERM)) {
            aUsbAccess_NoteDenied(m_vid, m_pid, d->path);
            break;
        }
    }
    hid_free_enumeration(list);
}

bool HID_SDPLoader::init() {
    if (m_device) return true;
    if (hid_init() != 0) return false;
    m_device = hid_open(m_vid, m_pid, nullptr);
    Log::log(DEBUG_iMXSerial, "handle: %p\n", static_cast<void*>(m_device));
    if (!m_device) noteRefusedOpen();
    return m_device != nullptr;
}

ssize_t HID_SDPLoader::writeData(const std::vector<unsigned char>& packet) {
    if (!m_device) return -1;
    return hid_write(m_device, packet.data(), packet.size());
}

ssize_t HID_SDPLoader::readData(std::vector<unsigned char>& buffer, unsigned int ms) {
    if (!m_device) return 0;
    const int wait = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    ssize_t appended = 0;
    // A device that never stops sending still ends the read.
    for (size_t reports = 0; reports < kMaxReports; ++reports) {
        unsigned char report[kReportSize] = {};
        const int n = hid_read_timeout(m_device, report, sizeof report, wait);
        if (n <= 0) break;
        // The status report is read as a full-size report; only its id and
        // the status word count.
        size_t keep = static_cast<size_t>(n);
        if (report[0] == kStatusReport && keep > kStatusReportSize) keep = kStatusReportSize;
        buffer.insert(buffer.end(), report, report + keep);
        appended += static_cast<ssize_t>(keep);
    }
    return appended;
}

bool HID_SDPLoader::getDataFromBuffer(const std::vector<unsigned char>& reply, unsigned int offset,
                                      unsigned int& word) {
    if (offset > 15 || reply.size() != kReplySize) return false;
    zv::ByteReader r(reply.data(), reply.size());
    r.seek(kValueOffset + offset);
    const uint32_t value = r.u32le();
    if (!r.ok()) return false;
    word |= value;
    return true;
}
