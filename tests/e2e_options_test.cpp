// The sysop's options in GLENTARO.INI end to end: what glentcfg /CHECK, the dry run and the run
// itself do with them on the same files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/host_writer.h"
#include "tests/support/message_reader.h"
#include "tests/support/program_runner.h"

namespace {

using testsupport::Date;
using testsupport::Program;
using testsupport::Target;
using testsupport::TempDir;

constexpr const char* kNight = "2026-12-21 10:30:00";

testsupport::ProgramResult RunAt(Program program, const std::string& dir, std::vector<std::string> args,
                               const std::string& when = kNight) {
  testsupport::ProgramRun run;
  run.dir = dir;
  run.when = when;
  run.args = std::move(args);
  return testsupport::RunProgram(program, run);
}

bool Holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The line of text that holds part, "" for none.
std::string LineWith(const std::string& text, const std::string& part) {
  const size_t at = text.find(part);
  if (at == std::string::npos) return "";
  const size_t start = text.rfind('\n', at);
  const size_t stop = text.find('\n', at);
  return text.substr(start == std::string::npos ? 0 : start + 1, stop == std::string::npos ? std::string::npos
                                                                                         : stop - start - 1);
}

// Definitions A (30 days) and B (10 days); A's rule changes to B, B's deletes. Each of the
// exempt users would meet one of the actions tonight; JOHN, who is not exempt, is changed.
testsupport::Installation Host(const std::string& dir) {
  testsupport::Installation inst;
  inst.directory = dir;
  inst.definitions[0].days = 30;
  inst.definitions[1].days = 10;
  inst.users = {
      testsupport::MakeUser("SYSOP", 1, "", Date(2026, 12, 1)),        // would be changed
      testsupport::MakeUser("CO-SYSOP", 2, "", Date(2026, 12, 20)),    // would be deleted
      testsupport::MakeUser("GUEST", 1, "", Date(2026, 12, 28)),       // would be warned (A7.TXT)
      testsupport::MakeUser("JOHN DOE", 1, "", Date(2026, 12, 21)),
  };
  inst.subboards = {testsupport::MakeSubboard("MAIL", "MSGS\\", {"SYSOP", "CO-SYSOP", "GUEST", "JOHN DOE"})};
  return inst;
}

void WriteHost(const TempDir& dir, const std::string& ini) {
  testsupport::WriteInstallation(Host(dir.path()));
  testsupport::Rules rules;
  rules.changeTo[0] = Target('B');
  rules.changeTo[1] = testsupport::kDelete;
  testsupport::WriteRules(dir.File("GLENTARO.CFG"), rules);
  testsupport::WriteNotice(dir.File("A7.TXT"), {"Your access ends in a week."});
  if (!ini.empty()) testsupport::WriteBytes(dir.File("GLENTARO.INI"), std::vector<uint8_t>(ini.begin(), ini.end()));
}

constexpr const char* kExemptIni =
    "; who is never expired\r\n[Exempt]\r\nsysop\r\nCo-Sysop\r\nGUEST\r\nNOBODY HERE\r\n[Options]\r\nColour=Blue\r\n";

TEST(Exemptions, SparedByTheRunTheDryRunAndTheChecksAlike) {
  TempDir dir;
  WriteHost(dir, kExemptIni);

  const testsupport::ProgramResult check = RunAt(Program::kGlentcfg, dir.path(), {"/CHECK"});
  EXPECT_EQ(check.exitCode, 4) << check.output;
  EXPECT_TRUE(Holds(check.output, "GLENTARO.INI: NOBODY HERE is exempt but is no user of USER.SL2")) << check.output;
  EXPECT_TRUE(Holds(check.output, "GLENTARO.INI line 8: unknown key \"Colour\"")) << check.output;
  EXPECT_TRUE(Holds(check.output, "Exempt in GLENTARO.INI, in no count below: 3 users")) << check.output;
  // A: JOHN DOE alone is changed tonight; B deletes nobody; A7.TXT goes to nobody.
  EXPECT_EQ(LineWith(check.output, "A   Change to B"),
            "A   Change to B      1     1     1       0     0     0       0     0     0")
      << check.output;
  // ... and deleted from B on the tenth night.
  EXPECT_EQ(LineWith(check.output, "B   Delete"), "B   Delete           0     0     0       0     0     1       0     0     0")
      << check.output;

  const testsupport::ProgramResult dry = RunAt(Program::kGlentaro, dir.path(), {"/DRY"});
  ASSERT_EQ(dry.exitCode, 0) << dry.output << dry.errors;
  EXPECT_TRUE(Holds(dry.output, "Tonight: 1 to change and 0 to delete of 4 users.")) << dry.output;
  for (const char* name : {"SYSOP ", "CO-SYSOP ", "GUEST "}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(Holds(LineWith(dry.output, name), "Exempt")) << dry.output;
  }
  EXPECT_TRUE(Holds(dry.output, "No notice would be mailed.")) << dry.output;

  const std::vector<uint8_t> usersBefore = testsupport::ReadFileBytes(dir.File("USER.SL2"));
  const testsupport::ProgramResult ran = RunAt(Program::kGlentaro, dir.path(), {});
  ASSERT_EQ(ran.exitCode, 0) << ran.output << ran.errors;
  for (const char* name : {"SYSOP", "CO-SYSOP", "GUEST"}) {
    SCOPED_TRACE(name);
    const uint32_t recordNo = testsupport::FindUserRecord(dir.File("USER.SL2"), name);
    ASSERT_NE(recordNo, 0u);
    const std::vector<uint8_t> after = testsupport::ReadRecordBytes(dir.File("USER.SL2"), recordNo);
    const uint32_t at = testsupport::FileDataStart(usersBefore) + (recordNo - 1) * 256;
    EXPECT_EQ(after, std::vector<uint8_t>(usersBefore.begin() + at, usersBefore.begin() + at + 256));
  }
  EXPECT_TRUE(testsupport::ReadBaseMessages(dir.File("MSGS/MAIL")).empty());
  const std::string log = testsupport::ReadFileText(dir.File("GLENTARO.LOG"));
  EXPECT_TRUE(Holds(log, "JOHN DOE")) << log;
  EXPECT_FALSE(Holds(log, "SYSOP  ")) << log;
  EXPECT_TRUE(Holds(log, "** GLENTARO.INI line 8: unknown key \"Colour\" **")) << log;
  EXPECT_TRUE(Holds(ran.output, "1 changed, 0 deleted, 0 mailed")) << ran.output;
}

// A GLENTARO.INI that cannot be read stops the run before anything is changed: without it the
// sysop's own account would be treated as any other.
TEST(Exemptions, UnreadableOptionsStopTheRun) {
  TempDir dir;
  WriteHost(dir, "");
  std::filesystem::create_directory(dir.File("GLENTARO.INI"));
  const std::vector<uint8_t> usersBefore = testsupport::ReadFileBytes(dir.File("USER.SL2"));
  const testsupport::ProgramResult ran = RunAt(Program::kGlentaro, dir.path(), {});
  EXPECT_EQ(ran.exitCode, 1);
  EXPECT_TRUE(Holds(ran.errors + ran.output, "** Unable to read GLENTARO.INI -- Terminating **")) << ran.output;
  EXPECT_TRUE(Holds(ran.errors + ran.output, "it is a directory")) << ran.errors;
  EXPECT_EQ(testsupport::ReadFileBytes(dir.File("USER.SL2")), usersBefore);
  const testsupport::ProgramResult check = RunAt(Program::kGlentcfg, dir.path(), {"/CHECK"});
  EXPECT_EQ(check.exitCode, 1);
}

// A notice that speaks: the words filled in for each user in the host's date style, an unknown
// one mailed as it stands and named by the checks, a line made long wrapped at a blank.
TEST(NoticeWords, FilledInForEachUserAsMailed) {
  for (uint8_t dateStyle : {0, 1}) {
    SCOPED_TRACE(int(dateStyle));
    TempDir dir;
    testsupport::Installation inst = Host(dir.path());
    inst.dateStyle = dateStyle;
    inst.definitions[0].name = "NEW USER";
    inst.definitions[1].name = "REGULAR";
    testsupport::WriteInstallation(inst);
    testsupport::Rules rules;
    rules.changeTo[0] = Target('B');
    testsupport::WriteRules(dir.File("GLENTARO.CFG"), rules);
    testsupport::WriteNotice(dir.File("A7.TXT"),
                             {"Dear @USER@,", "your @LEVEL@ access ends on @EXPIRES@, in @DAYS@ days; then @NEXT@.",
                              "Write to @SYSOP@.",
                              "@USER@, @USER@ and @USER@ are the names this line holds, far too long for one line."});

    const testsupport::ProgramResult check = RunAt(Program::kGlentcfg, dir.path(), {"/CHECK"});
    EXPECT_TRUE(Holds(check.output, "A7.TXT: @SYSOP@ unknown, mailed as it stands"))
        << check.output;

    ASSERT_EQ(RunAt(Program::kGlentaro, dir.path(), {}).exitCode, 0);
    const std::vector<testsupport::StoredMessage> mail = testsupport::ReadBaseMessages(dir.File("MSGS/MAIL"));
    ASSERT_EQ(mail.size(), 1u);
    EXPECT_EQ(mail[0].to, "GUEST");
    const std::string date = dateStyle == 0 ? "12-28-26" : "28/12/26";
    EXPECT_EQ(mail[0].lines, (std::vector<std::string>{
                                 "Dear GUEST,",
                                 "your NEW USER access ends on " + date + ", in 7 days; then REGULAR.",
                                 "Write to @SYSOP@.",
                                 "GUEST, GUEST and GUEST are the names this line holds, far too long for one",
                                 "line.",
                             }));
  }
}

// The clock guard: against the last run in GLENTARO.DB, a date before it or more than ClockJump
// days after it stops the run before anything is changed, unless /YES; a dry run says so and
// goes on.
TEST(ClockGuard, StopsOnADateBeforeTheLastRunOrTooFarAfterIt) {
  struct Case {
    const char* when;
    std::vector<std::string> args;
    std::string ini;
    int exitCode;
    std::string says;   // "" for no word of the clock
  } cases[] = {
      {"2026-12-20 10:30:00", {}, "", 3, "** The clock says 12-20-26; the last run was on 12-21-26; run with /YES to go ahead **"},
      {"2027-01-30 10:30:00", {}, "", 3, "** The clock says 1-30-27; the last run was on 12-21-26; run with /YES to go ahead **"},
      {"2080-01-05 10:30:00", {}, "", 3, "** The clock says 1-05-80; the last run was on 12-21-26; run with /YES to go ahead **"},
      {"2027-01-21 10:30:00", {}, "", 0, ""},                                         // 31 days: believed
      {"2027-01-30 10:30:00", {}, "[Options]\nClockJump=45\n", 0, ""},
      {"2026-12-21 23:00:00", {}, "", 0, ""},                                         // the same day again
      {"2027-01-30 10:30:00", {"/YES"}, "", 0, "** The clock says 1-30-27; the last run was on 12-21-26 **"},
      {"2026-12-20 10:30:00", {"/DRY"}, "", 0, "** The clock says 12-20-26; the last run was on 12-21-26 **"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.when) + " " + (c.args.empty() ? "" : c.args[0]) + " " + c.ini);
    TempDir dir;
    WriteHost(dir, c.ini);
    // The first night, with nobody due: JOHN DOE's access still runs.
    testsupport::Installation inst = Host(dir.path());
    for (testsupport::User& user : inst.users) user.expiration = Date(2030, 1, 1);
    testsupport::WriteInstallation(inst);
    ASSERT_EQ(RunAt(Program::kGlentaro, dir.path(), {}).exitCode, 0);
    // Then everyone is due on the night the clock says.
    testsupport::WriteInstallation(Host(dir.path()));
    const std::vector<uint8_t> usersBefore = testsupport::ReadFileBytes(dir.File("USER.SL2"));
    const testsupport::ProgramResult ran = RunAt(Program::kGlentaro, dir.path(), c.args, c.when);
    EXPECT_EQ(ran.exitCode, c.exitCode) << ran.output << ran.errors;
    const bool dry = !c.args.empty() && c.args[0] == "/DRY";
    // A dry run shows the lines the log would get.
    const std::string log = dry ? ran.output : testsupport::ReadFileText(dir.File("GLENTARO.LOG"));
    if (c.says.empty()) {
      EXPECT_FALSE(Holds(log, "The clock says")) << log;
    } else {
      EXPECT_TRUE(Holds(ran.errors + ran.output, c.says)) << ran.errors << ran.output;
      EXPECT_TRUE(Holds(log, "  " + c.says)) << log;
    }
    const bool changed = testsupport::ReadFileBytes(dir.File("USER.SL2")) != usersBefore;
    EXPECT_EQ(changed, c.exitCode == 0 && !dry);
  }
}

