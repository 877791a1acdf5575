// Streams over the host's own devices. The core opens them for its links;
// the platform layer (unix/) implements them.
#pragma once

#include <cstdint>

#include "aStream.h"

// Opens the module with serial number `serial` (its USB serial-number string
// is the number as 8 upper-case hexadecimal digits). aErrParam for a missing
// output or a serial number of 0 (no device is touched); aErrMemory without
// memory; aErrResource when no device record can be made; otherwise the
// open's error (aErrNotFound when no module has that serial number).
aErr aStream_CreateUSB(uint32_t serial, aStreamRef* stream);

// Opens `port` raw (8 or 7 data bits, optional even parity, 1 or 2 stop bits,
// no flow control, modem lines ignored) and makes a plain stream. `parity`: 0
// none, else even; `dataBits`: 0 = 8 bits, 1 = 7 bits; `stopBits`: 0 = 1 stop
// bit, 1 = 2 stop bits. aErrResource for a missing port or output, or a data
// or stop bits mode above 1; aErrNotFound for a port that does not exist,
// aErrPermission without access, aErrIO when the path is not a terminal or
// cannot be set up.
//
// get: aErrNotReady when no byte came within a few milliseconds; aErrIO when
// the port has gone (hang-up or a read failure).
// write: every byte or aErrIO; returns once the bytes have been transmitted,
// and gives up with aErrIO when the line takes far longer than its speed
// allows.
aErr aStream_CreateSerial(const char* port, int baudIndex, uint32_t parity, uint32_t dataBits,
                          uint32_t stopBits, aStreamRef* stream);

// The same port set-up, wrapped in a COBS framing stream (see
// aStream_CreateCobsEncoding). On a framing failure the port is closed again.
aErr aStream_CreateSerial_Packetized(const char* port, int baudIndex, uint32_t parity,
                                     uint32_t dataBits, uint32_t stopBits, aStreamRef* stream);
