// Putting a name tree right after a deletion that a kill cut off between its writes.
//
// TreeDelete changes up to three records and the TreeHeader, one write each. A program killed
// between them leaves a tree that is sound as a search tree but lacks a record: the predecessor
// that was to take the deleted record's place, taken out of its old place and not yet linked at
// the new one, or the deleted record itself, no longer linked and not yet freed; and the Count
// one too high. RepairCutOffDeletion finds such records, under the file's lock: records in use
// that neither the tree nor the free chain holds. One that the cut-off deletion was taking out
// (the caller's deleting says so, from what its journal holds) is freed, finishing the deletion;
// any other is linked back where the tree's order says (TreeInsert), unless its key is in the
// tree already. Then the Count is set to the records the tree holds. The tree is walked, the free
// chain followed and every record read once: for a run after a kill, not every night.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hostdata/name_tree.h"
#include "hostdata/shared_file.h"

namespace hostdata {

using RecordBeingDeleted = bool (*)(const uint8_t* record, size_t size, void* context);
struct TreeRepair {
  bool locked = false;   // the lock was had (else nothing was looked at)
  uint32_t freed = 0;
  uint32_t relinked = 0;
  bool countSet = false;
  uint32_t countWas = 0, count = 0;
};
TreeRepair RepairCutOffDeletion(SharedFile& f, uint32_t keyOffset, KeyCompare compare, RecordBeingDeleted deleting,
                                void* context);

}  // namespace hostdata
