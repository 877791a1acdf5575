/*
 * Opens, writes, reads byte by byte and closes a device record in one of two modes, chosen by the
 * record's mode in each public entry point. In kernel mode the record holds a non-blocking node
 * descriptor and every wait is a bounded poll. In libusb mode the device whose serial string
 * matches is found in the device list, and its vendor interface and bulk endpoints are located and
 * claimed. Reads fill a receive buffer with one bulk transfer and hand it out a byte at a time,
 * while writes go out in packet-size chunks. libusb results pass through _handleErrorTolerance,
 * which absorbs a short run of I/O errors before it fails the record for good; the libusb context
 * is process-wide and made lazily under a mutex.
 */
#include "zvusb_driver.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <new>

#include "aBytes.h"
#include "aDebug.h"
#include "aDefs.h"
#include "aFile.h"
#include "aUsbAccess.h"

namespace {

// Debug category bit passed to aDebug_Printf by every message in this file.
constexpr uint32_t kDebugUsb = 0x400;

// Bit 15 of the product id marks devices outside the family's protocol.
constexpr uint16_t kForeignProductBit = 0x8000;
// Endpoint attribute bit 1: bulk or interrupt.
constexpr uint8_t kBulkOrInterruptBit = 0x02;
// A transfer of exactly this size is cut by one byte, so a full-size transfer
// never needs a zero-length packet to end it.
constexpr size_t kCutTransferSize = 512;
// A kernel-node write gives up after this many calls or this much time.
constexpr int kNodeWriteCalls = 1000;
constexpr auto kNodeWriteLimit = std::chrono::seconds(2);

// Shared by every libusb-mode record; read and written only while _libusbContextLock is held.
libusb_context* _libusbContext = nullptr;
std::mutex _libusbContextLock;

bool sIsLibusb(const zvusb_device* device) {
    return device && device->mode == ZVUSB_MODE_LIBUSB;
}

bool sIsKernel(const zvusb_device* device) {
    return device && device->mode == ZVUSB_MODE_KERNEL;
}

// ---- kernel driver node ----

aErr zvusb_open_zentrovia_kernel_device(zvusb_device* device, const char* serial) {
    // A record of the other mode is refused before anything is touched.
    if (!sIsKernel(device)) return aErrMode;
    // The serial is copied, cut to the record's buffer, before the node is opened, so it stays set
    // even when the open fails.
    snprintf(device->serial, sizeof device->serial, "%s", serial);
    // Room for the longest serial the record can hold plus the fixed prefix.
    char path[ZVUSB_SERIAL_SIZE + 32];
    snprintf(path, sizeof path, "/dev/zentrovia.%s", device->serial);
    // Non-blocking, so reads and writes wait only in poll, with a bound.
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // A permission failure is recorded for the user hint with the vendor id, product 0 and the
    // node path as text.
    if (fd < 0 && (errno == EACCES || errno == EPERM)) {
        aUsbAccess_NoteDenied(aZENTROVIA_USB_VENDOR_ID, 0, path);
        return aErrPermission;
    }
    // EBUSY means the node is held elsewhere; every other failure, a missing node included, is
    // aErrIO.
    if (fd < 0) return errno == EBUSY ? aErrBusy : aErrIO;
    device->descriptor = fd;
    device->state = ZVUSB_STATE_OPEN;
    return aErrNone;
}

aErr zvusb_write_to_kernel_device(zvusb_device* device, const uint8_t* data, size_t length) {
    if (!sIsKernel(device) || device->descriptor < 0) return aErrMode;
    // One deadline for the whole write, shared by all partial writes and waits, not one per call.
    const auto deadline = std::chrono::steady_clock::now() + kNodeWriteLimit;
    size_t sent = 0;
    // The call limit bounds a loop in which poll returns at once but write still moves nothing;
    // the deadline bounds time spent waiting.
    for (int call = 0; call < kNodeWriteCalls && sent < length; ++call) {
        const ssize_t n = write(device->descriptor, data + sent, length - sent);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        // EAGAIN and EINTR are waited out; any other error ends the write at once, however much
        // was already sent.
        if (n < 0 && errno != EAGAIN && errno != EINTR) return aErrIO;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) break;
        pollfd p{device->descriptor, POLLOUT, 0};
        // The poll result is not checked; the next write decides. Its timeout is the time left,
        // e.g. 2000 ms minus what has elapsed.
        poll(&p, 1, static_cast<int>(left));
    }
    // A write cut short by either limit is aErrIO, with no count of the bytes that went out.
    return sent == length ? aErrNone : aErrIO;
}

