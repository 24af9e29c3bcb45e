/* The tables and indexes of the journal GLENTARO.DB, as a new journal is made. Plain C as well
 * as C++: the floor of the nightly run in bench/ keeps the same journal. */
#pragma once

static const char kJournalSchema[] =
    "CREATE TABLE IF NOT EXISTS runs("
    " id INTEGER PRIMARY KEY, kind TEXT NOT NULL, day INTEGER NOT NULL, start TEXT NOT NULL,"
    " end TEXT, ended TEXT, switches TEXT NOT NULL, undoes INTEGER,"
    " visited INTEGER NOT NULL DEFAULT 0, changed INTEGER NOT NULL DEFAULT 0,"
    " deleted INTEGER NOT NULL DEFAULT 0, mailed INTEGER NOT NULL DEFAULT 0,"
    " failed INTEGER NOT NULL DEFAULT 0, restored INTEGER NOT NULL DEFAULT 0, passed INTEGER, settled_by INTEGER,"
    " passed_name BLOB);"
    "CREATE TABLE IF NOT EXISTS entries("
    " id INTEGER PRIMARY KEY, run INTEGER NOT NULL, day INTEGER NOT NULL, time TEXT NOT NULL,"
    " user TEXT NOT NULL, kind TEXT NOT NULL, record_no INTEGER, before BLOB, after BLOB,"
    " alias_before BLOB, days INTEGER, base TEXT, message INTEGER, undoes INTEGER, note TEXT, planned INTEGER,"
    " settled INTEGER, settled_by INTEGER, mail_after INTEGER, notice_file TEXT, for_run INTEGER, posting_intent BLOB,"
    " alias_no INTEGER, name_key BLOB);"
    "CREATE INDEX IF NOT EXISTS entries_by_run ON entries(run);"
    "CREATE INDEX IF NOT EXISTS entries_by_user ON entries(user, day);";
