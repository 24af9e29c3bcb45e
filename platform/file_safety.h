// What keeps the files the programs make and write their own: the modes they are made with, the
// symbolic links they go through, and who else may write where they lie.
//
// Modes. A file the programs create (GLENTARO.LOG, a listing file, GLENTARO.CFG on save) gets
// 0666 less the umask (the kernel takes it) and less what the directory's own mode withholds
// from each class (a directory of mode 750 gives no bit to others), and never the bit that lets
// every user write it. GLENTARO.DB and its companions hold every byte of the users a run
// deleted: they are made with USER.SL2's own bits and group, and narrowed to them when found
// wider.
//
// Links. In a directory that others may write, a symbolic link can steer a write (GLENTARO.LOG
// linked to a file elsewhere) or a notice (A0.TXT linked to /etc/hostname). The files the
// programs keep themselves and the notice files they mail are used through a link only when the
// link belongs to the owner of the directory it lies in, or to root: the rule the kernel applies
// to sticky directories (fs.protected_symlinks). Every link of a chain is held to it. A link
// refused is never followed, so no file is ever created at its target.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos_file.h"

namespace platform {

// The permission bits (0..0777) of a file created at linuxPath: see above.
uint32_t NewFileMode(const std::string& linuxPath);

// Where linuxPath leads: itself when it is no symbolic link (or is missing), else the end of
// its chain of links. False, with why ("it is a symbolic link to /etc/hostname that belongs to
// uid 1000, not to the directory's owner or to root"), when a link of the chain breaks the rule.
bool FollowOwnLinks(const std::string& linuxPath, std::string& target, std::string& why);

// Whether a failure is a link refused by the rule above (its reason says whose link it is).
bool IsLinkRefusal(const FileFailure& failure);

// The Linux path of a file the programs keep themselves, its trusted links followed. Fills
// LastFileFailure and answers kAccessDenied for a link refused; kNone otherwise.
uint16_t OwnFilePath(std::string_view dosPath, std::string& linuxPath);

// A file made to replace the one at dosPath (GLENTARO.CFG saved through a new file renamed over
// it) keeps no bit that the old file did not have: the sysop's own narrowing outlasts the save.
void KeepNoWiderThan(std::string_view dosPath, Handle handle);

// GLENTARO.DB and its companions, before the database is opened.
struct PrivateFile {
  std::string path;        // where the file lies (a trusted link followed)
  bool exists = false;
  bool narrowed = false;   // its mode was wider than the model's and was narrowed
  uint32_t modeBefore = 0, modeAfter = 0;
};
// What a missing private file needs: to be made now, a directory that takes it when it is
// made later, or nothing.
enum class Missing { kCreate, kNeedsDirectory, kFine };
// Looks at the file at linuxPath for a writer: a link refused, a file that cannot be written
// (its owner and mode said: "Permission denied (it belongs to root, mode 644)") or a directory
// answer the DOS error, with LastFileFailure saying why. A file wider than the file open as
// model (USER.SL2) is narrowed to the model's bits (the owner keeps reading and writing). A
// missing file made here is empty, with the model's bits and, where this process may set it,
// its group (with no model: 0600); made by root, it gets the model's owner too. It is never made
// through a link refused.
uint16_t PreparePrivateFile(const std::string& linuxPath, Handle model, Missing missing, PrivateFile& file);

// Whether the file or directory at the DOS path may be written by every user of the machine
// (mode bit 0002), with the whole Linux path it names. A missing path answers false.
bool WritableByEveryone(std::string_view dosPath, std::string& linuxPath);

}  // namespace platform
