// Which access definition a user holds.
//
// The host does not store it: a user holds definition k when the user's Atrb (all four bytes),
// Msg, File and Time equal those of definition k. Ratio and Sessn take no part. When several
// definitions match, the highest letter wins; a user matching none is in the unknown set (0).
#pragma once

#include <cstdint>

namespace hostdata {

// 1..25, or 0 for the unknown set. user is a USER.SL2 record.
int FindAccessDefinition(const uint8_t* user);

}  // namespace hostdata