aErr zvusb_get_from_kernel_device(zvusb_device* device, uint8_t* byte) {
    if (!sIsKernel(device) || device->descriptor < 0) return aErrMode;
    pollfd p{device->descriptor, POLLIN, 0};
    // Bounded so an idle reader returns every ZVUSB_NODE_IDLE_WAIT_MS and can notice a stop.
    const int ready = poll(&p, 1, ZVUSB_NODE_IDLE_WAIT_MS);
    // An interrupted poll is treated as no data, so the caller simply calls again.
    if (ready < 0) return errno == EINTR ? aErrNotReady : aErrIO;
    if (ready == 0) return aErrNotReady;
    if (!(p.revents & POLLIN)) return aErrIO;  // the node hung up

    const ssize_t n = read(device->descriptor, byte, 1);
    if (n == 1) return aErrNone;
    // End of file with POLLHUP means the node went away; without it there was just nothing to
    // read.
    if (n == 0) return (p.revents & POLLHUP) ? aErrIO : aErrNotReady;
    // The listed errors become aErrNotReady so the reader tries again; any other is aErrIO.
    return (errno == EAGAIN || errno == EINTR || errno == EFAULT) ? aErrNotReady : aErrIO;
}

aErr zvusb_close_kernel_device(zvusb_device* device) {
    if (!sIsKernel(device)) return aErrMode;
    if (device->descriptor < 0) return aErrNone;
    const int fd = device->descriptor;
    // The record is marked closed before close runs, so it stays closed even when close fails,
    // which is reported as aErrCancel.
    device->descriptor = -1;
    device->state = ZVUSB_STATE_CLOSED;
    return close(fd) == 0 ? aErrNone : aErrCancel;
}

// ---- libusb ----

aErr sClaimError(int rc) {
    // Maps libusb_claim_interface codes; a device that vanished is reported as busy, like one
    // whose interface is held elsewhere.
    switch (rc) {
        case LIBUSB_ERROR_BUSY:
        case LIBUSB_ERROR_NO_DEVICE:
            return aErrBusy;
        case LIBUSB_ERROR_ACCESS:
            return aErrPermission;
        default:
            return aErrUnknown;
    }
}

// Reads the serial-number string of an open device; false when it has none.
bool sReadSerial(libusb_device* device, libusb_device_handle* handle, char* text, size_t size) {
    libusb_device_descriptor descriptor;
    if (libusb_get_device_descriptor(device, &descriptor) != 0) return false;
    // String index 0 means the device has no serial string.
    if (descriptor.iSerialNumber == 0) return false;
    const int n = libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber,
                                                     reinterpret_cast<unsigned char*>(text),
                                                     static_cast<int>(size));
    if (n < 0) return false;
    // The terminator is clamped to the last slot, so even n equal to size stays inside the buffer.
    text[std::min(static_cast<size_t>(n), size - 1)] = '\0';
    return true;
}

// Used by a failed claim and by close; with no handle it only marks the record closed.
void sReleaseHandle(zvusb_device* device) {
    if (device->handle) libusb_close(device->handle);
    device->handle = nullptr;
    device->state = ZVUSB_STATE_CLOSED;
}

