// Client stream of the link-sharing server: a byte stream whose writes go
// to the server as one frame each and whose reads deliver the server's
// frames (responses and stream batches) byte by byte.
#pragma once

#include <cstdint>

#include "aError.h"
#include "aStream.h"

// Stream to the server at `address` (IPv4, network order) and `port`.
// aErrParam without an output; aErrConnection when the address cannot be
// used; aErrMemory or aErrResource when the stream cannot be made.
aErr aStream_CreateClient(uint32_t address, uint16_t port, aStreamRef* stream);
