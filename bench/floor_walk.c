/* floor_walk: the floor of a run that has nothing to do. It opens and reads what the run opens
 * and reads, and walks the user tree in name order as the run does, deciding every user (which
 * reads nothing more), and does nothing else: no screen rows, no log lines.
 *
 *   floor_walk [--walks N] [--scan] [--rows]
 *
 * --walks 2 walks twice: the limit on mass action counts tonight's changes over the whole tree
 * before the walk that shows and changes. With --scan that first pass reads USER.SL2 in the
 * file's order, in blocks, as counting needs no tree order. --rows also writes every user's
 * screen row to standard output, in blocks of 64 KiB. */
#include "floor_common.h"

static unsigned long visited, decided;

/* A screen row of a user left alone: the name, the definition column, the date, "None". */
static void AddRow(const uint8_t* user, int definition) {
  if (rowsUsed + 100 > sizeof rows) FlushRows();
  char* row = rows + rowsUsed;
  size_t nameLength = user[kNameOfs] > 25 ? 25 : user[kNameOfs];
  memset(row, ' ', 80);
  memcpy(row, user + kNameOfs + 1, nameLength);
  if (definition > 0) {
    const uint8_t* def = F.config + kDefinitionBase + kDefinitionSize * definition;
    row[28] = (char)('@' + definition);
    memcpy(row + 30, def + 1, def[0] > 20 ? 20 : def[0]);
  } else {
    memcpy(row + 28, "? --Unknown--", 13);
  }
  int n = snprintf(row + 50, 30, "%2d-%02d-%02d", user[kExpirationOfs + 1], user[kExpirationOfs + 2],
                   user[kExpirationOfs]);
  row[50 + n] = ' ';
  memcpy(row + 50 + 8 + 14, "None", 4);
  row[76] = '\n';
  rowsUsed += 77;
}

static uint32_t Count(uint32_t recordNo, uint32_t parent, uint8_t* user) {
  (void)parent;
  int definition;
  if (Decide(user, &definition) != 0) ++decided;
  return recordNo;
}

static uint32_t Show(uint32_t recordNo, uint32_t parent, uint8_t* user) {
  (void)parent;
  int definition;
  if (Decide(user, &definition) != 0) ++decided;
  if (writeRows) AddRow(user, definition);
  ++visited;
  return recordNo;
}

int main(int argc, char** argv) {
  const struct Options options = ReadOptions(argc, argv);
  OpenInstallation();
  uint32_t root = UserRoot();
  PlanPass(&options, options.walks > 1, root, Count);
  if (root != 0) WalkUsers(root, Show);
  if (writeRows) FlushRows();
  fprintf(stderr, "floor_walk: %lu users visited, %lu to act on\n", visited, decided);
  return 0;
}
