// Putting a name tree right after a deletion that a kill cut off between its writes.
//
// TreeDelete changes up to three records and the TreeHeader, one write each. A program killed
// between them leaves one of these:
//   - the deleted record's left child, its predecessor, already given the deleted record's right
//     subtree while the deleted record still holds it too: that subtree is linked twice. The
//     predecessor's Right is set back to 0 (the deletion is then not begun, and is made again);
//   - the predecessor taken out of its old place and not yet linked at the new one, or the
//     deleted record no longer linked and not yet freed: a record in use that neither the tree
//     nor the free chain holds. One that the cut-off deletion was taking out is freed, finishing
//     the deletion; any other is linked back where the tree's order says (TreeInsert), unless
//     its key is in the tree already;
//   - the Count one too high: it is set to the records the tree holds.
// RepairCutOffDeletion does all of it under the file's lock, given the records the cut-off
// deletions were taking out (as the caller's journal holds them; Status and tree links are not
// compared). The tree is walked, the free chain followed and every record read once: for a run
// after a kill, not every night.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "hostdata/name_tree.h"
#include "hostdata/shared_file.h"

namespace hostdata {

struct TreeRepair {
  bool locked = false;   // the lock was had (else nothing was looked at)
  uint32_t freed = 0;
  uint32_t relinked = 0;
  uint32_t unshared = 0;   // subtrees linked twice, set back
  bool countSet = false;
  uint32_t countWas = 0, count = 0;
};
TreeRepair RepairCutOffDeletion(SharedFile& f, uint32_t keyOffset, KeyCompare compare,
                                const std::vector<const std::vector<uint8_t>*>& beingDeleted);

}  // namespace hostdata
