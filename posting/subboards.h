// The subboard directory: SUBBOARD.SL2 in DataPath, loaded into SubboardList.
//
// SUBBOARD.SL2 record, as far as Glentaro reads it (a name tree keyed by SubboardName):
//   OFFSET SIZE FIELD
//        0    1 Status        record status; not examined here
//        1    4 Left          name tree
//        5    4 Right         name tree
//        9    8 -             not read
//       17    9 SubboardName  CountedString[8], key of the tree
//       26   41 BaseDir       CountedString[40], put directly in front of the base's file names
//       67    . -             further subboard settings of the host; not read
//
// SubboardList holds the subboards in the order of the host's tree (ascending SubboardName).
// A node stays owned by the list and is valid until the next LoadSubboardList or
// FreeSubboardList.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "posting/posting.h"

namespace posting {

constexpr uint32_t kSubboardNameOfs = 17;
constexpr uint32_t kSubboardNameCapacity = 8;
constexpr uint32_t kBaseDirOfs = 26;
constexpr uint32_t kBaseDirCapacity = 40;
constexpr uint32_t kMinSubboardRecordSize = kBaseDirOfs + 1 + kBaseDirCapacity;   // 67
constexpr size_t kBaseDirListCapacity = 60;

struct SubboardInfo {
  std::string SubboardName;   // at most 8 characters
  std::string BaseDir;        // at most 60 characters (40 arrive from the file)
};

// The nodes of the list, in list order.
const std::vector<SubboardInfo>& SubboardList();

}  // namespace posting
