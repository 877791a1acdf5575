// The Unix-socket protocol between the hidapi stand-in and a simulated HID
// device (see ../README.md). It uses the libusb stand-in's framing; only the
// message types and the HELLO record differ. Header-only, shared by the
// stand-in and by device peers written in C++.
#pragma once

#include <cstdint>
#include <string>

#include "aBytes.h"
#include "fake_usb_protocol.h"

namespace fakehid {

using fakeusb::Bytes;
using fakeusb::Message;
using fakeusb::MessageBuffer;

// Device (simulator) to host (stand-in).
constexpr uint8_t kHello = 0x01;
constexpr uint8_t kInput = 0x02;  // one input report, report id first
constexpr uint8_t kReady = 0x04;
// Host to device.
constexpr uint8_t kOpen = 0x81;
constexpr uint8_t kOutput = 0x82;  // one hid_write, exactly as given (report id first)

constexpr size_t kMaxSerial = 126;

struct Hello {
    uint16_t vendor = 0;
    uint16_t product = 0;
    uint16_t release = 0x0100;
    std::string serial;

    Bytes encode() const {
        Bytes out(7 + serial.size());
        zv::ByteWriter w(out.data(), out.size());
        w.u16le(vendor);
        w.u16le(product);
        w.u16le(release);
        w.u8(static_cast<uint8_t>(serial.size()));
        w.bytes(serial.data(), serial.size());
        return out;
    }

    bool decode(const Bytes& payload) {
        zv::ByteReader r(payload.data(), payload.size());
        vendor = r.u16le();
        product = r.u16le();
        release = r.u16le();
        const size_t length = r.u8();
        const uint8_t* text = r.view(length);
        if (!r.ok() || length > kMaxSerial) return false;
        serial.assign(reinterpret_cast<const char*>(text), length);
        return true;
    }
};

}  // namespace fakehid