// /TEST=NAME mails the user's next notice, as the timeline has it, to the report's addressee:
// the very text the user then gets on the night, and never counted as the user's notice.
TEST(TestNotice, IsTheNoticeTheUserThenGets) {
  TempDir dir;
  testsupport::Installation inst = Host(dir.path());
  inst.definitions[0].name = "NEW USER";
  inst.users = {testsupport::MakeUser("GUEST", 1, "", Date(2027, 1, 2)),   // A7.TXT on 12-26-26
                testsupport::MakeUser("SYSOP", 1, "", Date(0, 0, 0))};   // never expires
  testsupport::WriteInstallation(inst);
  testsupport::Rules rules;
  rules.changeTo[0] = testsupport::kDelete;
  rules.reportSub = "MAIL";
  rules.reportAddressee = "SYSOP";
  testsupport::WriteRules(dir.File("GLENTARO.CFG"), rules);
  testsupport::WriteNotice(dir.File("A7.TXT"), {"Dear @USER@,", "your @LEVEL@ access ends on @EXPIRES@; then @NEXT@."});

  const testsupport::ProgramResult dry = RunAt(Program::kGlentaro, dir.path(), {"/TEST=guest", "/DRY"});
  EXPECT_EQ(dry.exitCode, 0) << dry.output << dry.errors;
  EXPECT_TRUE(Holds(dry.output, "  your NEW USER access ends on 1-02-27; then deleted.")) << dry.output;
  EXPECT_TRUE(testsupport::ReadBaseMessages(dir.File("MSGS/MAIL")).empty());

  const testsupport::ProgramResult test = RunAt(Program::kGlentaro, dir.path(), {"/TEST=guest"});
  ASSERT_EQ(test.exitCode, 0) << test.output << test.errors;
  EXPECT_TRUE(Holds(test.output, "Test notice A7.TXT of GUEST, due 12-26-26, mailed to SYSOP on MAIL.")) << test.output;
  // On the night itself, a test first: the run still mails the user's own notice.
  ASSERT_EQ(RunAt(Program::kGlentaro, dir.path(), {"/TEST=GUEST"}, "2026-12-26 10:30:00").exitCode, 0);
  ASSERT_EQ(RunAt(Program::kGlentaro, dir.path(), {}, "2026-12-26 11:30:00").exitCode, 0);
  std::vector<testsupport::StoredMessage> mail = testsupport::ReadBaseMessages(dir.File("MSGS/MAIL"));
  ASSERT_GE(mail.size(), 3u);
  EXPECT_EQ(mail[0].to, "SYSOP");
  EXPECT_EQ(mail[0].subject, "TEST: Notice of Acct. Exp. in 7 days.");
  EXPECT_EQ(mail[1].to, "SYSOP");
  EXPECT_EQ(mail[2].to, "GUEST");
  EXPECT_EQ(mail[2].subject, "Notice of Acct. Expiration in 7 days.");
  const std::vector<std::string> want = {"Dear GUEST,", "your NEW USER access ends on 1-02-27; then deleted."};
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(mail[i].lines, want) << i;
  const testsupport::ProgramResult history = RunAt(Program::kGlentaro, dir.path(), {"/HISTORY=GUEST"});
  EXPECT_TRUE(Holds(history.output, "Test notice of 7 days mailed on MAIL -- to SYSOP")) << history.output;

  struct Refused {
    const char* name;
    std::string says;
  } refused[] = {
      {"/TEST=NOBODY", "** /TEST: no user of that name: NOBODY **"},
      {"/TEST=SYSOP", "** /TEST: SYSOP gets no notice from the rules and notice files as they are **"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    const testsupport::ProgramResult result = RunAt(Program::kGlentaro, dir.path(), {r.name}, "2026-12-26 12:00:00");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(Holds(result.errors, r.says)) << result.errors;
  }
}

// A night after three missed ones: the warning of a missed night goes out late, once, telling
// the days really left; with MinimumNotice a user who expired unwarned is held, warned, and
// changed when the hold ends. The dry run and the checks say so before the night does it.
TEST(MissedNights, WarningsLateOnceAndHoldsThatRelease) {
  TempDir dir;
  testsupport::Installation inst = Host(dir.path());
  inst.users = {testsupport::MakeUser("ANNA", 1, "", Date(2026, 12, 26)),
                testsupport::MakeUser("BERT", 1, "", Date(2026, 12, 21))};
  testsupport::WriteInstallation(inst);
  testsupport::Rules rules;
  rules.changeTo[0] = Target('B');
  testsupport::WriteRules(dir.File("GLENTARO.CFG"), rules);
  testsupport::WriteNotice(dir.File("A7.TXT"), {"Seven days: @DAYS@ left, ends @EXPIRES@."});
  testsupport::WriteNotice(dir.File("A3.TXT"), {"Three."});
  const std::string ini = "[Options]\r\nMinimumNotice=3\r\n";
  testsupport::WriteBytes(dir.File("GLENTARO.INI"), std::vector<uint8_t>(ini.begin(), ini.end()));
  const std::string night0 = "2026-12-21 10:30:00";

  ASSERT_EQ(RunAt(Program::kGlentaro, dir.path(), {}, "2026-12-17 10:30:00").exitCode, 0);
  // 12-18 (BERT's A3), 12-19 (ANNA's A7) and 12-20 missed.
  const testsupport::ProgramResult dry = RunAt(Program::kGlentaro, dir.path(), {"/DRY"}, night0);
  ASSERT_EQ(dry.exitCode, 0) << dry.output;
  EXPECT_TRUE(Holds(LineWith(dry.output, "BERT "), "Held")) << dry.output;
  EXPECT_TRUE(Holds(dry.output, "  A7.TXT to ANNA\n  A3.TXT to BERT")) << dry.output;
  EXPECT_TRUE(Holds(dry.output, "Last run 4 nights ago: 2 warnings mailed late")) << dry.output;
  const testsupport::ProgramResult check = RunAt(Program::kGlentcfg, dir.path(), {"/CHECK"}, night0);
  EXPECT_TRUE(Holds(check.output, "Held for MinimumNotice (tonight / 7 days / 30 days): 1 / 1 / 1 users"))
      << check.output;

  const std::vector<uint8_t> usersBefore = testsupport::ReadFileBytes(dir.File("USER.SL2"));
  ASSERT_EQ(RunAt(Program::kGlentaro, dir.path(), {}, night0).exitCode, 0);
  EXPECT_EQ(testsupport::ReadFileBytes(dir.File("USER.SL2")), usersBefore);
  std::vector<testsupport::StoredMessage> mail = testsupport::ReadBaseMessages(dir.File("MSGS/MAIL"));
  ASSERT_EQ(mail.size(), 2u);
  EXPECT_EQ(mail[0].to, "ANNA");
  EXPECT_EQ(mail[0].subject, "Notice of Acct. Expiration in 5 days.");
  EXPECT_EQ(mail[0].lines, (std::vector<std::string>{"This notice was due on 12-19-26; your access ends on 12-26-26.",
                                                     "Seven days: 5 left, ends 12-26-26."}));
  EXPECT_EQ(mail[1].to, "BERT");
  EXPECT_EQ(mail[1].subject, "Notice of Acct. Expiration in 3 days.");
  EXPECT_EQ(mail[1].lines,
            (std::vector<std::string>{"This notice was due on 12-18-26; your access ends on 12-24-26.", "Three."}));
  std::string log = testsupport::ReadFileText(dir.File("GLENTARO.LOG"));
  EXPECT_TRUE(Holds(log, "Last run 4 nights ago: 2 warnings mailed late")) << log;
  EXPECT_TRUE(Holds(log, "** BERT held for MinimumNotice: no warning was mailed; warned now and held until 12-24-26 **"))
      << log;

  // Once: the next nights mail nothing late; ANNA's A3 comes on its own night; BERT is held
  // until the hold ends, then changed.
  for (const char* night : {"2026-12-22 10:30:00", "2026-12-23 10:30:00"}) {
    SCOPED_TRACE(night);
    const testsupport::ProgramResult ran = RunAt(Program::kGlentaro, dir.path(), {}, night);
    ASSERT_EQ(ran.exitCode, 0);
    EXPECT_TRUE(Holds(LineWith(ran.output, "BERT "), "Held")) << ran.output;
  }
  mail = testsupport::ReadBaseMessages(dir.File("MSGS/MAIL"));
  ASSERT_EQ(mail.size(), 3u);
  EXPECT_EQ(mail[2].to, "ANNA");
  EXPECT_EQ(mail[2].lines, std::vector<std::string>{"Three."});
  const testsupport::ProgramResult last = RunAt(Program::kGlentaro, dir.path(), {}, "2026-12-24 10:30:00");
  EXPECT_TRUE(Holds(LineWith(last.output, "BERT "), "Change B")) << last.output;
  log = testsupport::ReadFileText(dir.File("GLENTARO.LOG"));
  EXPECT_TRUE(Holds(log, "BERT held for MinimumNotice: the first warning was mailed less than 3 days ago; held until 12-24-26"))
      << log;
}

// LookAhead=7: the posted report ends with a line for each of the next seven nights that has
// anything to do, as the nights then do it.
TEST(LookAhead, TheReportEndsWithTheComingNights) {
  TempDir dir;
  testsupport::Installation inst = Host(dir.path());
  inst.users = {testsupport::MakeUser("ANNA", 1, "", Date(2026, 12, 21)),   // changed tonight
                testsupport::MakeUser("BERT", 1, "", Date(2026, 12, 23)),
                testsupport::MakeUser("CARL", 1, "", Date(2026, 12, 30)),   // A7.TXT on 12-23
                testsupport::MakeUser("DORA", 2, "", Date(2026, 12, 25)),
                testsupport::MakeUser("EMIL", 1, "", Date(2026, 12, 26))};
  inst.subboards.push_back(testsupport::MakeSubboard("SYSOP", "MSGS\\", {"SYSOP"}));
  testsupport::WriteInstallation(inst);
  testsupport::Rules rules;
  rules.changeTo[0] = Target('B');
  rules.changeTo[1] = testsupport::kDelete;
  rules.reportSub = "SYSOP";
  rules.reportAddressee = "SYSOP";
  testsupport::WriteRules(dir.File("GLENTARO.CFG"), rules);
  testsupport::WriteNotice(dir.File("A7.TXT"), {"A week."});
  const std::string ini = "[Options]\r\nLookAhead=7\r\n";
  testsupport::WriteBytes(dir.File("GLENTARO.INI"), std::vector<uint8_t>(ini.begin(), ini.end()));

  ASSERT_EQ(RunAt(Program::kGlentaro, dir.path(), {}).exitCode, 0);
  const std::vector<testsupport::StoredMessage> report = testsupport::ReadBaseMessages(dir.File("MSGS/SYSOP"));
  ASSERT_EQ(report.size(), 1u);
  const std::vector<std::string>& lines = report[0].lines;
  const std::vector<std::string> ahead = {"", "  12-23-26: 1 change, 1 warning", "  12-25-26: 1 deletion",
                                          "  12-26-26: 1 change"};
  ASSERT_GT(lines.size(), ahead.size() + 2);
  // Before the two lines of the footer.
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2 - static_cast<long>(ahead.size()), lines.end() - 2), ahead);
}

}  // namespace
