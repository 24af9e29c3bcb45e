// The scripted key source.
#include "editor/key_script.h"

#include <deque>

#include "editor/field_editor.h"
#include "platform/keyboard.h"

namespace editor {

namespace {

std::deque<uint8_t> Script;
uint8_t ScriptShift = 0;
bool RanDry = false;
bool AfterExtendedPrefix = false;

bool ScriptKeyPressed(int /*waitMs*/) {
  if (Script.empty()) {
    // Out of keys: answer Enter from now on, which ends every wait of the editor.
    RanDry = true;
    Script.push_back(kKeyEnter);
  }
  return true;
}

uint8_t ScriptReadKey() {
  ScriptKeyPressed(0);
  uint8_t byte = Script.front();
  Script.pop_front();
  if (AfterExtendedPrefix && byte == platform::Scan::kInsert) ScriptShift ^= kShiftInsert;
  AfterExtendedPrefix = !AfterExtendedPrefix && byte == 0;
  return byte;
}

uint8_t ScriptShiftState() { return ScriptShift; }

}  // namespace

void PlayKeys(std::string_view keys) {
  Script.assign(keys.begin(), keys.end());
  ScriptShift = 0;
  RanDry = false;
  AfterExtendedPrefix = false;
  SetKeySource({ScriptKeyPressed, ScriptReadKey, ScriptShiftState});
}

std::string ExtendedKey(uint8_t scan) { return std::string(1, '\0') + static_cast<char>(scan); }

bool KeysRanDry() { return RanDry; }

size_t KeysLeft() { return RanDry ? 0 : Script.size(); }

}  // namespace editor
