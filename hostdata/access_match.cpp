// Matching a user's access fields against the 25 access definitions of the host configuration.
#include "hostdata/access_match.h"

#include <cstring>

#include "hostdata/host_config.h"
#include "hostdata/user_file.h"

namespace hostdata {

namespace {

bool SameBytes(const uint8_t* a, const uint8_t* b, size_t count) { return std::memcmp(a, b, count) == 0; }

}  // namespace

int FindAccessDefinition(const uint8_t* user) {
  int found = 0;
  for (int k = 1; k <= kDefinitionCount; ++k) {
    const uint8_t* definition = AccessDefinition(k);
    if (SameBytes(user + kAtrbOfs, definition + kDefAtrbOfs, 4) &&
        SameBytes(user + kMsgOfs, definition + kDefMsgOfs, 2) &&
        SameBytes(user + kFileOfs, definition + kDefFileOfs, 2) &&
        SameBytes(user + kTimeOfs, definition + kDefTimeOfs, 2)) {
      found = k;  // a later letter wins
    }
  }
  return found;
}

}  // namespace hostdata
