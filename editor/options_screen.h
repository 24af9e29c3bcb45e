// The options screen (F8): GLENTARO.INI's keys and exempt names, edited and saved from the
// editor. Up and Down choose a line; Enter changes it (CatchUp turns over, a number or a name is
// typed anew); Ins adds an exempt name, Delete takes the chosen one away; Esc leaves, asking
// whether to save when anything changed. The file is written anew in glentcfg's own form (its
// comments are not kept), the way GLENTARO.CFG is saved.
#pragma once

#include <string>
#include <vector>

#include "rules/options_file.h"

namespace editor {

// The rows the screen shows for options, from the top: the four keys, then the exempt names.
std::vector<std::string> OptionRows(const rules::Options& options);

void ShowOptionsScreen();

}  // namespace editor
