// Putting a deleted user back into USER.SL2 and ALIAS.SL2, and taking back a change of a user's
// access fields: the host-file side of undoing a run.
//
// A user is restored from the whole records as they were before the deletion. The records get
// new numbers from the free chains (AllocateRecord), since a node may have reused the old ones,
// and are linked at the place the trees' order gives, found by the one search of each tree that
// also checks the name and the alias are free (TreeLinkAt). Status and the tree links are set
// here (00h, 0, 0); every other byte is stored exactly as given, in the same write that marks
// the record in use, so that a record taken and not yet linked when the program is stopped
// holds the user's bytes (or is still marked free): the next undo knows it for its own
// (RepairCutOffRestores).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "hostdata/name_tree.h"
#include "hostdata/shared_file.h"
#include "hostdata/tree_repair.h"

namespace hostdata {

enum class UserRestore {
  kRestored,      // the user (and the alias, if one was given) are in their trees
  kNameTaken,     // USER.SL2 holds a user of that name (nothing written)
  kAliasTaken,    // ALIAS.SL2 holds the alias for someone else (nothing written)
  kLocked,        // a file's lock could not be had (reported; nothing written)
  kNoAliasFile,   // the user has an alias, and ALIAS.SL2 is not open or was refused (nothing written)
  kBadRecord,     // a record not of its file's RecordSize, or an alias record for another alias
                  // than the user's (nothing written)
};

// Restores the user record userRecord (userSize bytes, USER.SL2's RecordSize) and, when the
// user's Alias is not empty and aliasRecord is given, the alias record (aliasSize bytes,
// ALIAS.SL2's RecordSize). Both files' locks are held from the checks to the last link (USER.SL2
// first, then ALIAS.SL2), so a name or alias found free stays free until it is ours.
//
// The alias is linked before the user: a program stopped in between leaves an alias whose user
// is missing, never a user without the alias. Such an alias (the one DeleteUser leaves too when
// it is stopped between the user and the alias) is not counted as taken: when ALIAS.SL2 holds
// the alias with the very bytes of aliasRecord (tree links and Status aside) and USER.SL2 has no
// user of that name, the alias is kept as it is and only the user is linked.
//
// A user with an alias but no alias record to put back (the alias was not in ALIAS.SL2 when the
// user was deleted) is restored alone, after the same check that nobody holds the alias now;
// without ALIAS.SL2 at all (the host keeps no aliases) that check is void and the user goes back.
//
// storedUser (when given, USER.SL2's RecordSize bytes) receives the record that holds the name
// when the answer is kNameTaken, so the caller can tell the user itself from another.
UserRestore RestoreUser(const uint8_t* userRecord, size_t userSize, const uint8_t* aliasRecord, size_t aliasSize,
                        uint8_t* storedUser = nullptr);

enum class AccessRevert {
  kReverted,      // beforeAccess is stored
  kChangedSince,  // the user's access fields are no longer what the run wrote (nothing written)
  kGone,          // USER.SL2 no longer holds the user (nothing written)
  kLocked,        // USER.SL2's lock could not be had (reported; nothing written)
};

// Undoes a change of the access fields and Expiration (bytes 202..217, 16 bytes each in
// writtenAccess and beforeAccess). Under USER.SL2's lock the user is searched for by name (cut
// to 25 characters) in the tree: the record found must hold writtenAccess, and then beforeAccess
// is written there and nothing else. recordNo, the record the run wrote, is not trusted on its
// own: a freed record keeps the user's bytes, and one that a node has just taken off the free
// chain is in use before it is written, so it may look like the user without being the user.
// The record found is usually recordNo; it is another one when an undo of a later deletion put
// the user back since. revertedAt (when given) receives the record reverted, or the one found
// changed since; 0 when the user is gone.
AccessRevert RevertUserAccess(uint32_t recordNo, std::string_view name, const uint8_t* writtenAccess,
                              const uint8_t* beforeAccess, uint32_t* revertedAt = nullptr);

// The same with the decision in the caller's hands. recordNoTrusted: the caller knows that the
// user was neither deleted nor put back since the run (the journal says so), so no stale copy of
// the user can be in use at recordNo: the record is then verified in place (in use, the name) and
// the tree is searched only when it does not hold the user so. Under USER.SL2's lock, the user is
// found so (else by the tree, as above) and look is given the record found and
// its number (nullptr and 0 when the user is gone); beforeAccess is written there when look
// answers true (kReverted), else nothing (kChangedSince). look may enter the journal's entry of
// the change it allows: it is committed before the write.
using RevertLook = bool (*)(const uint8_t* stored, uint32_t at, void* context);
AccessRevert RevertUserAccessIf(uint32_t recordNo, std::string_view name, const uint8_t* beforeAccess,
                                bool recordNoTrusted, RevertLook look, void* context, uint32_t* revertedAt);

// After an undo that was cut off (killed) while it put users back: under the file's lock, the
// records that are neither in the tree nor on the free chain and that isOurs takes for a record
// the undo was putting back (a record placed and not yet linked), or that are marked free (lost
// to the chain: taken off it and not yet written, or added by a growth of the file whose header
// write was cut off), are put on the free chain, and the tree's Count is set to the number of
// records the tree holds (a link written and its Count not). The look is RepairStrays's
// (tree_repair.h): the tree (keyOffset, compare: kUserNameOfs, kAliasOfs and theirs) walked and
// the free chain followed once; records in neither are few. Nothing is freed when the free
// chain is not sound.
using RecordOfOurs = bool (*)(const uint8_t* record, size_t size, void* context);
TreeRepair RepairCutOffRestores(SharedFile& f, uint32_t keyOffset, KeyCompare compare, RecordOfOurs isOurs,
                                void* context);

}  // namespace hostdata
