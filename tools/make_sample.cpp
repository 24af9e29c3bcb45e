// make_sample: writes a sample host installation for trying out glentaro and glentcfg.
//
//   make_sample <dir> [--date YYYY-MM-DD]
//   make_sample --help
//
// The directory is created when missing. The installation holds CONFIG.SL2 with named access
// definitions, NODES.SL2, USER.SL2 and ALIAS.SL2 with a few dozen users whose expiration dates
// lie around the given date (today by default), SUBBOARD.SL2 with MAIL, SYSOP and GENERAL and
// their message bases, expiration notice texts, and a GLENTARO.CFG with rules. Run glentaro in
// that directory on the same date to see changes, deletions, notices and the report.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "tests/support/host_writer.h"

namespace {

using testsupport::Definition;
using testsupport::Installation;

// A marker, not a distance: DaysFrom turns it into an empty date instead of adding it. It has to
// stay outside the offsets real users have in kUsers, which run from -400 to 365.
constexpr int kNever = 100000;    // no expiration date
// Zero lies below the first definition number, 1 for A, so it cannot collide with one. In main it
// makes the user's access values be overwritten with a set no definition has.
constexpr int kUnknown = 0;       // access values of no definition

// An empty alias means the user has none; main counts an alias only when its first character is
// not the terminator.
struct SampleUser {
  const char* name;
  const char* alias;
  int definition;   // 1 = A .. 25 = Y; kUnknown for the unknown set
  int daysAhead;    // expiration relative to the date; negative: expired; kNever
};

// Listed in the order the host added them (which shapes its tree), not in name order.
const SampleUser kUsers[] = {
    {"SYSOP", "", 5, kNever},
    {"MARTHA KENT", "", 2, kNever},
    {"JOHN MILLER", "THE MILLER", 1, -12},
    {"ANNA SCHMIDT", "", 1, 7},
    {"PETER BROWN", "PETEY", 1, 3},
    {"CAROL WHITE", "", 1, 0},
    {"DAVID GREEN", "", 1, 15},
    {"ERIC TAYLOR", "RED BARON", 1, -1},
    {"FIONA CLARK", "", 2, 7},
    {"GEORGE HARRIS", "", 2, 3},
    {"HELEN LEWIS", "HL", 2, 120},
    {"IAN WALKER", "", 2, -30},
    {"JULIA YOUNG", "", 2, 5},
    {"KEVIN HALL", "KEV", 3, -2},
    {"LAURA ALLEN", "", 3, 2},
    {"MARK KING", "", 3, 40},
    {"NINA WRIGHT", "NIGHTOWL", 3, 7},
    {"OSCAR SCOTT", "SCOTTY", 4, -5},
    {"PAULA ADAMS", "", 4, -400},
    {"QUINN BAKER", "", 4, 10},
    {"ROBERT NELSON", "", 2, 1},
    {"SARAH CARTER", "", 1, 6},
    {"THOMAS MITCHELL", "TOMCAT", 1, 30},
    {"URSULA PEREZ", "", 2, kNever},
    {"VICTOR ROBERTS", "", 3, 90},
    {"WENDY TURNER", "", 1, -60},
    {"XAVIER PHILLIPS", "", kUnknown, -3},
    {"YVONNE CAMPBELL", "", kUnknown, 3},
    {"ZACHARY PARKER", "ZED", 2, 4},
    {"ALBERT EVANS", "", 1, kNever},
    {"BEATRICE EDWARDS", "BEA", 2, 7},
    {"CHARLES COLLINS", "", 3, 0},
    {"DOROTHY STEWART", "", 1, 3},
    {"EDWARD SANCHEZ", "", 2, 365},
    {"FRANCES MORRIS", "", 6, 20},
};

struct Notice {
  const char* file;
  std::vector<std::string> lines;
};

// kUsers has accounts at the distances these texts speak of: ANNA SCHMIDT on A at 7 days and CAROL
// WHITE on A at 0, FIONA CLARK on B at 7, GEORGE HARRIS on B at 3, and YVONNE CAMPBELL on no
// definition at 3. Changing an offset there can leave a notice without a user to match.
const Notice kNotices[] = {
    {"A7.TXT", {"Hello,", "", "Your new-user access on this board ends in a week.",
                "Leave the sysop a note if you would like to be validated.", "", "The Sysop"}},
    {"A0.TXT", {"Hello,", "", "Your new-user access has ended today; you now have expired access.",
                "Leave the sysop a note to be validated.", "", "The Sysop"}},
    {"B7.TXT", {"Hello,", "", "Your validated access ends in one week.", "Thank you for calling!"}},
    {"B3.TXT", {"Hello,", "", "Your validated access ends in three days.",
                "Please contact the sysop soon to renew it."}},
    {"_3.TXT", {"Hello,", "", "Your account is due for review in three days.",
                "The sysop will look at your access level."}},
};

// The extra %c catches trailing text: "2026-12-21" fills three fields and passes, "2026-12-21x"
// fills four and is refused. Leading zeros are optional, so "2026-2-3" is accepted too. The date
// is assigned before the last check, so the caller must not use it after a false result.
bool ParseDate(const std::string& text, std::chrono::year_month_day& date) {
  int year = 0, month = 0, day = 0;
  char tail = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &year, &month, &day, &tail) != 3) return false;
  date = std::chrono::year_month_day{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                     std::chrono::day{static_cast<unsigned>(day)}};
  // The calendar check refuses days such as 30 February, which the field widths alone let through.
  // The years allowed are a span of one hundred, both ends included.
  return date.ok() && year >= 1987 && year <= 2086;
}

