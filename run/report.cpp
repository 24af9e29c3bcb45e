// The report of changes (see report.h).
#include "run/report.h"

#include <memory>

#include "hostdata/host_config.h"
#include "hostdata/shared_file.h"
#include "posting/message_base.h"
#include "posting/posting.h"
#include "run/held_lines.h"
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

}  // namespace run
