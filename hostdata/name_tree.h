// The host's name trees: unbalanced binary search trees embedded in record files.
//
// TreeHeader, 12 bytes at file offset 12 (behind the FileHeader):
//   OFFSET SIZE FIELD
//       12    4 Root    record number of the root, 0 for an empty tree
//       16    4 -       not interpreted; written back unchanged
//       20    4 Count   number of records in the tree
// Tree fields of every record: Status at 0, Left at 1, Right at 5 (0 for none).
//
// Keys lie elsewhere in the record; a KeyCompare callback answers 0 when the key sorts before
// the stored record, 1 when equal, 2 when after. Inserting is in tree_insert.h.
//
// Links are never trusted: a link past the last whole record of the file, a search that enters
// more records than the file holds, or a walk that meets a record out of search-tree order (only
// a loop or a shared subtree can do that; for a tree of unknown order, a walk that enters more
// records than the file holds) ends the program with ReportDamagedFile.
#pragma once

#include <cstdint>

#include "hostdata/shared_file.h"

namespace hostdata {

constexpr uint32_t kTreeHeaderOfs = 12;
constexpr uint32_t kTreeHeaderSize = 12;
constexpr uint32_t kTreeRootOfs = 0;    // within the TreeHeader
constexpr uint32_t kTreeCountOfs = 8;
constexpr uint32_t kRecordLeftOfs = 1;
constexpr uint32_t kRecordRightOfs = 5;

using KeyCompare = uint8_t (*)(const uint8_t* key, const uint8_t* stored);

uint32_t Left(const uint8_t* record);
uint32_t Right(const uint8_t* record);

// Compares the CountedString[capacity] at offset in both records: unsigned bytes, a shorter
// prefix first, case counts. Answers 0, 1 or 2 as a KeyCompare does.
uint8_t CompareCountedField(const uint8_t* key, const uint8_t* stored, uint32_t offset, uint32_t capacity);

struct TreeSearchResult {
  uint32_t found = 0;
  uint32_t parent = 0;
  uint8_t answer = 0;
};
// On a match the key buffer (RecordSize bytes) receives the stored record.
TreeSearchResult TreeSearch(SharedFile& f, uint8_t* key, KeyCompare compare);
// Unlinks the record matching key, under the file's lock. True when it was unlinked; false when
// it was not found or the lock could not be had (nothing changed). On success the key buffer
// holds the stored record, as after TreeSearch, and unlinked (when given) its record number:
// the record found under the lock, which is the one to free.
bool TreeDelete(SharedFile& f, uint8_t* key, KeyCompare compare, uint32_t* unlinked = nullptr);
uint32_t TreeRoot(SharedFile& f);

void ReadTreeHeader(SharedFile& f, uint8_t* treeHeader);
void WriteTreeHeader(SharedFile& f, const uint8_t* treeHeader);

// In-order walk from root with an explicit stack, in the host's order: read the record into
// buffer; walk its Left subtree, then read the record again (the walk below overwrote the
// buffer); visit it; then walk the Right subtree as it stood before the visit. The visit may
// delete the record it is given, and other nodes may add records meanwhile. buffer holds at
// least RecordSize bytes.
//
// The key is the CountedString[keyCapacity] at keyOffset, in the order of CompareCountedField:
// every record the walk enters must sort after the last record visited and before its nearest
// ancestor still waiting for its visit, or the tree is damaged. This holds however long the walk
// lasts and however many records it frees for other nodes to reuse ahead of it.
using TreeVisit = void (*)(uint8_t* record, uint32_t recordNo, void* context);
void WalkTree(SharedFile& f, uint32_t root, uint32_t keyOffset, uint32_t keyCapacity, uint8_t* buffer,
              TreeVisit visit, void* context);
// The same walk over a tree whose order is the host's own rule, not known here (the subboard
// directory): a loop is found by counting, the walk being damaged once it has entered more
// records than the file holds. Only for walks that free nothing, or a node reusing the records
// they freed could make a sound tree look like a loop.
void WalkTree(SharedFile& f, uint32_t root, uint8_t* buffer, TreeVisit visit, void* context);

}  // namespace hostdata
