// Matching a user's access fields against the 25 access definitions of the host configuration.
#include "hostdata/access_match.h"

#include <cstring>

#include "hostdata/host_config.h"
#include "hostdata/user_file.h"

namespace hostdata {

namespace {

// Atrb, Msg and File lie one after another in both records, so they compare as one block.
constexpr size_t kLeadingBytes = 8;
static_assert(kLeadingBytes == sizeof(uint64_t));
static_assert(kMsgOfs == kAtrbOfs + 4 && kFileOfs == kMsgOfs + 2);
static_assert(kDefMsgOfs == kDefAtrbOfs + 4 && kDefFileOfs == kDefMsgOfs + 2);

}  // namespace

int FindAccessDefinition(const uint8_t* user) {
  // Looked for from the highest letter down: the first match is the one that wins. The
  // definitions lie one after another in the host configuration. The run asks for every user,
  // twice: the fields are compared as two words, loaded once for the user.
  uint64_t leading;
  uint16_t time;
  std::memcpy(&leading, user + kAtrbOfs, kLeadingBytes);
  std::memcpy(&time, user + kTimeOfs, sizeof time);
  const uint8_t* definition = AccessDefinition(kDefinitionCount);
  for (int k = kDefinitionCount; k >= 1; --k, definition -= kAccessDefinitionSize) {
    uint64_t definedLeading;
    uint16_t definedTime;
    std::memcpy(&definedLeading, definition + kDefAtrbOfs, kLeadingBytes);
    std::memcpy(&definedTime, definition + kDefTimeOfs, sizeof definedTime);
    if (leading == definedLeading && time == definedTime) return k;
  }
  return 0;
}

}  // namespace hostdata
