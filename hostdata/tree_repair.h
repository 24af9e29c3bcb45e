// Putting a name tree right after a change that a kill cut off between its writes: a deletion
// (TreeDelete) or a restore (RestoreUser, user_restore.h).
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
// compared).
//
// Both repairs share one look at the file (RepairStrays): the tree is walked, the free chain
// followed and every record in neither read once, under the file's lock; for a run after a
// kill, not every night. What becomes of a record in neither is the caller's policy.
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

// What becomes of a record (size bytes, as read) that neither the tree nor the free chain holds:
// left as it is, put on the free chain, or linked into the tree where its key goes (reset to no
// links first; a key the tree holds already leaves it as it is).
enum class Stray { kLeave, kFree, kRelink };
using StrayPolicy = Stray (*)(const uint8_t* record, size_t size, void* context);
// Under the file's lock: the tree (its key at keyOffset, in compare's order) walked, the free
// chain followed as far as it is sound (a record met twice, past the end or not marked free
// stops the look, and then no record is taken for a stray, lest one still chained be linked or
// freed twice), each stray given to policy, and the Count set to the records the tree then
// holds. repair.unshared is left to the caller.
void RepairStrays(SharedFile& f, uint32_t keyOffset, KeyCompare compare, StrayPolicy policy, void* context,
                  TreeRepair& repair);

}  // namespace hostdata