// The matching device is open in `device->handle`: find its interface and claim it.
aErr sClaimMatched(zvusb_device* device) {
    // OPENING marks a matched device not yet claimed; a reader or writer seeing it gets
    // aErrNotReady.
    device->state = ZVUSB_STATE_OPENING;
    aErr result = aErrNone;
    // find_usb_endpoints also sets interfaceNumber, which the claim below uses.
    if (find_usb_endpoints(device) != 0) {
        result = aErrConfiguration;
    } else {
        const int rc = libusb_claim_interface(device->handle, device->interfaceNumber);
        if (rc != 0) result = sClaimError(rc);
    }
    // On any failure the handle is closed, leaving the record CLOSED with nothing held.
    if (result != aErrNone) {
        sReleaseHandle(device);
        return result;
    }
    // The receive buffer and error count start empty for the new connection.
    device->available = 0;
    device->next = 0;
    device->errorCount = 0;
    device->state = ZVUSB_STATE_OPEN;
    return aErrNone;
}

aErr zvusb_open_zentrovia_USBlib_device(zvusb_device* device, const char* serial) {
    if (!sIsLibusb(device)) return aErrMode;
    libusb_context* context = Zentrovia_libusb_context();
    if (!context) return aErrNotFound;
    libusb_device** list = nullptr;
    // Passing 1 to libusb_free_device_list below drops the list's references, so candidates need
    // cleanup only for the handles opened here.
    const ssize_t count = libusb_get_device_list(context, &list);
    if (count < 0) return aErrNotFound;

    aErr result = aErrNotFound;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device* candidate = list[i];
        if (!is_zentrovia_device(candidate)) continue;
        libusb_device_handle* handle = nullptr;
        const int opened = libusb_open(candidate, &handle);
        // A refused open is recorded for the hint, since it may be the device asked for; the
        // search goes on.
        if (opened == LIBUSB_ERROR_ACCESS) {
            // Zero-initialised so a failed descriptor read records 0000:0000.
            libusb_device_descriptor descriptor{};
            libusb_get_device_descriptor(candidate, &descriptor);
            // It may be the device asked for; the caller tells the user.
            aUsbAccess_NoteDenied(descriptor.idVendor, descriptor.idProduct, nullptr);
        }
        if (opened != 0 || !handle) continue;
        char text[ZVUSB_SERIAL_SIZE];
        // Only an exact serial match is kept; every other opened handle is closed at once.
        if (!sReadSerial(candidate, handle, text, sizeof text) || strcmp(text, serial) != 0) {
            libusb_close(handle);
            continue;
        }
        snprintf(device->serial, sizeof device->serial, "%s", serial);
        device->handle = handle;
        // The first match ends the search; if its claim fails, that error is returned without
        // trying other devices.
        result = sClaimMatched(device);
        break;
    }
    libusb_free_device_list(list, 1);
    return result;
}

// Reports a state that does not allow a transfer, or 0 for an open record.
aErr sCheckOpen(const zvusb_device* device, const char* what) {
    // Read once from the atomic so the switch and the message see the same value.
    const uint32_t state = device->state;
    switch (state) {
        case ZVUSB_STATE_OPEN:
            return aErrNone;
        case ZVUSB_STATE_CLOSED:
            return aErrConnection;
        case ZVUSB_STATE_CREATED:
        case ZVUSB_STATE_OPENING:
            return aErrNotReady;
        // FAILED and any unknown value end here; once the record is FAILED the tolerance reports
        // this aErrIO every time.
        default:
            aDebug_Printf(kDebugUsb, "libusb %s error dev state: %d\n", what,
                          static_cast<int>(state));
            return aErrIO;
    }
}

