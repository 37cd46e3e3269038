#pragma once

#include "encodra/EncoderSession.h"

namespace zd::encodra {

// Brings the session's parse buffer up to date with the temporary file.
// True when there is something to parse (*buffered bytes of it); may raise
// *reinitialize when the file vanished after the stream had started.
bool readTempFileTail(EncoderSession &s, int64_t *buffered, bool *reinitialize);

// One extraction step. Returns an access unit in Annex-B form with
// *gotPacket 1; null with *gotPacket 1 for progress (call again); null with
// *gotPacket 0 when nothing can be handed out now; null with *reinitialize
// raised when the session must be rebuilt. The pts handed out continues
// from `clock` and never steps back behind it.
const uint8_t *readNextAccessUnit(EncoderSession &s, OutputClock &clock, char *gotPacket, uint32_t *size, int64_t *pts,
                                  bool *reinitialize);

} // namespace zd::encodra
