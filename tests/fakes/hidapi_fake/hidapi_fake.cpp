// A stand-in for hidapi (hidraw backend), loaded with LD_PRELOAD in place of
// the real library. Every device socket found in $ZV_FAKE_HID_DIR is one HID
// device; its reports travel over that socket to the process simulating it.
// The protocol is described in ../README.md.

#include <dirent.h>
#include <errno.h>
#include <hidapi/hidapi.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <wchar.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "fake_hid_protocol.h"
#include "fake_sockets.h"

using fakehid::Bytes;
using fakehid::Hello;
using fakehid::Message;
using fakehid::MessageBuffer;

// An open device: the socket fd, the HELLO the device announced on it, and, under lock, the
// received bytes not yet framed, the unread input reports and whether the connection is dead.
// hid_open_path makes it and hid_close frees it together with info.
struct hid_device_ {
    int fd = -1;
    std::string path;
    Hello hello;
    std::mutex lock;  // everything below
    MessageBuffer received;
    // Input reports in arrival order, one kInput payload each (report id first), handed out whole
    // by sCopyReport.
    std::deque<Bytes> reports;
    // Set when drain reports a closed socket, when a bad frame arrives or when a write goes out
    // only in part. It is never cleared, so every later read and write on this device fails.
    bool gone = false;
    // Set by hid_set_nonblocking; hid_read turns it into a time-out of 0 or -1.
    bool nonblocking = false;
    hid_device_info* info = nullptr;  // for hid_get_device_info, made on demand
};