aErr zvusb_write_to_USBlib_device(zvusb_device* device, const uint8_t* data, size_t length) {
    if (!sIsLibusb(device)) return aErrMode;
    aErr result = sCheckOpen(device, "WRITE");
    // A state error is not aErrIO, so passing it through the tolerance resets the error count.
    if (result != aErrNone) return _handleErrorTolerance(device, result);

    size_t sent = 0;
    int failures = 0;
    // Failures count over the whole call and a success does not reset them.
    while (sent < length && failures < ZVUSB_WRITE_FAILURES) {
        // E.g. packet size 64 and 150 bytes give chunks of 64, 64 and 22; with packet size 512 a
        // full chunk goes as 511.
        size_t chunk = std::min<size_t>(device->outPacketSize, length - sent);
        if (chunk == kCutTransferSize) chunk = kCutTransferSize - 1;
        int transferred = 0;
        const int rc = libusb_bulk_transfer(
            device->handle, device->outEndpoint, const_cast<uint8_t*>(data + sent),
            static_cast<int>(chunk), &transferred, ZVUSB_WRITE_TIMEOUT_MS);
        aDebug_Printf(kDebugUsb, "libusb lenSent: %d - nSize: %d\n", transferred,
                      static_cast<int>(chunk));
        // A timed-out transfer may still have moved some bytes.
        if (transferred > 0) sent += std::min(static_cast<size_t>(transferred), chunk);
        // Only a success that moved bytes escapes the failure count.
        if (rc == 0 && transferred > 0) continue;
        ++failures;
        // A zero-byte success counts as a failure but needs no recovery; the chunk is simply
        // retried.
        if (rc == 0) continue;
        aDebug_Printf(kDebugUsb, "libusb error: %d\n", rc);
        // A stall is cleared and the chunk retried; a failed clear leaves the result aErrIO even
        // if all bytes go out later. Other errors, such as a time-out, only count as failures.
        if (rc == LIBUSB_ERROR_PIPE) {
            const int cleared = libusb_clear_halt(device->handle, device->outEndpoint);
            if (cleared != 0) {
                aDebug_Printf(kDebugUsb, "libusb WRITE error clearing halt: %d\n", cleared);
                result = aErrIO;
            }
        }
    }
    // aErrWrite overrides an earlier aErrIO and, not being aErrIO, resets the error count.
    if (sent < length) result = aErrWrite;
    return _handleErrorTolerance(device, result);
}

// One bulk IN transfer into the receive buffer.
aErr sFill(zvusb_device* device) {
    int transferred = 0;
    // Asks for a whole buffer; the device may send fewer bytes.
    const int rc = libusb_bulk_transfer(device->handle, device->inEndpoint, device->receive,
                                        static_cast<int>(sizeof device->receive), &transferred,
                                        ZVUSB_READ_TIMEOUT_MS);
    switch (rc) {
        case 0:
        case LIBUSB_ERROR_TIMEOUT:
            // A timed-out transfer keeps what arrived before the time ran out.
            device->available =
                std::clamp(transferred, 0, static_cast<int>(sizeof device->receive));
            device->next = 0;
            // A transfer that brought nothing is aErrNotReady, not an error.
            return device->available ? aErrNone : aErrNotReady;
        case LIBUSB_ERROR_PIPE:
            // The result of clearing the halt is not checked; the stall reads as no data and the
            // next call transfers again.
            libusb_clear_halt(device->handle, device->inEndpoint);
            return aErrNotReady;
        default:
            aDebug_Printf(kDebugUsb, "libusb READ error bulk transfer: %d\n", rc);
            return aErrIO;
    }
}

aErr zvusb_get_from_USBlib_device(zvusb_device* device, uint8_t* byte) {
    if (!sIsLibusb(device)) return aErrMode;
    aErr result = aErrNone;
    // The state is checked and a transfer made only once the buffer is drained, so bytes already
    // buffered are still handed out after the record closes or fails.
    if (device->available <= 0) {
        result = sCheckOpen(device, "READ");
        if (result == aErrNone) result = sFill(device);
    }
    if (result == aErrNone) {
        zv::ByteReader in(device->receive, sizeof device->receive);
        in.skip(device->next);
        *byte = in.u8();
        ++device->next;
        --device->available;
    }
    // Every outcome, a delivered byte included, passes the tolerance, so any success resets the
    // error count.
    const aErr reported = _handleErrorTolerance(device, result);
    // A tolerated failure delivered no byte.
    return (result == aErrIO && reported == aErrNone) ? aErrNotReady : reported;
}

