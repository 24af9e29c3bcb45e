// MessageText: the body of a message as its poster builds it, at most 400 lines of up to 255
// characters, each held as its own copy.
#include "posting/posting.h"

namespace posting {

std::unique_ptr<MessageText> NewMessageText() {
  auto text = std::make_unique<MessageText>();
  ClearMessageText(*text);
  return text;
}

void ClearMessageText(MessageText& text) {
  text.count = 0;
  text.lines.clear();
}

bool AddTextLine(MessageText& text, std::string_view line) {
  if (text.count >= kMaxTextLines) return false;
  text.lines.emplace_back(line.substr(0, kMaxLineLength));
  text.count = static_cast<int16_t>(text.lines.size());
  return true;
}

void FreeMessageText(std::unique_ptr<MessageText>& text) { text.reset(); }

}  // namespace posting
