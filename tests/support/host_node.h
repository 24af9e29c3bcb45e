// Test support: a stand-in for one of the host's nodes, changing USER.SL2 and ALIAS.SL2 while
// glentaro works on them.
//
// Like host_writer, it is written apart from the code under test: it reads and writes the files
// through its own descriptors with pread/pwrite and lays the records out itself, so a test sees
// what a real node would do to the run, not what our own layer believes a node does.
//
// A node keeps the host's lock rules: every change it makes to a file happens entirely under
// that file's header lock, an open-file-description write lock on bytes 0..11 (the lock our
// platform layer takes, so the two exclude each other even inside one process). It never holds
// the locks of both files at once. Within the lock it
//   - allocates a record the way the host does: the head of the free chain, following that
//     record's NextFree; when the chain is then empty (or was empty), the file grows by 16 free
//     records chained in ascending order, written before FileHeader points at them;
//   - writes the whole new record, then hangs it into the name tree by a plain search-tree
//     insert (the parent's one link field is written, not the parent's record), and counts it
//     in the TreeHeader (Root at 12, Count at 20);
//   - or changes a few host-owned bytes of a user record it found by a search under the lock.
//
// Typical use, beside a running glentaro:
//   testsupport::HostNode node;
//   ASSERT_TRUE(testsupport::OpenNode(node, dir.path()));
//   testsupport::NodeUser user = testsupport::MakeNodeUser("NEW USER", "NEWBIE", access);
//   testsupport::AddProgress progress;
//   testsupport::NodeResult r = testsupport::AddUser(node, user, progress);
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/host_writer.h"

namespace testsupport {

enum class NodeResult {
  kDone,
  kBusy,        // the header lock was held elsewhere for longer than the node's lockWaitMs
  kDuplicate,   // the key is in the tree already; nothing was changed
  kNotFound,    // ChangeUser: no such user
  kDamaged,     // a link past the end, a loop, a free record in the tree, a bad free chain
  kIoError,     // open, read, write or lock failed for another reason
};
const char* NodeResultText(NodeResult result);

// The node's two open files.
struct HostNode {
  int userFd = -1;
  int aliasFd = -1;
  // How long an operation keeps asking for a header lock before it answers kBusy; 0 asks once.
  // (A bound against a stopped process that holds the lock, never a measure of speed.)
  int lockWaitMs = 20000;
  std::string problem;   // the last kDamaged or kIoError, in words
};

// Opens dataDir/USER.SL2 and dataDir/ALIAS.SL2 for reading and writing. False when either is
// missing or too short for its headers.
bool OpenNode(HostNode& node, const std::string& dataDir);
void CloseNode(HostNode& node);

// A user as a node adds it: the whole record it writes (links zero; the tree fields are filled in
// by AddUser), with every host-owned byte set from the name, so a test can tell that a later write
// by somebody else left them alone.
struct NodeUser {
  std::string name;
  std::string alias;               // "" for none
  std::vector<uint8_t> record;     // RecordSize bytes of USER.SL2 as the node writes them
};
// The 16 bytes at 202..217 of a user record: Atrb, Msg, File, Ratio, Time, Sessn, Expiration.
std::array<uint8_t, 16> AccessBytes(const Access& access, hostdata::PackedDate expiration);
NodeUser MakeNodeUser(const std::string& name, const std::string& alias, const std::array<uint8_t, 16>& access,
                      uint16_t recordSize = 256);

// How far an AddUser has come: the user step and the alias step are made under separate locks,
// so an add that was answered kBusy between them is carried on by calling again with the same
// progress.
struct AddProgress {
  uint32_t userRecord = 0;    // set when the user is in USER.SL2
  uint32_t aliasRecord = 0;   // set when the alias is in ALIAS.SL2
};
// Adds the user to USER.SL2 and, when it has an alias, the alias record (the user's name at 17,
// the alias at 43) to ALIAS.SL2.
NodeResult AddUser(HostNode& node, const NodeUser& user, AddProgress& progress);

// Deletes the user from USER.SL2 as the host does, in two holds of the file's lock: first the
// unlink (a record with two children is replaced by its in-order predecessor, one with one child
// by that child; the record itself is not written, and Count drops by one), then, under the lock
// again, the free (FreeHead names the record, whose Status becomes FFh and NextFree the old
// head). The alias, if any, is left alone. UnlinkUser and FreeUserRecord are the two steps, for a
// test that needs something to happen between them; recordNo receives the record unlinked.
NodeResult DeleteUser(HostNode& node, const std::string& name);
NodeResult UnlinkUser(HostNode& node, const std::string& name, uint32_t& recordNo);
NodeResult FreeUserRecord(HostNode& node, uint32_t recordNo);

// Writes bytes at offset of the user's record, found by a search under USER.SL2's lock. Only
// bytes that the run does not own may be changed: offset and size must lie within 100..199.
NodeResult ChangeUser(HostNode& node, const std::string& name, uint32_t offset, const std::vector<uint8_t>& bytes);

// ---- Choosing where to hang new users -------------------------------------------------------

// The names, in tree order from the first name not below from, of the users whose record
// pending() accepts, at most limit of them: with a pending() that knows the run's rules, the
// users the run is about to change or delete (the walk goes in name order, so from can be the
// first of the last answer). Reads the tree without the lock: a snapshot, and about a tree being
// changed meanwhile it may be stale.
std::vector<std::string> PendingUsers(HostNode& node, const std::function<bool(const std::vector<uint8_t>&)>& pending,
                                      size_t limit, const std::string& from = "");

// Names that sort right beside name: just after it (name with tag appended) and just before it
// (its last character lowered, then tag), so that between name and its neighbour in the tree
// there is no other name unless a neighbour was made the same way. tag should begin with a
// character above the name's own ("~").
std::string NameJustAfter(const std::string& name, const std::string& tag);
std::string NameJustBefore(const std::string& name, const std::string& tag);

// A name that, added now, becomes a child of the user named parent: NameJustAfter when its
// Right link is free, else NameJustBefore when its Left link is free. "" when the user is not
// found, both links are taken, or the name would not land right under it.
std::string ChildName(HostNode& node, const std::string& parent, const std::string& tag);

}  // namespace testsupport
