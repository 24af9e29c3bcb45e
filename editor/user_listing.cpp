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
#include "platform/failure.h"
#include "platform/bytes.h"
#include "platform/error_text.h"
#include "platform/file_safety.h"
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

// One line into the ListingFile; a failed write is the program's failure (the DOS error its exit
// code), and the file is closed.
void WriteFileLine(ListingDestination& destination, std::string_view text) {
  std::string line(text);
  line += "\r\n";
  uint32_t moved = 0;
  uint16_t error = platform::WriteAt(destination.file, line.data(), destination.position,
                                     static_cast<uint32_t>(line.size()), moved);
  if (error == platform::DosError::kNone && moved != line.size()) error = hostdata::kShortWrite;
  if (error != platform::DosError::kNone) {
    platform::NoteFailure(platform::IoError(error, "writing " + destination.fileName));
    platform::CloseFile(destination.file);
    destination.toFile = false;
    return;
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

// Why a listing file of that name cannot be made, before anything is created: a name DOS would
// refuse, or a file or directory that is there already. "" when it may be created.
std::string ListingNameRefusal(const std::string& name) {
  std::string fault = ListingNameFault(name);
  if (!fault.empty()) return fault;
  if (console::FileExists(name)) return "the file already exists";
  platform::FileAttributes attributes;
  if (platform::GetAttributes(name, attributes) == platform::DosError::kNone && attributes.exists &&
      attributes.directory) {
    return "it is a directory";
  }
  return "";
}

void RefuseListingName(const std::string& name, const std::string& why) {
  platform::WriteLn("Invalid filename, or file already exists.");
  platform::WriteLn("  " + name + ": " + why);
}

// Asks for the file name until a new file could be made; false on an empty name.
bool OpenListingFile(ListingDestination& destination) {
  for (;;) {
    platform::Write("Filename:");
    std::string name = ReadLine(kFileNameMax);
    if (name.empty()) return false;
    // The file is the operator's: an existing one is never replaced.
    const std::string refusal = ListingNameRefusal(name);
    if (!refusal.empty()) {
      RefuseListingName(name, refusal);
      continue;
    }
    platform::Handle handle = platform::kNoHandle;
    const uint16_t error = platform::CreateNewFile(name, handle, platform::Links::kOwnOnly);
    if (error != platform::DosError::kNone) {
      const platform::FileFailure& failure = platform::LastFileFailure();
      // A link refused says whose it is; other refusals say the DOS words.
      RefuseListingName(name, platform::IsLinkRefusal(failure) ? failure.reason : platform::DosErrorText(error));
      continue;
    }
    destination.toFile = true;
    destination.file = handle;
    destination.fileName = name;
    destination.position = 0;
    WriteFileLine(destination, kFileHeader);
    WriteFileLine(destination, kFileRule);
    if (platform::FailurePending()) return false;
    // Named as it is made: Linux keeps the case typed.
    platform::WriteLn("Compiling user list and writing to " + name + ".");
    return true;
  }
}

// Before a line that would push a line not yet seen off the screen: the page question. False
// when the operator stopped the listing.
bool NextPage(ListingDestination& destination) {
  if (destination.linesOnPage < kPageRows) return true;
  console::SetColors(15, 0);
  platform::Write(kMorePrompt);
  bool goOn = false;
  for (;;) {
    const Key key = WaitKey();
    if (key.extended) continue;
    if (key.ch == kKeyEnter || key.ch == ' ') {
      goOn = true;
      break;
    }
    if (key.ch == kKeyEsc) break;
  }
  // The question goes; the next line takes its row.
  console::SetColors(7, 0);
  platform::GotoXY(1, platform::WhereY());
  platform::ClrEol();
  destination.linesOnPage = 0;
  destination.stopped = !goOn;
  return goOn;
}

}  // namespace

std::string ListingNameFault(std::string_view name) {
  std::string_view rest = name;
  // A drive letter is the one place a colon may stand.
  if (rest.size() >= 2 && rest[1] == ':' && IsLetter(static_cast<uint8_t>(rest[0]))) rest.remove_prefix(2);
  static constexpr std::string_view kRefused = "*?\"[]:|<>+=;,";
  std::string_view lastPart;
  while (true) {
    const size_t end = rest.find_first_of("\\/");
    std::string_view part = rest.substr(0, end);
    for (char c : part) {
      const uint8_t ch = static_cast<uint8_t>(c);
      if (ch < 32) return "DOS does not allow control characters in a file name";
      if (kRefused.find(c) != std::string_view::npos) return std::string("DOS does not allow ") + c + " in a file name";
    }
    lastPart = part;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (lastPart.empty()) return "no file name after the directory";
  if (lastPart == "." || lastPart == "..") return "it is a directory";
  return "";
}

std::string ListingLine(const uint8_t* user) { return NameColumn(user) + AccessColumn(user) + DateColumn(user); }

void ListUserLine(const uint8_t* user, ListingDestination& destination, int set) {
  if (hostdata::FindAccessDefinition(user) != set) return;
  if (destination.toFile) {
    WriteFileLine(destination, ListingLine(user));
    return;
  }
  if (destination.stopped || !NextPage(destination)) return;
  platform::TextColor(hostdata::HostColour(hostdata::kColourNormal));
  platform::Write(NameColumn(user));
  platform::TextColor(hostdata::HostColour(hostdata::kColourChange));
  platform::Write(AccessColumn(user));
  platform::TextColor(hostdata::HostColour(hostdata::kColourNotify));
  platform::Write(DateColumn(user));
  platform::WriteLn();
  ++destination.linesOnPage;
}

void WalkListing(uint32_t recordNo, ListingDestination& destination, int set) {
  if (recordNo == 0) return;
  WalkContext context{&destination, set};
  hostdata::WalkTree(hostdata::UserFile, recordNo, hostdata::kUserNameOfs, hostdata::kNameCapacity,
                     hostdata::CurrentUser.data(), VisitUser, &context);
}

void ListUsers() {
  // USER.SL2 is only read here: opened while writes are refused, it is opened for reading only.
  // The listing file, made afterwards, is the one file written.
  const bool refused = platform::WritesRefused();
  platform::SetWritesRefused(true);
  const bool opened = hostdata::OpenUserFiles();
  platform::SetWritesRefused(refused);
  // A USER.SL2 found damaged is the program's failure: the driver ends with its line.
  if (!opened && platform::FailurePending()) return;
  if (!opened) {
    // Not a silent return: the sysop who pressed F2 is told which file and why, and reads it
    // before the editor's screen comes back.
    platform::ClrScr();
    platform::TextColor(15);
    platform::WriteFailureLine("Error -- Problem Opening SL data files!");
    platform::WriteFailureLine(hostdata::OpenFailureLine());
    platform::WriteLn("Press a key to continue.");
    WaitKey();
    return;
  }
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
    // The questions and the header fill the first page's top rows.
    destination.linesOnPage = platform::WhereY() - 1;
  }

  WalkListing(hostdata::UserTreeRoot(), destination, set);

  // Esc at the page question: straight back to the editor, as Esc at the questions does; at the
  // program's failure (a damaged tree, a failed read) the driver ends with its line.
  if (destination.stopped || platform::FailurePending()) {
    if (destination.toFile) platform::CloseFile(destination.file);
    hostdata::CloseUserFiles();
    return;
  }
  if (destination.toFile) platform::CloseFile(destination.file);
  platform::WriteLn("Press a key to continue.");
  WaitKey();
  hostdata::CloseUserFiles();
}

}  // namespace editor
