// glentaro /TEST=NAME: the notice a user would get next, as the user's timeline has it, mailed
// to the report's addressee on MAIL with its words filled in for that user and a subject that
// begins "TEST: ", so the sysop sees it as the user will. Nothing else is changed; the journal
// keeps it as a run of kind "test" with an entry of kind "test", which is never taken for a
// notice the user was mailed. With /DRY the text is shown and nothing is mailed.
#pragma once

#include <string>
#include <string_view>

namespace run {

constexpr const char* kTestSubjectPrefix = "TEST: ";

// With the host files and the journal open; closes them and answers the exit code of the
// program's end (0 when mailed or shown, 1 when there is no such user, no notice to come, or no
// addressee). After the program's failure (platform/failure.h) it says nothing more.
int MailTestNotice(const std::string& typedName, std::string_view switches);

}  // namespace run
