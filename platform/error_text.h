// The words of a DOS error code, for the line that tells a person why a file could not be used.
//
// Codes are the DOS codes of dos_file.h (the ones errno is turned into) and the run time's own
// 100 and 101 (a read that ended early, a write that stored less than it was given).
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// "disk full", "permission denied", "no such directory", ...; "DOS error N" for a code that
// has no words here.
std::string DosErrorText(uint16_t code);

}  // namespace platform
