// The report of changes, gathered line by line during the walk and posted at the end on the
// subboard ReportSub, addressed to ReportAddressee. A report with more lines than one message
// holds is posted as several messages, each with the four header and two footer lines. The lines
// are kept in a LineSpool (line_spool.h), and the messages made from it one at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "posting/posting.h"
#include "run/line_spool.h"

namespace run {

constexpr const char* kReportSubject = "Glentaro v1.00 Report of Changes.";
constexpr const char* kSenderName = "GLENTARO";
constexpr int kReportHeaderLines = 4;
constexpr int kReportFooterLines = 2;
// The event lines that fit one message beside its header and footer.
constexpr size_t kEventLinesPerMessage =
    static_cast<size_t>(posting::kMaxTextLines - kReportHeaderLines - kReportFooterLines);

// Starts the report: the four header lines.
void BeginReport();
// One report line for a change, deletion or notice.
void AddReportLine(std::string_view line);
// The lines gathered so far: header lines and one line per event (footer not yet added), copied
// out whole: for a report of a few lines.
std::vector<std::string> ReportLines();
// The messages the report is posted as: each holds the header, up to as many event lines as fit
// beside header and footer in one message, and the footer. They are made one at a time as the
// list is gone through (in order, once per iterator), while lines are only added.
class ReportMessageList {
 public:
  class Iterator {
   public:
    const std::vector<std::string>& operator*() const { return message_; }
    Iterator& operator++();
    bool operator!=(const Iterator& other) const { return index_ != other.index_; }

   private:
    friend class ReportMessageList;
    void Make();
    LineReader reader_;
    size_t index_ = 0;
    size_t count_ = 0;
    std::vector<std::string> header_, message_;
  };
  size_t size() const;
  Iterator begin() const;
  Iterator end() const;
};
ReportMessageList ReportMessages();
// Posts the report on ReportSub for ReportAddressee. True when every message of it was stored;
// numbers (when given) receives the number of each message stored, in order.
bool FinishReport(std::string_view reportSub, std::string_view addressee, std::vector<int32_t>* numbers = nullptr);
// After a FinishReport that answered false: the line that says why ("  MSGS\\GENERAL.HDR: ...:
// No such file or directory", "  REPORTS: no such subboard in SUBBOARD.SL2").
const std::string& ReportFailureLine();
// FinishReport journaled around its posting: the report's entry (journal.h, JournalReport) is
// entered first, with the base's number before it, and its posting's intent kept with it; then
// the first message's number (a report of several names them all in its note), or that it was
// not posted. forRun and fromLine: a report that carries the night of a run cut off before it
// posted its own. Ctrl-Break and the signals wait until it is done. After the program's failure
// the entry stays an intent, for the next run to settle, and the answer is false.
bool PostJournaledReport(const std::string& reportSub, const std::string& addressee, int64_t forRun = 0,
                         size_t fromLine = 0);

}  // namespace run