aErr zvusb_close_USBlib_device(zvusb_device* device) {
    // Without a handle, e.g. on a second close, the result is aErrMode.
    if (!sIsLibusb(device) || !device->handle) return aErrMode;
    // The interface is released before the handle closes; the release result is not checked.
    libusb_release_interface(device->handle, device->interfaceNumber);
    sReleaseHandle(device);
    device->interfaceNumber = 0;
    device->inEndpoint = 0;
    device->outEndpoint = 0;
    return aErrNone;
}

void sKeepEndpoint(zvusb_device* device, const libusb_endpoint_descriptor& endpoint) {
    // Bit 1 is set for bulk (2) and interrupt (3) endpoints and clear for control (0) and
    // isochronous (1).
    if (!(endpoint.bmAttributes & kBulkOrInterruptBit)) return;
    // Bit 7 of the address gives the direction; a later endpoint of the same direction replaces an
    // earlier one.
    if (endpoint.bEndpointAddress & LIBUSB_ENDPOINT_IN) {
        device->inEndpoint = endpoint.bEndpointAddress;
        device->inPacketSize = endpoint.wMaxPacketSize;
    } else {
        device->outEndpoint = endpoint.bEndpointAddress;
        device->outPacketSize = endpoint.wMaxPacketSize;
    }
}

// Class, subclass and protocol must all match.
bool sIsVendorInterface(const libusb_interface_descriptor& setting) {
    return setting.bInterfaceClass == ZVUSB_INTERFACE_CLASS &&
           setting.bInterfaceSubClass == ZVUSB_INTERFACE_SUBCLASS &&
           setting.bInterfaceProtocol == ZVUSB_INTERFACE_PROTOCOL;
}

}  // namespace

libusb_context* Zentrovia_libusb_context(void) {
    std::lock_guard<std::mutex> lock(_libusbContextLock);
    // A failed init leaves the context null, so the next call tries libusb_init again.
    if (!_libusbContext && libusb_init(&_libusbContext) != 0) _libusbContext = nullptr;
    return _libusbContext;
}

libusb_context* Zentrovia_libusb_init(void) {
    return Zentrovia_libusb_context();
}

void Zentrovia_libusb_exit(void) {
    std::lock_guard<std::mutex> lock(_libusbContextLock);
    if (_libusbContext) libusb_exit(_libusbContext);
    _libusbContext = nullptr;
}

bool is_zentrovia_device(libusb_device* device) {
    if (!device) return false;
    libusb_device_descriptor descriptor;
    if (libusb_get_device_descriptor(device, &descriptor) != 0) return false;
    // E.g. product id 0x8001 has bit 15 set and is rejected even with the family's vendor id.
    return descriptor.idVendor == aZENTROVIA_USB_VENDOR_ID &&
           !(descriptor.idProduct & kForeignProductBit);
}

zvusb_device* zvusb_create_usb(uint32_t mode) {
    // Value-initialised, so handle, counters, endpoints and buffer start at zero before the fields
    // below are set.
    zvusb_device* device = new (std::nothrow) zvusb_device{};
    if (!device) return nullptr;
    device->mode = mode;
    // -1 marks no kernel node; the kernel calls and zvusb_destroy test for it.
    device->descriptor = -1;
    device->state = ZVUSB_STATE_CREATED;
    // If the context cannot be made here, a later libusb-mode open returns aErrNotFound.
    if (mode == ZVUSB_MODE_LIBUSB) Zentrovia_libusb_context();
    return device;
}

aErr zvusb_destroy(zvusb_device** device) {
    if (!device || !*device) return aErrParam;
    zvusb_device* doomed = *device;
    *device = nullptr;
    // Whatever the mode or state, a held handle and a held node are both closed.
    if (doomed->handle) libusb_close(doomed->handle);
    if (doomed->descriptor >= 0) close(doomed->descriptor);
    delete doomed;
    return aErrNone;
}

bool zvusb_is_kernel_driver_installed(uint32_t serial) {
    char path[64];
    // The number is formatted as 8 upper-case hex digits, e.g. 0x1A2B gives
    // /dev/zentrovia.00001A2B.
    snprintf(path, sizeof path, ZVUSB_NODE_FORMAT, serial);
    return aFile_Exists(path);
}

