// The one line a run says when others may write where it works.
#pragma once

namespace run {

// Once per run, after the host files are open: when the installation's directory (the current
// one), the host's data directory or a host file may be written by every user of the machine,
// one line names them, on the screen (standard error in plain output) and in GLENTARO.LOG.
// Nothing else changes: anyone who can write them can steer the run, and only the sysop can
// take the bit away.
void SayWhereEveryoneMayWrite();

}  // namespace run