namespace {

// In milliseconds: how long a new connection waits for HELLO, how long the whole open waits for
// READY after OPEN, and how long one write may take.
constexpr int kHelloWaitMs = 1000;
constexpr int kReadyWaitMs = 2000;
constexpr int kWriteWaitMs = 1000;
// A blocking read (time-out -1) still ends.
constexpr int kLongestReadMs = 60000;

const wchar_t* const kManufacturer = L"Simulated";
const wchar_t* const kProduct = L"Simulated HID device";

// Per thread, so hid_error gives the calling thread's last failure whatever device it names. Only
// failures set it, so a success leaves the old text in place.
thread_local std::wstring tLastError = L"Success";

void sSetError(const wchar_t* text) {
    tLastError = text;
}

int sConnect(const std::string& path) {
    return fakesock::Connect(path);
}

// True only when the first framed message arrives within kHelloWaitMs, has the HELLO type and
// decodes. Any bytes read past it stay in buffer for the caller.
bool sReadHello(int fd, MessageBuffer& buffer, Hello& hello) {
    Message message;
    return fakeusb::readMessage(fd, buffer, message, kHelloWaitMs) &&
           message.type == fakehid::kHello && hello.decode(message.payload);
}

// Device sockets in the directory, in name order.
std::vector<std::string> sDeviceSockets() {
    return fakesock::DeviceSockets("ZV_FAKE_HID_DIR");
}

// A probe: connect, read HELLO, close.
bool sProbe(const std::string& path, Hello& hello) {
    // Used only by enumeration: the connection closes right after HELLO, and no OPEN is ever sent.
    const int fd = sConnect(path);
    if (fd < 0) return false;
    MessageBuffer buffer;
    const bool ok = sReadHello(fd, buffer, hello);
    close(fd);
    return ok;
}

wchar_t* sWide(const std::string& text) {
    // calloc zero-fills, so the terminator is already there. Each byte becomes one wide character
    // of the same value, 0 to 255; the unsigned char cast keeps bytes from 0x80 up from going
    // negative.
    wchar_t* out = static_cast<wchar_t*>(calloc(text.size() + 1, sizeof(wchar_t)));
    if (!out) return nullptr;
    for (size_t i = 0; i < text.size(); ++i) out[i] = static_cast<unsigned char>(text[i]);
    return out;
}

hid_device_info* sInfo(const std::string& path, const Hello& hello) {
    // One heap record in the shape sFreeInfo frees: every string is malloc-made and next stays
    // null from calloc. Ids, release and serial come from HELLO, and the other strings are fixed.
    hid_device_info* info = static_cast<hid_device_info*>(calloc(1, sizeof(hid_device_info)));
    if (!info) return nullptr;
    info->path = strdup(path.c_str());
    info->vendor_id = hello.vendor;
    info->product_id = hello.product;
    info->serial_number = sWide(hello.serial);
    info->release_number = hello.release;
    info->manufacturer_string = wcsdup(kManufacturer);
    info->product_string = wcsdup(kProduct);
    info->interface_number = 0;
    info->bus_type = HID_API_BUS_USB;
    return info;
}

void sFreeInfo(hid_device_info* info) {
    while (info) {
        hid_device_info* next = info->next;
        free(info->path);
        free(info->serial_number);
        free(info->manufacturer_string);
        free(info->product_string);
        free(info);
        info = next;
    }
}

// Takes in one device message; false for one the host cannot accept.
bool sApply(hid_device* d, const Message& m) {
    // Only kInput adds anything and every message is accepted, so here an unknown type never marks
    // the device gone.
    if (m.type == fakehid::kInput) d->reports.push_back(m.payload);
    return true;  // unknown types are ignored
}

// Reads what the socket holds without waiting. Caller holds the lock.
void sTakeIn(hid_device* d) {
    if (d->gone) return;
    // Whatever bytes are waiting go into received, and each complete frame is applied in order. A
    // false result from drain, like a bad frame, marks the device gone.
    const bool open = fakeusb::drain(d->fd, d->received);
    Message m;
    bool bad = false;
    while (d->received.next(m, bad)) sApply(d, m);
    if (!open || bad) d->gone = true;
}

int sCopyReport(hid_device* d, unsigned char* data, size_t length) {
    // The caller has checked the queue is not empty. The report leaves the queue whole: read into
    // 32 bytes, a 64-byte report returns 32, its other 32 bytes are dropped, and the next read
    // gets the next report.
    const Bytes report = std::move(d->reports.front());
    d->reports.pop_front();
    const size_t n = std::min(length, report.size());
    if (n) memcpy(data, report.data(), n);
    return static_cast<int>(n);
}

int sWideCopy(const std::wstring& text, wchar_t* out, size_t maxlen) {
    if (!out || maxlen == 0) return -1;
    // Room is kept for the terminator. With maxlen 5 and "Simulated" the copy is "Simu" plus a
    // zero, and it still returns 0 as a full copy would.
    const size_t n = std::min(text.size(), maxlen - 1);
    wmemcpy(out, text.data(), n);
    out[n] = 0;
    return 0;
}

std::wstring sWideString(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

}  // namespace

extern "C" {

int HID_API_EXPORT hid_init(void) {
    return 0;
}

int HID_API_EXPORT hid_exit(void) {
    return 0;
}

hid_device_info HID_API_EXPORT* hid_enumerate(unsigned short vendor_id, unsigned short product_id) {
    // tail always points at the next field to fill, so devices stay in socket name order.
    hid_device_info* first = nullptr;
    hid_device_info** tail = &first;
    for (const std::string& path : sDeviceSockets()) {
        Hello hello;
        if (!sProbe(path, hello)) continue;
        // A zero vendor or product id matches any value.
        if ((vendor_id && hello.vendor != vendor_id) || (product_id && hello.product != product_id))
            continue;
        hid_device_info* info = sInfo(path, hello);
        // An allocation failure ends the scan and returns the devices gathered so far.
        if (!info) break;
        *tail = info;
        tail = &info->next;
    }
    return first;
}

void HID_API_EXPORT hid_free_enumeration(hid_device_info* devs) {
    sFreeInfo(devs);
}

hid_device HID_API_EXPORT* hid_open_path(const char* path) {
    if (!path) return nullptr;
    hid_device* d = new (std::nothrow) hid_device;
    if (!d) return nullptr;
    d->path = path;
    d->fd = sConnect(d->path);
    // The device must announce itself and take OPEN before the wait for READY starts; if either
    // step fails, the loop below is skipped.
    bool ready = d->fd >= 0 && sReadHello(d->fd, d->received, d->hello) &&
                 fakeusb::sendAll(d->fd, fakeusb::frame(fakehid::kOpen), kWriteWaitMs) == 5;
    // One deadline covers every message before READY, so a device that keeps sending reports
    // cannot hold the open past kReadyWaitMs.
    const auto deadline = fakeusb::Clock::now() + std::chrono::milliseconds(kReadyWaitMs);
    while (ready) {
        Message m;
        if (!fakeusb::readMessage(d->fd, d->received, m, fakeusb::msLeft(deadline))) {
            ready = false;
        } else if (m.type == fakehid::kReady) {
            break;
        } else {
            // Reports sent before READY are queued and are there for the first hid_read.
            sApply(d, m);
        }
    }
    if (!ready) {
        if (d->fd >= 0) close(d->fd);
        delete d;
        sSetError(L"hid_open: the device did not open");
        return nullptr;
    }
    return d;
}

hid_device HID_API_EXPORT* hid_open(unsigned short vendor_id, unsigned short product_id,
                                    const wchar_t* serial_number) {
    hid_device_info* all = hid_enumerate(vendor_id, product_id);
    std::string path;
    // The first match in socket name order wins. When a serial is given, a device without a serial
    // never matches.
    for (hid_device_info* i = all; i; i = i->next) {
        if (serial_number && (!i->serial_number || wcscmp(serial_number, i->serial_number) != 0))
            continue;
        // Copied before the list is freed, because i->path points into it.
        path = i->path;
        break;
    }
    hid_free_enumeration(all);
    if (path.empty()) {
        sSetError(L"hid_open: no such device");
        return nullptr;
    }
    return hid_open_path(path.c_str());
}

int HID_API_EXPORT hid_write(hid_device* dev, const unsigned char* data, size_t length) {
    // A report of kMaxMessage bytes or more is refused before the lock is taken, without touching
    // the socket.
    if (!dev || !data || length == 0 || length >= fakeusb::kMaxMessage) return -1;
    std::lock_guard<std::mutex> hold(dev->lock);
    // Pending device messages are taken in first, so a device that has gone away is noticed before
    // writing.
    sTakeIn(dev);
    if (dev->gone) {
        sSetError(L"hid_write: the device is gone");
        return -1;
    }
    const Bytes message = fakeusb::frame(fakehid::kOutput, Bytes(data, data + length));
    if (fakeusb::sendAll(dev->fd, message, kWriteWaitMs) != message.size()) {
        // Half a message leaves the stream unusable.
        dev->gone = true;
        sSetError(L"hid_write: the device does not take reports");
        return -1;
    }
    return static_cast<int>(length);
}

int HID_API_EXPORT hid_read_timeout(hid_device* dev, unsigned char* data, size_t length,
                                    int milliseconds) {
    if (!dev || !data) return -1;
    // A negative time-out waits at most kLongestReadMs. A time-out of 0 puts the deadline at now,
    // so one pass of intake decides between a report and 0.
    const int wait = milliseconds < 0 ? kLongestReadMs : milliseconds;
    const auto deadline = fakeusb::Clock::now() + std::chrono::milliseconds(wait);
    std::unique_lock<std::mutex> hold(dev->lock);
    for (;;) {
        sTakeIn(dev);
        // Queued reports go out before the gone check, so reports that arrived before the device
        // went away can still be read.
        if (!dev->reports.empty()) return sCopyReport(dev, data, length);
        if (dev->gone) {
            sSetError(L"hid_read: the device is gone");
            return -1;
        }
        const int left = fakeusb::msLeft(deadline);
        if (left == 0) return 0;
        // A writer on another thread may go ahead while this one waits.
        hold.unlock();
        pollfd p{dev->fd, POLLIN, 0};
        // The poll result only wakes the loop: each pass takes in data and checks the deadline
        // again, and EINTR just goes around once more.
        const int ready = poll(&p, 1, left);
        hold.lock();
        if (ready < 0 && errno != EINTR) return -1;
    }
}

int HID_API_EXPORT hid_read(hid_device* dev, unsigned char* data, size_t length) {
    if (!dev) return -1;
    // -1 lets hid_read_timeout wait up to kLongestReadMs.
    return hid_read_timeout(dev, data, length, dev->nonblocking ? 0 : -1);
}

int HID_API_EXPORT hid_set_nonblocking(hid_device* dev, int nonblock) {
    if (!dev) return -1;
    dev->nonblocking = nonblock != 0;
    return 0;
}

int HID_API_EXPORT hid_send_feature_report(hid_device*, const unsigned char*, size_t) {
    sSetError(L"feature reports are not simulated");
    return -1;
}

int HID_API_EXPORT hid_get_feature_report(hid_device*, unsigned char*, size_t) {
    sSetError(L"feature reports are not simulated");
    return -1;
}

int HID_API_EXPORT hid_get_input_report(hid_device*, unsigned char*, size_t) {
    sSetError(L"input report requests are not simulated");
    return -1;
}

void HID_API_EXPORT hid_close(hid_device* dev) {
    if (!dev) return;
    if (dev->fd >= 0) close(dev->fd);
    // This also frees the record from hid_get_device_info, so pointers it returned end here.
    sFreeInfo(dev->info);
    delete dev;
}

int HID_API_EXPORT_CALL hid_get_manufacturer_string(hid_device* dev, wchar_t* string,
                                                    size_t maxlen) {
    if (!dev) return -1;
    return sWideCopy(kManufacturer, string, maxlen);
}

int HID_API_EXPORT_CALL hid_get_product_string(hid_device* dev, wchar_t* string, size_t maxlen) {
    if (!dev) return -1;
    return sWideCopy(kProduct, string, maxlen);
}

int HID_API_EXPORT_CALL hid_get_serial_number_string(hid_device* dev, wchar_t* string,
                                                     size_t maxlen) {
    if (!dev) return -1;
    return sWideCopy(sWideString(dev->hello.serial), string, maxlen);
}

hid_device_info HID_API_EXPORT* hid_get_device_info(hid_device* dev) {
    if (!dev) return nullptr;
    // Built on the first call and kept; later calls return the same record until hid_close.
    if (!dev->info) dev->info = sInfo(dev->path, dev->hello);
    return dev->info;
}

int HID_API_EXPORT_CALL hid_get_indexed_string(hid_device*, int, wchar_t*, size_t) {
    sSetError(L"indexed strings are not simulated");
    return -1;
}

const wchar_t HID_API_EXPORT* hid_error(hid_device*) {
    // The device argument is ignored.
    return tLastError.c_str();
}

const hid_api_version HID_API_EXPORT* hid_version(void) {
    static const hid_api_version version = {HID_API_VERSION_MAJOR, HID_API_VERSION_MINOR,
                                            HID_API_VERSION_PATCH};
    return &version;
}

const char HID_API_EXPORT* hid_version_str(void) {
    return HID_API_VERSION_STR;
}

}  // extern "C"
