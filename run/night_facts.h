// What a night's outcome depends on beyond each user's record and the notice files: whether the
// mail area can take the notices, whether the report's subboard can take the report, whether
// ALIAS.SL2 can be used, and which notices went out today already. Read once before the walk,
// reading only, by the run, its dry run and glentcfg (its checks, impact and timelines), so that
// all of them foresee the same night.
#pragma once

#include <string>

#include "rules/decision.h"

namespace run {

// Fills facts.mail (only while facts.notices holds a notice file: without one nothing is mailed),
// facts.report and facts.reportSub for reportSub, facts.aliasRefused, and facts.sentToday from
// the journal (none while it is closed). The host configuration and the user files must be open. Nothing is written: what is looked at is read and closed again
// (and opened for reading only where writes are refused, as in a dry run and in glentcfg). A base
// whose header or free chains are damaged cannot take a message: the damage is shown as the
// posting would show it. A SUBBOARD.SL2 whose records cannot hold a subboard ends
// the program as the run's reading of it does, unless endOnDamagedDirectory is false (glentcfg):
// then it takes nothing.
void ReadNightFacts(rules::Facts& facts, const std::string& reportSub, bool endOnDamagedDirectory = true);

// A notice not tried because MAIL could not take notices: where a lock of MAIL's base gave out
// while the facts were read, counted as a step declined on it (hostdata::DeclineStep).
void DeclineNoticeStep();

}  // namespace run
