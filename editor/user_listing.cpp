// F2's listing of the users on one access definition, walked over USER.SL2 in name order.
#include "editor/user_listing.h"

#include <string_view>

#include "console/console.h"
#include "editor/field_editor.h"
#include "editor/line_input.h"
#include "hostdata/access_match.h"
#include "hostdata/dates.h"
#include "hostdata/host_config.h"
#include "hostdata/name_tree.h"
#include "hostdata/user_file.h"
#include "platform/bytes.h"
#include "platform/program.h"
#include "platform/screen.h"

namespace editor {

namespace {

constexpr const char* kFileHeader = "  UserName                 Access    Expiration Date";
constexpr const char* kFileRule = "-----------------------------------------------------";
constexpr const char* kScreenHeader = "  UserName                Access    Expiration Date  ";
constexpr size_t kNameColumnWidth = 26;
constexpr size_t kAccessColumnWidth = 13;
constexpr size_t kFileNameMax = 255;

std::string PadTo(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

std::string NameColumn(const uint8_t* user) { return PadTo(hostdata::UserName(user), kNameColumnWidth); }

std::string AccessColumn(const uint8_t* user) {
  return PadTo(console::NumberText(platform::GetI16Le(user + hostdata::kMsgOfs)) + "/" +
                   console::NumberText(platform::GetI16Le(user + hostdata::kFileOfs)),
               kAccessColumnWidth);
}

std::string DateColumn(const uint8_t* user) {
  return hostdata::DateText(hostdata::GetPackedDate(user + hostdata::kExpirationOfs));
}

// One line into the ListingFile; a failed write ends the program.
void WriteFileLine(ListingDestination& destination, std::string_view text) {
  std::string line(text);
  line += "\r\n";
  uint32_t moved = 0;
  uint16_t error = platform::WriteAt(destination.file, line.data(), destination.position,
                                     static_cast<uint32_t>(line.size()), moved);
  if (error == platform::DosError::kNone && moved != line.size()) error = hostdata::kShortWrite;
  if (error != platform::DosError::kNone) {
    platform::CloseFile(destination.file);
    platform::FatalIoError(error, "writing " + destination.fileName);
  }
  destination.position += moved;
}

struct WalkContext {
  ListingDestination* destination;
  int set;
};

void VisitUser(uint8_t* record, uint32_t /*recordNo*/, void* context) {
  WalkContext* walk = static_cast<WalkContext*>(context);
  ListUserLine(record, *walk->destination, walk->set);
}

bool IsLetter(uint8_t ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'); }
uint8_t UpperLetter(uint8_t ch) { return (ch >= 'a' && ch <= 'z') ? static_cast<uint8_t>(ch - 32) : ch; }

// Echoes a key as the console shows a typed character: printable ones as themselves (an
// extended key as its scan code), then the line end.
void EchoKey(uint8_t ch) {
  if (ch >= 32) platform::Write(std::string(1, static_cast<char>(ch)));
  platform::WriteLn();
}

bool IsEnterOrEsc(const Key& key) { return !key.extended && (key.ch == kKeyEnter || key.ch == kKeyEsc); }

// The first question; false when the operator went back to the editor.
bool AskSet(int& set) {
  for (;;) {
    platform::Write("List Users matching what access level definition? (A-Y,Z for Unknown) ");
    Key key = WaitKey();
    EchoKey(UpperLetter(key.ch));
    if (IsEnterOrEsc(key)) return false;
    if (!key.extended && IsLetter(key.ch)) {
      uint8_t letter = UpperLetter(key.ch);
      set = letter == 'Z' ? 0 : letter - 'A' + 1;
      return true;
    }
  }
}

bool AskDestination(bool& toFile) {
  for (;;) {
    platform::Write("OutPut to Screen or File? (S,F) ");
    Key key = WaitKey();
    EchoKey(key.ch);
    if (IsEnterOrEsc(key)) return false;
    if (!key.extended) {
      uint8_t letter = UpperLetter(key.ch);
      if (letter == 'S' || letter == 'F') {
        toFile = letter == 'F';
        return true;
      }
    }
  }
}

// Asks for the file name until a new file could be made; false on an empty name.
bool OpenListingFile(ListingDestination& destination) {
  for (;;) {
    platform::Write("Filename:");
    std::string name = ReadLine(kFileNameMax);
    if (name.empty()) return false;
    platform::Handle handle = platform::kNoHandle;
    // The file is the operator's: an existing one is never replaced.
    if (console::FileExists(name) || platform::CreateNewFile(name, handle) != platform::DosError::kNone) {
      platform::WriteLn("Invalid filename, or file already exists.");
      continue;
    }
    destination.toFile = true;
    destination.file = handle;
    destination.fileName = name;
    destination.position = 0;
    WriteFileLine(destination, kFileHeader);
    WriteFileLine(destination, kFileRule);
    platform::WriteLn("Compiling user list and writing to " + console::UpperCase(name) + ".");
    return true;
  }
}

}  // namespace

std::string ListingLine(const uint8_t* user) { return NameColumn(user) + AccessColumn(user) + DateColumn(user); }

void ListUserLine(const uint8_t* user, ListingDestination& destination, int set) {
  if (hostdata::FindAccessDefinition(user) != set) return;
  if (destination.toFile) {
    WriteFileLine(destination, ListingLine(user));
    return;
  }
  platform::TextColor(hostdata::HostColour(hostdata::kColourNormal));
  platform::Write(NameColumn(user));
  platform::TextColor(hostdata::HostColour(hostdata::kColourChange));
  platform::Write(AccessColumn(user));
  platform::TextColor(hostdata::HostColour(hostdata::kColourNotify));
  platform::Write(DateColumn(user));
  platform::WriteLn();
}

void WalkListing(uint32_t recordNo, ListingDestination& destination, int set) {
  if (recordNo == 0) return;
  WalkContext context{&destination, set};
  hostdata::WalkTree(hostdata::UserFile, recordNo, hostdata::kUserNameOfs, hostdata::kNameCapacity,
                     hostdata::CurrentUser.data(), VisitUser, &context);
}

void ListUsers() {
  if (!hostdata::OpenUserFiles()) return;
  platform::ClrScr();
  platform::TextColor(15);

  int set = 0;
  bool toFile = false;
  ListingDestination destination;
  // Going back to the editor closes the user files again, so that every F2 starts afresh.
  if (!AskSet(set) || !AskDestination(toFile)) {
    hostdata::CloseUserFiles();
    return;
  }
  if (toFile) {
    if (!OpenListingFile(destination)) {
      hostdata::CloseUserFiles();
      return;
    }
  } else {
    platform::TextColor(hostdata::HostColour(hostdata::kColourHeaderFg));
    platform::TextBackground(hostdata::HostColour(hostdata::kColourHeaderBg));
    platform::Write(kScreenHeader);
    platform::TextBackground(0);
    platform::WriteLn();
  }

  WalkListing(hostdata::UserTreeRoot(), destination, set);

  if (destination.toFile) platform::CloseFile(destination.file);
  platform::WriteLn("Press a key to continue.");
  WaitKey();
  hostdata::CloseUserFiles();
}

}  // namespace editor
