// Finding a message in a base the way the host's reader finds one: by its number through
// NumberIndex, then its sender, addressee, subject and date. The run uses it at its start to learn
// whether a message that a run cut off by a kill set out to post is in the base.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "posting/read_messages.h"

namespace posting {

// The messages of the open base numbered above `above`, by number: every number up to the base
// header's HighNumber, and on past it while NumberIndex holds the next one (a posting cut off
// before it wrote the base header). Under the caller's lock of .HDR.
std::vector<StoredMessage> MessagesAbove(int32_t above);

// The HighNumber of the base of subboard name as it stands now (the base opened and closed
// again), -1 when it cannot be opened. Nothing is written.
int32_t HighNumberOf(std::string_view name);

}  // namespace posting
