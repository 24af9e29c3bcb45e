// show_sample: shows what a glentaro run did to an installation made by make_sample.
//
//   show_sample <dir> [<saved USER.SL2>]
//
// Lists the users of USER.SL2 in name order with the access definition they hold and their
// expiration date; given a copy of USER.SL2 saved before the run, only the users the run
// changed or deleted, before and after. Then it prints the messages on the report subboard
// named in GLENTARO.CFG, text unpacked, with the host's colour codes as they are stored.
// It reads the files itself and changes nothing.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tests/support/host_writer.h"
#include "tests/support/message_reader.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct UserLine {
  char letter = '?';
  std::string expiration;
};

std::string DateOf(const Bytes& record, size_t at) {
  if (record[at] == 0 && record[at + 1] == 0 && record[at + 2] == 0) return "never";
  char text[16];
  std::snprintf(text, sizeof text, "%d-%02d-%02d", record[at + 1], record[at + 2], record[at]);
  return text;
}

// The letter of the highest definition whose Atrb, Msg, File and Time equal the user's.
char DefinitionLetter(const Bytes& config, const Bytes& user) {
  char letter = '?';
  for (int k = 1; k <= 25; ++k) {
    const size_t def = 1133 + 39 * static_cast<size_t>(k) + 23;
    bool same = true;
    for (size_t i : {0, 1, 2, 3, 4, 5, 6, 7, 9, 10}) same = same && config[def + i] == user[202 + i];
    if (same) letter = static_cast<char>('A' + k - 1);
  }
  return letter;
}

std::map<std::string, UserLine> Users(const std::string& userFile, const Bytes& config) {
  std::map<std::string, UserLine> users;
  const testsupport::TreeCheck tree = testsupport::CheckTree(userFile, testsupport::kUserKeyOfs);
  for (size_t i = 0; i < tree.records.size(); ++i) {
    const Bytes record = testsupport::ReadRecordBytes(userFile, tree.records[i]);
    users[tree.keys[i]] = UserLine{DefinitionLetter(config, record), DateOf(record, 215)};
  }
  return users;
}

void PrintUser(const char* tag, const std::string& name, const UserLine& user) {
  std::printf("  %-8s %-26s %c  expires %s\n", tag, name.c_str(), user.letter, user.expiration.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: show_sample <dir> [<USER.SL2 saved before the run>]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const Bytes config = testsupport::ReadFileBytes(dir + "/CONFIG.SL2");
  const Bytes rules = testsupport::ReadFileBytes(dir + "/GLENTARO.CFG");
  if (config.size() != 6858 || rules.size() < 256) {
    std::fprintf(stderr, "show_sample: %s is not a sample installation\n", dir.c_str());
    return 1;
  }
  const auto after = Users(dir + "/USER.SL2", config);
  if (argc == 3) {
    const auto before = Users(argv[2], config);
    std::printf("Users the run changed or deleted (definition letter, expiration):\n");
    for (const auto& [name, user] : before) {
      auto now = after.find(name);
      if (now == after.end()) {
        PrintUser("deleted", name, user);
      } else if (now->second.letter != user.letter || now->second.expiration != user.expiration) {
        PrintUser("was", name, user);
        PrintUser("now", name, now->second);
      }
    }
  } else {
    std::printf("Users in name order (definition letter, expiration):\n");
    for (const auto& [name, user] : after) PrintUser("", name, user);
  }

  const std::string reportSub = testsupport::CountedAt(rules, 36, 8);
  const Bytes subboards = testsupport::ReadFileBytes(dir + "/SUBBOARD.SL2");
  const testsupport::TreeCheck boards = testsupport::CheckTree(dir + "/SUBBOARD.SL2", testsupport::kSubboardKeyOfs, 8);
  for (size_t i = 0; i < boards.keys.size(); ++i) {
    if (boards.keys[i] != reportSub) continue;
    std::string baseDir = testsupport::CountedAt(testsupport::ReadRecordBytes(dir + "/SUBBOARD.SL2", boards.records[i]), 26, 40);
    for (char& c : baseDir) c = c == '\\' ? '/' : c;
    const auto messages = testsupport::ReadBaseMessages(dir + "/" + baseDir + reportSub);
    std::printf("\nMessages on subboard %s:\n", reportSub.c_str());
    for (const auto& m : messages) {
      std::printf("\n  #%u from %s to %s: %s\n", m.number, m.from.c_str(), m.to.c_str(), m.subject.c_str());
      for (const auto& line : m.lines) std::printf("  | %s\n", line.c_str());
    }
  }
  return 0;
}