aErr zvusb_open_zentrovia_device(zvusb_device* device, const char* serial) {
    if (!device || !serial) return aErrParam;
    // Any mode other than libusb goes to the kernel path, which answers an unknown mode with
    // aErrMode.
    return device->mode == ZVUSB_MODE_LIBUSB ? zvusb_open_zentrovia_USBlib_device(device, serial)
                                             : zvusb_open_zentrovia_kernel_device(device, serial);
}

aErr zvusb_write_to_device(zvusb_device* device, const uint8_t* data, size_t length) {
    // A zero length goes through; on an open record both paths then return aErrNone without
    // transferring anything.
    if (!device || !data) return aErrParam;
    return device->mode == ZVUSB_MODE_LIBUSB ? zvusb_write_to_USBlib_device(device, data, length)
                                             : zvusb_write_to_kernel_device(device, data, length);
}

aErr zvusb_get_from_device(zvusb_device* device, uint8_t* byte) {
    if (!device || !byte) return aErrParam;
    return device->mode == ZVUSB_MODE_LIBUSB ? zvusb_get_from_USBlib_device(device, byte)
                                             : zvusb_get_from_kernel_device(device, byte);
}

aErr zvusb_close_zentrovia_device(zvusb_device* device) {
    if (!device) return aErrParam;
    return device->mode == ZVUSB_MODE_LIBUSB ? zvusb_close_USBlib_device(device)
                                             : zvusb_close_kernel_device(device);
}

int find_usb_endpoints(zvusb_device* device) {
    // 1 rather than a libusb code when the record is not in libusb mode or has no handle.
    if (!sIsLibusb(device) || !device->handle) return 1;
    libusb_device* usb = libusb_get_device(device->handle);
    libusb_device_descriptor descriptor;
    // The device descriptor is read only as a check; its fields are not used.
    int rc = libusb_get_device_descriptor(usb, &descriptor);
    if (rc != 0) return rc;
    libusb_config_descriptor* config = nullptr;
    // Only the configuration at index 0 is searched.
    rc = libusb_get_config_descriptor(usb, 0, &config);
    if (rc != 0) return rc;

    // Endpoints are reset so that a search finding none fails; packet sizes keep their earlier
    // values.
    device->inEndpoint = 0;
    device->outEndpoint = 0;
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& interface = config->interface[i];
        for (int a = 0; a < interface.num_altsetting; ++a) {
            const libusb_interface_descriptor& setting = interface.altsetting[a];
            if (!sIsVendorInterface(setting)) continue;
            // When several interfaces or alternate settings match, the last one's interface number
            // is kept.
            device->interfaceNumber = setting.bInterfaceNumber;
            for (int e = 0; e < setting.bNumEndpoints; ++e)
                sKeepEndpoint(device, setting.endpoint[e]);
        }
    }
    libusb_free_config_descriptor(config);
    aDebug_Printf(kDebugUsb, "In Endpoint Max packet: %d\n", device->inPacketSize);
    aDebug_Printf(kDebugUsb, "Out Endpoint Max packet: %d\n", device->outPacketSize);
    // A packet size of 0 could never move a byte.
    const bool found =
        device->inEndpoint && device->outEndpoint && device->inPacketSize && device->outPacketSize;
    return found ? 0 : 1;
}

aErr _handleErrorTolerance(zvusb_device* device, aErr status) {
    // Without a record the status passes straight through.
    if (!device) return status;
    if (status != aErrIO) {
        device->errorCount = 0;
        return status;
    }
    // A failed record reports every aErrIO without counting further.
    if (device->state == ZVUSB_STATE_FAILED) return aErrIO;
    // fetch_add returns the old count: with 4 tolerated, the 1st to 4th aErrIO in a row see 0 to 3
    // and are absorbed; the 5th sees 4 and fails the record.
    const uint8_t before = device->errorCount.fetch_add(1);
    if (before < ZVUSB_TOLERATED_ERRORS) return aErrNone;
    device->state = ZVUSB_STATE_FAILED;
    return aErrIO;
}
