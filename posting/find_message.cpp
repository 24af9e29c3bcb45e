// Finding a message in a base (see find_message.h).
#include "posting/find_message.h"

#include <vector>

#include "posting/message_base.h"
#include "posting/posting.h"

namespace posting {

std::vector<StoredMessage> MessagesAbove(int32_t above) {
  std::vector<StoredMessage> found;
  ReadBaseHeader();
  const int32_t high = BaseField(kHighNumberOfs);
  std::vector<uint8_t> header(HeaderRecordSize(), 0);
  // An above of -1, as HighNumberOf answers on failure, starts at number 1.
  for (int32_t number = above < 0 ? 1 : above + 1; number > 0; ++number) {
    if (FindHeader(kNumberIndex, number, header.data()) == 0) {
      // With above 5, high 8, 7 missing and 9 the last, the result is 6, 8, 9: the miss at 10 ends
      // the walk.
      if (number > high) break;
      continue;
    }
    StoredMessage m = MessageOfHeader(header.data());
    m.number = number;   // as NumberIndex found it
    found.push_back(std::move(m));
  }
  return found;
}

int32_t HighNumberOf(std::string_view name) {
  LoadSubboardList();
  int32_t high = -1;
  if (OpenMessageBase(name)) {
    ReadBaseHeader();
    high = BaseField(kHighNumberOfs);
  }
  // Needed after a failed open too: .HDR may be open although .MSG or .MBR did not open.
  CloseMessageBase();
  return high;
}

}  // namespace posting
