// Serial ports (POSIX terminals) as streams: a plain byte stream, and a
// packetized one in which every link frame travels COBS-framed with a CRC-8
// (constructors in aPlatformStreams.h). The port's previous terminal settings
// are restored when the stream is destroyed.
#pragma once

#include "aPlatformStreams.h"
#include "aStream.h"

inline constexpr uint16_t aSERIAL_STREAM_MARKER = 0xBEEF;

// Baud indexes 0 to 7: 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400.
// Any other index sets the hang-up speed 0.
inline constexpr int aSERIAL_BAUD_INDEXES = 8;

// An idle get waits this long for a byte before reporting aErrNotReady.
inline constexpr int aSERIAL_IDLE_WAIT_MS = 5;
