// Expiration notices: the operator's text files, such as A7.TXT or _0.TXT, mailed to users in
// the host's mail area "MAIL".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace run {

constexpr int kNoticeLineLength = 76;
constexpr int kNoticeMaxLines = 400;

// "A7.TXT", "_0.TXT", "B-3.TXT": the letter of definition k ("_" for the unknown set), the day
// count and ".TXT".
std::string NoticeFileName(int k, int16_t days);

// The lines of a notice file's contents as the operator wrote it: lines ended by CR LF, LF or
// CR; a Ctrl-Z ends the text; UTF-8 turned into code page 437 ("?" where it has no form), text
// that is not UTF-8 taken as code page 437 as it stands; each line cut to 76 characters, at
// most 400 lines.
std::vector<std::string> NoticeLines(std::string_view contents);

// The notice file to mail to a user of definition k with days left ("A7.TXT"), when the operator
// wrote it; "" when there is none. Looked up once per name and run.
std::string NoticeToMail(int k, int16_t days);

// Mails the notice file to the user named name, in the host's mail area "MAIL", with the subject
// of days. True when it was stored (also for an empty notice file).
// number receives the message's number in the base (0 for an empty notice, which stores nothing).
bool MailNotice(std::string_view name, const std::string& fileName, int16_t days, int32_t* number = nullptr);

// The pieces of MailNotice, for a caller that does more in MAIL while it is open: OpenMail
// (false, the cause logged once, when there is no subboard named exactly "MAIL" or its base
// cannot be opened), SaveNotice as often as needed, CloseMail.
bool OpenMail();
bool SaveNotice(std::string_view name, const std::string& fileName, int16_t days, int32_t* number);
void CloseMail();

// "Notice of Acct. Expiration in 7 days.", cut to the 40 characters of a Subject.
std::string NoticeSubject(int16_t days);

// MAIL's HighNumber when the run first asked (0 when MAIL cannot be opened): every notice the run
// mails is numbered above it. Read once per run, before the run's first notice.
int32_t MailNumberBefore();

}  // namespace run
