// The walk's lines held back while a batch of notices waits to be mailed. A user's row, log line
// and report line say what became of the user's notice, which is known only once its batch is
// posted; so from a queued notice on, every line the walk makes waits, and then all of them go out
// in the order they were made. A batch is small and soon posted: the lines are late by a few
// milliseconds, never out of order.
#pragma once

#include <functional>

namespace run {

// Whether lines are held now; while they are, a writer of a line hands it to HoldLine.
bool LinesHeld();
// Holds line (the writing of it) until ReleaseLines; lines are held from here on.
void HoldLine(std::function<void()> line);
// Writes every line held, in order, and holds no more.
void ReleaseLines();

}  // namespace run
