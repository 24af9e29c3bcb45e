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

std::vector<std::string> reportLines;
std::string reportFailure;

}  // namespace

void BeginReport() {
  reportLines.clear();
  reportLines.push_back("\\lbGlentaro \\lrv1.00  \\wh--  \\lbStatus Report");
  reportLines.push_back("");
  reportLines.push_back(ColourCode(hostdata::HostColour(hostdata::kColourHeaderBg)) + "\\iv" +
                        ColourCode(hostdata::HostColour(hostdata::kColourHeaderFg)) +
                        " UserName                    Access Definition        Expiration    Action   \\no");
  reportLines.push_back("");
}

void AddReportLine(std::string_view line) {
  if (LinesHeld()) return HoldLine([text = std::string(line)] { AddReportLine(text); });
  reportLines.emplace_back(line);
}

const std::vector<std::string>& ReportLines() { return reportLines; }

std::vector<std::vector<std::string>> ReportMessages() {
  const size_t header = reportLines.size() < kReportHeaderLines ? reportLines.size() : kReportHeaderLines;
  const size_t events = reportLines.size() - header;
  std::vector<std::vector<std::string>> messages;
  size_t next = header;
  do {
    std::vector<std::string> message(reportLines.begin(), reportLines.begin() + static_cast<long>(header));
    size_t take = events - (next - header);
    if (take > kEventLinesPerMessage) take = kEventLinesPerMessage;
    message.insert(message.end(), reportLines.begin() + static_cast<long>(next),
                   reportLines.begin() + static_cast<long>(next + take));
    next += take;
    message.push_back("\\wh");
    message.push_back("--- \\lbGlentaro \\lrv1.00\\no");
    messages.push_back(std::move(message));
  } while (next < reportLines.size());
  return messages;
}

bool FinishReport(std::string_view reportSub, std::string_view addressee, std::vector<int32_t>* numbers) {
  std::vector<std::vector<std::string>> messages = ReportMessages();
  reportLines.clear();
  reportFailure.clear();
  posting::LoadSubboardList();
  if (!posting::OpenMessageBase(reportSub)) {
    posting::CloseMessageBase();   // whatever part of the base did open
    reportFailure = hostdata::OpenFailureLine();
    return false;
  }
  bool allStored = true;
  for (const std::vector<std::string>& message : messages) {
    std::unique_ptr<posting::MessageText> text = posting::NewMessageText();
    posting::ClearMessageText(*text);
    for (const std::string& line : message) posting::AddTextLine(*text, line);
    uint8_t header[posting::kMessageHeaderSize] = {};
    posting::FillMessageHeader(header, kSenderName, addressee, kReportSubject);
    const bool stored = posting::SaveMessage(*text, header) != 0;
    if (stored && numbers != nullptr) numbers->push_back(posting::HeaderField(header, posting::kMessageNumberOfs));
    if (!stored && allStored) {
      allStored = false;
      reportFailure = "  " + std::string(reportSub) + ": the message base refused the report (locked or damaged; see the lines above)";
    }
    posting::FreeMessageText(text);
  }
  posting::CloseMessageBase();
  return allStored;
}

const std::string& ReportFailureLine() { return reportFailure; }

bool PostJournaledReport(const std::string& reportSub, const std::string& addressee, int64_t forRun, size_t fromLine) {
  // Posting changes the message base: an end asked for meanwhile waits until it is done.
  platform::HoldBreak(true);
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
