// The report of changes (see report.h).
#include "run/report.h"

#include <algorithm>
#include <memory>

#include "hostdata/host_config.h"
#include "hostdata/shared_file.h"
#include "posting/message_base.h"
#include "posting/posting.h"
#include "run/held_lines.h"
#include "run/run_log.h"

namespace run {

namespace {

LineSpool reportLines;
std::string reportFailure;

}  // namespace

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
  if (LinesHeld()) return HoldLine([text = std::string(line)] { AddReportLine(text); });
  AddLine(reportLines, line);
}

std::vector<std::string> ReportLines() { return AllLines(reportLines); }

ReportMessageList ReportMessages() { return ReportMessageList{}; }

size_t ReportMessageList::size() const {
  const size_t header = std::min<size_t>(reportLines.count, kReportHeaderLines);
  const size_t events = reportLines.count - header;
  return events == 0 ? 1 : (events + kEventLinesPerMessage - 1) / kEventLinesPerMessage;
}

ReportMessageList::Iterator ReportMessageList::begin() const {
  Iterator first;
  first.reader_ = ReadLines(reportLines);
  first.count_ = size();
  std::string line;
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

}  // namespace run
