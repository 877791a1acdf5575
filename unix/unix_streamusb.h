// A USB-attached module as a stream, through its kernel driver node when one
// exists for the serial number, else through libusb (constructor in
// aPlatformStreams.h).
#pragma once

#include "aPlatformStreams.h"
#include "aStream.h"

inline constexpr uint16_t aUSB_STREAM_MARKER = 0xDEAD;