// The sum is done on a count of days, so it crosses months and years correctly: from 2026-12-21,
// -12 gives 2026-12-09 and 15 gives 2027-01-05.
hostdata::PackedDate DaysFrom(std::chrono::year_month_day date, int days) {
  if (days == kNever) return {};
  std::chrono::year_month_day when{std::chrono::sys_days{date} + std::chrono::days{days}};
  return testsupport::Date(static_cast<int>(when.year()), static_cast<int>(static_cast<unsigned>(when.month())),
                           static_cast<int>(static_cast<unsigned>(when.day())));
}

// Several neighbouring parameters are plain integers, so swapped arguments would compile silently;
// the order is days, Atrb, Msg, File, ratio, time, sessn. Fields not set here keep the defaults of
// Definition.
Definition MakeDefinition(const char* name, int16_t days, const char* atrb, int16_t msg, int16_t file,
                          uint8_t ratio, int16_t time, int16_t sessn) {
  Definition def;
  def.name = name;
  def.days = days;
  def.access.atrb = atrb;
  def.access.msg = msg;
  def.access.file = file;
  def.access.ratio = ratio;
  def.access.time = time;
  def.access.sessn = sessn;
  return def;
}

constexpr const char* kUsage = "usage: make_sample <dir> [--date YYYY-MM-DD]\n";

// Exit code 2 stands for a wrong command line, while main returns 1 when the directory cannot be
// made.
int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// -h, --help: what the tool makes, on standard output; nothing is created.
int Help() {
  std::fputs(kUsage, stdout);
  std::fputs("\n"
             "Writes a sample host installation into <dir> (created when missing): CONFIG.SL2,\n"
             "NODES.SL2, USER.SL2 and ALIAS.SL2 with a few dozen users whose expiration dates lie\n"
             "around the date (today by default), SUBBOARD.SL2 with MAIL, SYSOP and GENERAL and\n"
             "their message bases, notice files and a GLENTARO.CFG with rules. Run glentaro in\n"
             "<dir> on the same date to see changes, deletions, notices and the report.\n",
             stdout);
  return 0;
}

