// Expiration notices: the operator's text files, such as A7.TXT or _0.TXT, mailed to users in
// the host's mail area "MAIL".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rules/notice_names.h"
#include "rules/notice_text.h"

namespace run {

using rules::kNoticeLineLength;
using rules::kNoticeMaxLines;
using rules::NoticeFileName;
using rules::NoticeLines;

// The notice file to mail to a user of definition k with days left ("A7.TXT"), when the operator
// wrote it; "" when there is none. Looked up once per name and run.
std::string NoticeToMail(int k, int16_t days);

// Mails the notice file to the user named name, in the host's mail area "MAIL", with the subject
// of days. True when it was stored (also for an empty notice file).
// number receives the message's number in the base (0 for an empty notice, which stores nothing).
bool MailNotice(std::string_view name, const std::string& fileName, int16_t days, int32_t* number = nullptr);

}  // namespace run
