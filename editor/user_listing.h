// The user listing of F2: every user of one access definition (or of the unknown set), with
// access levels and expiration date, on the screen or into a new text file.
//
// A listing line: UserName and blanks to 26 columns, "Msg/File" and blanks to 13 columns, the
// expiration date. The file is code page 437 text with CR LF line ends and two header lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/dos_file.h"

namespace editor {

struct ListingDestination {
  bool toFile = false;
  platform::Handle file = platform::kNoHandle;   // the ListingFile while toFile
  std::string fileName;                           // as the operator typed it
  uint32_t position = 0;                          // where the next line goes
  // The screen pages: after a screenful the operator goes on or stops.
  int linesOnPage = 0;                            // rows of the screen filled since the last page
  bool stopped = false;                           // Esc at the page question: list no more
};

// The rows of the screen a page fills; its last row holds the page question.
constexpr int kPageRows = 24;
constexpr const char* kMorePrompt = "-- More -- (Enter: next page, Esc: stop)";

// Why DOS would refuse name as a file name: "" when it would take it, else the reason in words
// ("DOS does not allow * in a file name"). A name may be a path: a drive "X:" and directories
// separated by "\" or "/"; each part is checked. Parts longer than 8.3 are taken, as Linux
// stores them.
std::string ListingNameFault(std::string_view name);

// Asks for the set and the destination and lists; leaves the screen cleared and written, for
// the caller to redraw. Changes nothing in the user file.
void ListUsers();
// Lists the users of the tree below recordNo in name order. set: 1..25 or 0 for the unknown set.
void WalkListing(uint32_t recordNo, ListingDestination& destination, int set);
// Writes the user's line when the user's access matches set.
void ListUserLine(const uint8_t* user, ListingDestination& destination, int set);

// The line of one user without its line end.
std::string ListingLine(const uint8_t* user);

}  // namespace editor
