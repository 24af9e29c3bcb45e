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
// records than the file holds) is the program's failure (ReportDamagedFile), at which every walk
// stops before its next visit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "hostdata/shared_file.h"
#include "platform/file_stamp.h"

namespace hostdata {

constexpr uint32_t kTreeHeaderOfs = 12;
constexpr uint32_t kTreeHeaderSize = 12;
constexpr uint32_t kTreeRootOfs = 0;    // within the TreeHeader
constexpr uint32_t kTreeCountOfs = 8;
constexpr uint32_t kRecordLeftOfs = 1;
constexpr uint32_t kRecordRightOfs = 5;
// Status, Left and Right: a record's place in its tree, which the tree's changes move.
constexpr uint32_t kTreeFieldsEnd = kRecordRightOfs + 4;

using KeyCompare = uint8_t (*)(const uint8_t* key, const uint8_t* stored);

uint32_t Left(const uint8_t* record);
uint32_t Right(const uint8_t* record);
// Whether two records of size bytes are the same record wherever they stand: every byte after
// Status and the links compared.
bool SameBesideTreeFields(const uint8_t* a, const uint8_t* b, size_t size);

// Compares the CountedString[capacity] at offset in both records: unsigned bytes, a shorter
// prefix first, case counts. Answers 0, 1 or 2 as a KeyCompare does.
uint8_t CompareCountedField(const uint8_t* key, const uint8_t* stored, uint32_t offset, uint32_t capacity);

struct TreeSearchResult {
  uint32_t found = 0;
  uint32_t parent = 0;
  uint8_t answer = 0;
  uint32_t count = 0;   // the TreeHeader's Count, as read by the search (TreeSearch only)
  uint32_t reads = 0;   // the records the search read
};
// On a match the key buffer (RecordSize bytes) receives the stored record.
TreeSearchResult TreeSearch(SharedFile& f, uint8_t* key, KeyCompare compare);
// Unlinks the record matching key, under the file's lock. True when it was unlinked; false when
// it was not found or the lock could not be had (nothing changed). On success the key buffer
// holds the stored record, as after TreeSearch, and unlinked (when given) its record number:
// the record found under the lock, which is the one to free.
bool TreeDelete(SharedFile& f, uint8_t* key, KeyCompare compare, uint32_t* unlinked = nullptr);
uint32_t TreeRoot(SharedFile& f);

// ---- Deleting where the walk found the record ----------------------------------------------
//
// A deletion from inside the walk need not search the tree from its root: the walk knows the
// record whose link led it to the record it visits (its parent, or Root). What it knows is only
// as good as the moment it read that link, since other nodes change the tree meanwhile. A
// TreeWatch remembers what the file looked like when we last held its lock (FileHeader,
// TreeHeader, size and change time); every link the walk reads is marked with the watch's epoch,
// which moves on whenever the file is found changed by somebody else. Under the lock, a parent
// is used only when its epoch is the current one, the file looks exactly as we left it, the
// parent is in use and still links to the record (or Root does), and the record is in use and
// holds the key; otherwise the deletion searches from the root as TreeDelete does. The writes of
// the unlink are TreeDelete's in both cases.
struct TreeWatch {
  uint32_t epoch = 0;   // 0: no look taken yet
  bool seen = false;    // the look below was had (a file whose stamp cannot be had is never trusted)
  uint8_t headers[kFileHeaderSize + kTreeHeaderSize] = {};   // FileHeader and TreeHeader
  platform::FileStamp stamp;
};
// The look at the start of a walk, before its first read; the epoch moves on.
void WatchTree(SharedFile& f, TreeWatch& watch);
// Under the file's lock, before a change of ours: when the file no longer looks as the watch
// last saw it, somebody else changed it, and the epoch moves on (every link read before is
// distrusted). The look now becomes the one compared with next.
void CheckTreeWatch(SharedFile& f, TreeWatch& watch);
// Under the file's lock, after a change of ours: the file as we leave it.
void NoteTreeWatch(SharedFile& f, TreeWatch& watch);
// The same after a change of ours that wrote neither header, in the hold of the lock that
// CheckTreeWatch looked in: the headers it read stand, only the stamp is taken again.
void NoteTreeWatchStamp(SharedFile& f, TreeWatch& watch);

// The state of a walk with parents (WalkTree below, with a TreeWatch), as the visit sees it.
struct TreeWalk {
  TreeWatch* watch = nullptr;
  // The record being visited, the record whose link points at it (0: Root does) and the epoch in
  // which that link was read (0: not known).
  uint32_t visited = 0;
  uint32_t visitedParent = 0;
  uint32_t visitedEpoch = 0;
  // The Right link the walk goes on with after the visit, and where that record hangs once the
  // visit is over; a deletion of the visited record sets them anew.
  uint32_t right = 0;
  uint32_t rightParent = 0;
  uint32_t rightEpoch = 0;
  // The records waiting for their visit (see Walk in name_tree.cpp), each with where it hangs.
  std::vector<uint32_t> pending;
  std::vector<uint32_t> pendingParent;
  std::vector<uint32_t> pendingEpoch;
};
// TreeDelete of the record being visited, whose key is in key, using the parent the walk knows
// when that can be proved under the lock, and searching from the root otherwise. The answers
// and the key buffer are TreeDelete's. The walk's knowledge is brought up to date: where the
// next record hangs, and after a search the parents of the waiting records on its path.
bool TreeDeleteVisited(SharedFile& f, TreeWalk& walk, uint8_t* key, KeyCompare compare, uint32_t* unlinked);
// For tests: the deletions of TreeDeleteVisited since the last reset that searched from the root
// (the rest used the walk's parent).
uint32_t DeletionSearchesForTest();
uint32_t DeletionsByParentForTest();
void ResetDeletionCountsForTest();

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
// lasts and however many records it frees for other nodes to reuse ahead of it. A record that
// another node deleted after the walk read the link to it (free, or reused out of order, the link
// changed since) makes the walk find its place again from the root, after the last record
// visited; a misfit that the tree still links is damage.
using TreeVisit = void (*)(uint8_t* record, uint32_t recordNo, void* context);
void WalkTree(SharedFile& f, uint32_t root, uint32_t keyOffset, uint32_t keyCapacity, uint8_t* buffer,
              TreeVisit visit, void* context);
// The same walk over a tree whose order is the host's own rule, not known here (the subboard
// directory): a loop is found by counting, the walk being damaged once it has entered more
// records than the file holds. Only for walks that free nothing, or a node reusing the records
// they freed could make a sound tree look like a loop.
void WalkTree(SharedFile& f, uint32_t root, uint8_t* buffer, TreeVisit visit, void* context);
// The keyed walk, keeping beside every record the parent it was reached from, for visits that
// delete with TreeDeleteVisited. The watch's look is taken before the first read.
using TreeWalkVisit = void (*)(uint8_t* record, uint32_t recordNo, TreeWalk& walk, void* context);
void WalkTree(SharedFile& f, uint32_t root, uint32_t keyOffset, uint32_t keyCapacity, uint8_t* buffer,
              TreeWatch& watch, TreeWalkVisit visit, void* context);

}  // namespace hostdata
