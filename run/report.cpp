// The report of changes (see report.h).
#include "run/report.h"

#include <algorithm>
#include <memory>

#include "hostdata/host_config.h"
#include "hostdata/shared_file.h"
#include "posting/find_message.h"
#include "posting/message_base.h"
#include "posting/posting.h"
#include "console/console.h"
#include "platform/failure.h"
#include "platform/program.h"
#include "run/held_lines.h"
#include "run/journal.h"
#include "run/run_log.h"

namespace run {

namespace {

// Gathers the night's report lines in one shared spool and posts them as one or more messages.
// BeginReport has to come first, because the iterators take its lines off the front of the spool
// and repeat them on top of each message. AddReportLine then appends events, and FinishReport
// stores the messages made from them and empties the spool. PostJournaledReport wraps that posting
// in a journal entry. The reason for a failed posting stays in reportFailure until the next
// FinishReport.
LineSpool reportLines;
std::string reportFailure;

}  // namespace

// Has to add exactly kReportHeaderLines lines: size and begin tell header from events by that
// count alone.
void BeginReport() {
  ClearLines(reportLines);
  AddLine(reportLines, "\\lbGlentaro \\lrv1.00  \\wh--  \\lbStatus Report");
  AddLine(reportLines, "");
  AddLine(reportLines, ColourCode(hostdata::HostColour(hostdata::kColourHeaderBg)) + "\\iv" +
                           ColourCode(hostdata::HostColour(hostdata::kColourHeaderFg)) +
                           " UserName                    Access Definition        Expiration    Action   \\no");
  AddLine(reportLines, "");
}

void AddReportLine(std::string_view line) {
  // The text is copied because the view may no longer be valid when the held line is released; the
  // call then comes back through here to reach the spool.
  if (LinesHeld()) return HoldLine([text = std::string(line)] { AddReportLine(text); });
  AddLine(reportLines, line);
}

std::vector<std::string> ReportLines() { return AllLines(reportLines); }

ReportMessageList ReportMessages() { return ReportMessageList{}; }

size_t ReportMessageList::size() const {
  const size_t header = std::min<size_t>(reportLines.count, kReportHeaderLines);
  const size_t events = reportLines.count - header;
  // Rounds up: if a message took 10 event lines, 21 events would give (21 + 9) / 10 = 3 messages.
  // With no events there is still one message, header and footer alone, so a forced report has
  // something to post.
  return events == 0 ? 1 : (events + kEventLinesPerMessage - 1) / kEventLinesPerMessage;
}

ReportMessageList::Iterator ReportMessageList::begin() const {
  Iterator first;
  first.reader_ = ReadLines(reportLines);
  first.count_ = size();
  std::string line;
  // Reading the header leaves the reader at the first event line, where Make goes on; each later
  // Make continues from where the last one stopped.
  for (size_t i = 0; i < kReportHeaderLines && NextLine(first.reader_, line); ++i) first.header_.push_back(line);
  first.Make();
  return first;
}

ReportMessageList::Iterator ReportMessageList::end() const {
  Iterator last;
  last.index_ = size();
  return last;
}

ReportMessageList::Iterator& ReportMessageList::Iterator::operator++() {
  ++index_;
  Make();
  return *this;
}

// The message at index_: the header, its event lines, the footer.
void ReportMessageList::Iterator::Make() {
  message_.clear();
  if (index_ >= count_) return;
  message_ = header_;
  std::string line;
  // The count is tested before NextLine, so a full message does not take, and lose, the line that
  // belongs to the next one.
  for (size_t taken = 0; taken < kEventLinesPerMessage && NextLine(reader_, line); ++taken) {
    message_.push_back(line);
  }
  message_.push_back("\\wh");
  message_.push_back("--- \\lbGlentaro \\lrv1.00\\no");
}

bool FinishReport(std::string_view reportSub, std::string_view addressee, std::vector<int32_t>* numbers) {
  reportFailure.clear();
  posting::LoadSubboardList();
  if (!posting::OpenMessageBase(reportSub)) {
    posting::CloseMessageBase();   // whatever part of the base did open
    reportFailure = hostdata::OpenFailureLine();
    ClearLines(reportLines);
    return false;
  }
  bool allStored = true;
  for (const std::vector<std::string>& message : ReportMessages()) {
    std::unique_ptr<posting::MessageText> text = posting::NewMessageText();
    posting::ClearMessageText(*text);
    for (const std::string& line : message) posting::AddTextLine(*text, line);
    uint8_t header[posting::kMessageHeaderSize] = {};
    posting::FillMessageHeader(header, kSenderName, addressee, kReportSubject);
    const bool stored = posting::SaveMessage(*text, header) != 0;
    if (stored && numbers != nullptr) numbers->push_back(posting::HeaderField(header, posting::kMessageNumberOfs));
    // A refused message does not stop the ones after it; the reason is set once, and numbers
    // receives just those stored.
    if (!stored && allStored) {
      allStored = false;
      reportFailure = "  " + std::string(reportSub) + ": the message base refused the report (locked or damaged; see the lines above)";
    }
    posting::FreeMessageText(text);
  }
  posting::CloseMessageBase();
  ClearLines(reportLines);
  return allStored;
}

const std::string& ReportFailureLine() { return reportFailure; }

bool PostJournaledReport(const std::string& reportSub, const std::string& addressee, int64_t forRun, size_t fromLine) {
  // Posting changes the message base: an end asked for meanwhile waits until it is done.
  platform::HoldBreak(true);
  // The message count is taken before the posting, since FinishReport empties the spool. A
  // negative high number is entered as 0.
  const int64_t entry = JournalReport(reportSub, addressee, static_cast<uint32_t>(ReportMessages().size()),
                                      std::max(posting::HighNumberOf(reportSub), 0), forRun, fromLine);
  std::vector<int32_t> numbers;
  SetPostingEntry(entry);
  const bool sent = FinishReport(reportSub, addressee, &numbers);
  SetPostingEntry(0);
  // After the program's failure the entry stays an intent, for the next run to settle.
  if (platform::FailurePending()) return false;
  // The first message's number; a report of several messages names them all in its note.
  if (!numbers.empty()) {
    JournalMessage(entry, numbers.front());
  } else {
    JournalNotMailed(entry);
  }
  if (numbers.size() > 1) {
    std::string note = "messages";
    for (int32_t number : numbers) note += " " + console::NumberText(number);
    if (fromLine != 0) note += " from line " + std::to_string(fromLine);
    JournalNote(entry, note);
  }
  platform::HoldBreak(false);
  return sent;
}

}  // namespace run
