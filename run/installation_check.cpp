// The line about an installation that every user may write (see installation_check.h).
#include "run/installation_check.h"

#include <string>
#include <vector>

#include "hostdata/host_config.h"
#include "hostdata/user_file.h"
#include "platform/file_safety.h"
#include "platform/screen.h"
#include "run/run_driver.h"
#include "run/run_log.h"

namespace run {

// Gathers the paths that fail the check first and writes afterwards, so several findings still
// make a single line, and none makes no line at all.
void SayWhereEveryoneMayWrite() {
  const std::string data = hostdata::DataPath();
  // The data path is joined to NODES.SL2 as it stands, so it must end in its separator or be
  // empty; empty means the current directory.
  const std::vector<std::string> paths = {".",
                                          data.empty() ? std::string(".") : data,
                                          hostdata::ConfigDir + "CONFIG.SL2",
                                          data + "NODES.SL2",
                                          hostdata::UserFile.path,
                                          hostdata::AliasFile.path};
  std::vector<std::string> named;
  for (const std::string& path : paths) {
    std::string linuxPath;
    if (path.empty() || !platform::WritableByEveryone(path, linuxPath)) continue;
    bool already = false;
    // Compared by linuxPath, not by the path asked: with an empty data path "." is checked twice
    // but named once.
    for (const std::string& seen : named) already = already || seen == linuxPath;
    if (!already) named.push_back(linuxPath);
  }
  if (named.empty()) return;
  std::string line = "** Every user of this machine may write ";
  for (size_t i = 0; i < named.size(); ++i) line += (i == 0 ? "" : ", ") + named[i];
  line += ": anyone who can write them can steer the run **";
  platform::WriteFailureLine(line);
  // Only the log's copy gets the time in front.
  WriteLogLine(TimeText() + "  " + line);
}

}  // namespace run
