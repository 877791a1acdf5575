// SDP transport over USB HID through hidapi: commands go out as report 1,
// data as report 2; replies come back as report 3 (security status) and
// report 4 (the value).
#pragma once

#include <hidapi/hidapi.h>

#include "SDPLoader.h"

class HID_SDPLoader : public SDPLoader_Interface {
  public:
    static constexpr size_t kReportSize = 65;       // id and 64 data bytes
    static constexpr size_t kStatusReportSize = 5;  // id 3 and the security status
    static constexpr unsigned char kStatusReport = 3;
    static constexpr size_t kReplySize = 70;  // report 3 followed by report 4
    static constexpr size_t kValueOffset = 6;
    static constexpr size_t kMaxReports = 64;  // per readData

    HID_SDPLoader(unsigned short vendorId, unsigned short productId);
    ~HID_SDPLoader() override;
    HID_SDPLoader(const HID_SDPLoader&) = delete;
    HID_SDPLoader& operator=(const HID_SDPLoader&) = delete;

    bool init() override;
    ssize_t writeData(const std::vector<unsigned char>& packet) override;
    ssize_t readData(std::vector<unsigned char>& buffer, unsigned int ms) override;
    bool getDataFromBuffer(const std::vector<unsigned char>& reply, unsigned int offset,
                           unsigned int& word) override;

  private:
    void noteRefusedOpen() const;

    unsigned short m_vid;
    unsigned short m_pid;
    hid_device* m_device = nullptr;
};
