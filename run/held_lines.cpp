// The walk's lines held back while a batch of notices waits (see held_lines.h).
#include "run/held_lines.h"

#include <utility>
#include <vector>

namespace run {

namespace {

bool held = false;
std::vector<std::function<void()>> heldLines;

}  // namespace

bool LinesHeld() { return held; }

void HoldLine(std::function<void()> line) {
  held = true;
  heldLines.push_back(std::move(line));
}

void ReleaseLines() {
  held = false;
  // A line written now may hold lines again (a notice queued by what it shows): those wait for
  // the next release.
  std::vector<std::function<void()>> lines;
  lines.swap(heldLines);
  for (std::function<void()>& line : lines) line();
}

}  // namespace run