// An argument starting with "-" where the directory belongs is a switch, never a directory name.
bool IsSwitch(const std::string& argument) { return !argument.empty() && argument[0] == '-'; }

}  // namespace

int main(int argc, char** argv) {
  // Help counts only as the sole argument. Anywhere else it fails the checks below and ends in the
  // usage text with code 2.
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) return Help();
  // Two words are the program and the directory, four add --date and its value; three would mean a
  // switch without its value.
  if (argc != 2 && argc != 4) return Usage();
  std::string directory = argv[1];
  if (IsSwitch(directory)) return Usage();
  std::chrono::year_month_day date;
  if (argc == 4) {
    if (std::string(argv[2]) != "--date" || !ParseDate(argv[3], date)) return Usage();
  } else {
    // The clock comes from the platform layer, the one that tests/support/run_here.h fixes for its
    // runs.
    platform::DosDate today = platform::GetDate();
    date = std::chrono::year_month_day{std::chrono::year{today.year}, std::chrono::month{today.month},
                                       std::chrono::day{today.day}};
  }
  std::error_code error;
  // The overload with an error code does not throw on a file system error. The code itself is not
  // looked at, because the test that follows decides: a directory that already existed is as good
  // as a new one, while a plain file of that name is refused.
  std::filesystem::create_directories(directory, error);
  if (!std::filesystem::is_directory(directory)) {
    std::fprintf(stderr, "make_sample: cannot create %s\n", directory.c_str());
    return 1;
  }
  // Made absolute only once the directory exists; the writers below and the summary all use this
  // full path.
  directory = std::filesystem::absolute(directory).string();

  Installation inst;
  inst.directory = directory;
  inst.nodeCount = 1;
  inst.nodeNumber = 1;
  inst.timerMethod = 1;
  // The index is one less than the number in SampleUser: definitions[0] is A, which kUsers calls
  // 1, and definitions[5] is F, called 6. The same index selects the entry in rules.changeTo
  // further down.
  inst.definitions[0] = MakeDefinition("New User", 30, "A", 10, 10, 5, 30, 1);
  inst.definitions[1] = MakeDefinition("Validated", 365, "AB", 50, 50, 10, 60, 2);
  inst.definitions[2] = MakeDefinition("Subscriber", 90, "ABC", 80, 80, 0, 90, 3);
  inst.definitions[3] = MakeDefinition("Expired", 30, "", 5, 0, 0, 15, 1);
  inst.definitions[4] = MakeDefinition("Sysop", 0, "ABCDEFGHIJKLMNOPQRSTUVWXY", 255, 255, 0, 999, 9);
  inst.definitions[5] = MakeDefinition("Guest", 7, "G", 20, 0, 0, 20, 1);

  int expired = 0, dueToday = 0, withinWeek = 0, never = 0, unknown = 0, aliases = 0;
  for (const SampleUser& sample : kUsers) {
    testsupport::User user = testsupport::MakeUser(sample.name, sample.definition, sample.alias,
                                                   DaysFrom(date, sample.daysAhead));
    if (sample.definition == kUnknown) {
      // Access values that no definition holds.
      user.access.atrb = "AD";
      // Together with the Atrb above these must differ from every definition made above, or the
      // user would count as holding one. Msg 33 alone already sets them apart, as the definitions
      // use 10, 50, 80, 5, 255 and 20.
      user.access.msg = 33;
      user.access.file = 12;
      user.access.time = 45;
      ++unknown;
    }
    // Each user falls into at most one of these four groups. Those more than 7 days ahead are in
    // none, so the printed figures add up to less than the total: 8 expired, 2 due, 13 within the
    // week and 4 without a date make 27 of 35. Users on no definition are counted in a group as
    // well as in unknown.
    if (sample.daysAhead == kNever) {
      ++never;
    } else if (sample.daysAhead < 0) {
      ++expired;
    } else if (sample.daysAhead == 0) {
      ++dueToday;
    } else if (sample.daysAhead <= 7) {
      ++withinWeek;
    }
    if (*sample.alias) ++aliases;
    inst.users.push_back(user);
  }

  std::vector<std::string> everyone;
  for (const SampleUser& sample : kUsers) everyone.push_back(sample.name);
  // The directory is given with a DOS backslash; tools/show_sample.cpp turns it into a slash
  // before opening the message base.
  testsupport::Subboard mail = testsupport::MakeSubboard("MAIL", "MSGS\\", everyone);
  mail.messages = {testsupport::MakeMessage(1, 1, "MARTHA KENT"), testsupport::MakeMessage(2, 2, "JOHN MILLER"),
                   testsupport::MakeMessage(3, 3, "MARTHA KENT")};
  testsupport::Subboard sysop = testsupport::MakeSubboard("SYSOP", "MSGS\\", {"SYSOP"});
  sysop.packText = true;
  testsupport::Subboard general = testsupport::MakeSubboard("GENERAL", "MSGS\\", {"SYSOP", "MARTHA KENT"});
  general.messages = {testsupport::MakeMessage(1, 1), testsupport::MakeMessage(2, 2)};
  // The texts are set by position, so the two messages must already be in the list.
  general.messages[0].subject = "Welcome to the board";
  general.messages[0].lines = {"Welcome, everyone.", "Please read the bulletins."};
  general.messages[1].fromName = "MARTHA KENT";
  general.messages[1].subject = "Hello all";
  // The list takes copies, so later changes to mail, sysop or general would not reach the
  // installation.
  inst.subboards = {mail, sysop, general};

  // Everything in inst has to be filled in by now, since this call is what puts it on disk.
  // Notices and rules are not part of inst and are written separately.
  testsupport::WriteInstallation(inst);
  for (const Notice& notice : kNotices) testsupport::WriteNotice(directory + "/" + notice.file, notice.lines);

  // B, E and F get no entry here and keep the default of Rules.
  testsupport::Rules rules;
  rules.changeTo[0] = testsupport::Target('D');   // New User -> Expired
  rules.changeTo[2] = testsupport::Target('C');   // Subscriber renewed
  rules.changeTo[3] = testsupport::kDelete;       // Expired users are deleted
  rules.unknownChangeTo = testsupport::kDelete;
  // This name must be that of a subboard created above, because show_sample looks for the report
  // by comparing it with the keys of SUBBOARD.SL2.
  rules.reportSub = "SYSOP";
  rules.reportAddressee = "SYSOP";
  testsupport::WriteRules(directory + "/GLENTARO.CFG", rules);

  std::printf("Sample installation in %s for %04d-%02u-%02u\n", directory.c_str(), static_cast<int>(date.year()),
              static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  // The definition names, day counts, notice files and rules in this summary are fixed text, so
  // they must be edited along with the values above. Only the directory, the date and the user and
  // alias figures are computed.
  std::printf("  CONFIG.SL2: 1 node, definitions A New User (30 days), B Validated (365), C Subscriber (90),\n");
  std::printf("              D Expired (30), E Sysop, F Guest (7)\n");
  std::printf("  USER.SL2: %zu users (%d expired before the date, %d expiring on it, %d within the week after,\n",
              inst.users.size(), expired, dueToday, withinWeek);
  std::printf("            %d without expiration date,", never);
  std::printf(" %d on no definition), ALIAS.SL2: %d aliases\n", unknown, aliases);
  std::printf("  SUBBOARD.SL2: MAIL, SYSOP (report, packed text), GENERAL, with their message bases in MSGS\n");
  std::printf("  Notices: A7.TXT A0.TXT B7.TXT B3.TXT _3.TXT\n");
  std::printf("  GLENTARO.CFG: A -> D, C -> C (renew), D -> delete, unknown -> delete; report on SYSOP to SYSOP\n");
  return 0;
}
