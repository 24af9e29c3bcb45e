// Expiration notices (see notice.h).
//
#include "run/notice.h"

#include <map>
#include <set>
#include <utility>
#include <memory>

#include "console/console.h"
#include "hostdata/shared_file.h"
#include "platform/cp437.h"
#include "platform/dos_file.h"
#include "platform/program.h"
#include "platform/screen.h"
#include "posting/message_base.h"
#include "posting/posting.h"
#include "run/run_driver.h"
#include "run/run_log.h"

namespace run {

namespace {

constexpr const char* kMailSubboard = "MAIL";
constexpr char kCtrlZ = 26;

// Whether the notice file of each definition and day count asked for exists, looked up once
// per run: most users share a definition and a day count with many others, and every look-up
// of a missing name searches the directory for it in any letter case. Kept by definition and
// day count, so that a user whose notice file is missing costs no file name.
std::map<std::pair<int, int16_t>, bool> noticeFileKnown;

bool NoticeFileExists(int k, int16_t days) {
  auto known = noticeFileKnown.find({k, days});
  if (known != noticeFileKnown.end()) return known->second;
  bool exists = console::FileExists(NoticeFileName(k, days));
  noticeFileKnown.emplace(std::make_pair(k, days), exists);
  return exists;
}

// The whole notice file; an open or read failure ends the program with its DOS error.
std::string ReadNoticeFile(const std::string& fileName) {
  platform::Handle handle = platform::kNoHandle;
  uint16_t error = platform::OpenFileReadOnly(fileName, handle);
  uint32_t size = 0;
  if (error == platform::DosError::kNone) error = platform::FileSize(handle, size);
  std::string contents(size, '\0');
  uint32_t moved = 0;
  if (error == platform::DosError::kNone && size > 0) error = platform::ReadAt(handle, contents.data(), 0, size, moved);
  const platform::FileFailure failure = platform::LastFileFailure();
  platform::CloseFile(handle);
  if (error != platform::DosError::kNone) platform::FatalIoError(error, "reading " + fileName, failure);
  contents.resize(moved);
  return contents;
}

// The causes of notices not mailed already logged this run: a base that is missing is missing
// for every user, and one line about it says as much as a thousand.
std::set<std::string> loggedCauses;

void LogNotMailed(const std::string& cause) {
  if (!loggedCauses.insert(cause).second) return;
  const size_t start = cause.find_first_not_of(' ');
  const std::string line = std::string("** Notices not mailed on subboard ") + kMailSubboard + ": " +
                           (start == std::string::npos ? cause : cause.substr(start)) + " **";
  ReportNotDone(line);
}

}  // namespace

std::string NoticeFileName(int k, int16_t days) {
  std::string name(1, k > 0 ? static_cast<char>(64 + k) : '_');
  name += console::NumberText(days);
  name += ".TXT";
  return name;
}

std::vector<std::string> NoticeLines(std::string_view contents) {
  size_t end = contents.find(kCtrlZ);
  if (end != std::string_view::npos) contents = contents.substr(0, end);
  // A byte order mark is what some Linux editors put in front of UTF-8 text; it is no text.
  if (contents.substr(0, 3) == "\xEF\xBB\xBF") contents.remove_prefix(3);
  std::string text;
  if (!platform::Utf8ToCp437(contents, text)) text.assign(contents);

  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size() && lines.size() < static_cast<size_t>(kNoticeMaxLines)) {
    size_t stop = text.find_first_of("\r\n", pos);
    if (stop == std::string::npos) stop = text.size();
    std::string line = text.substr(pos, stop - pos);
    if (line.size() > static_cast<size_t>(kNoticeLineLength)) line.resize(kNoticeLineLength);
    lines.push_back(std::move(line));
    pos = stop;
    if (pos < text.size() && text[pos] == '\r') ++pos;
    if (pos < text.size() && text[pos] == '\n') ++pos;
  }
  return lines;
}

std::string NoticeToMail(int k, int16_t days) {
  return NoticeFileExists(k, days) ? NoticeFileName(k, days) : std::string();
}

bool MailNotice(std::string_view name, const std::string& fileName, int16_t days, int32_t* number) {
  if (number != nullptr) *number = 0;
  const std::string contents = ReadNoticeFile(fileName);

  posting::LoadSubboardList();
  const posting::SubboardInfo* mail = posting::FindSubboard(kMailSubboard);
  if (mail == nullptr || posting::SubboardName(*mail) != kMailSubboard) {
    LogNotMailed(mail == nullptr ? hostdata::OpenFailureLine() : std::string("  no subboard is named MAIL"));
    return false;
  }
  if (!posting::OpenMessageBase(kMailSubboard)) {
    posting::CloseMessageBase();   // whatever part of the base did open
    LogNotMailed(hostdata::OpenFailureLine());
    return false;
  }

  std::unique_ptr<posting::MessageText> text = posting::NewMessageText();
  posting::ClearMessageText(*text);
  for (const std::string& line : NoticeLines(contents)) posting::AddTextLine(*text, line);
  std::string subject = "Notice of Acct. Expiration in " + console::NumberText(days) + " days.";
  if (subject.size() > posting::kSubjectCapacity) subject.resize(posting::kSubjectCapacity);
  uint8_t header[posting::kMessageHeaderSize] = {};
  posting::FillMessageHeader(header, kSenderName, name, subject);
  // A text without lines stores nothing, yet the operator's (empty) notice counts as sent.
  const bool stored = posting::SaveMessage(*text, header) != 0;
  if (stored && number != nullptr) *number = posting::HeaderField(header, posting::kMessageNumberOfs);
  const bool sent = stored || text->count == 0;
  if (!sent) LogNotMailed("  the message base refused the notice (locked or damaged)");
  posting::FreeMessageText(text);
  posting::CloseMessageBase();
  return sent;
}

}  // namespace run
