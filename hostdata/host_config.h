// The host's system configuration CONFIG.SL2 and its node file NODES.SL2.
//
// CONFIG.SL2 is one record of exactly 6858 bytes (little-endian), read once, never written:
//   OFFSET SIZE FIELD
//       57    2 NodeNumber         node whose NODES.SL2 record is read at start
//       59    2 NodeCount          above 1 turns locking on
//       61    2 ConfigVersion      at least 200
//      155   .. DataPath           CountedString: directory of USER.SL2 and the other data files
//      811    1 DateStyle          0: m-dd-yy, else d/mm/yy
//      816    1 TimerMethod        which clock Delay waits on
//     1172 25*39 AccessDefinitions definition i (1 = A .. 25 = Y) at 1133 + 39 * i
//     2147   10 HostColours        by offset, see kColour*
//
// AccessDefinition (39 bytes):
//        0   21 Name  CountedString[20]
//       21    2 Days  0 = no expiration
//       23    4 Atrb  flags A..Y: flag i is bit (i mod 8) of byte (i div 8)
//       27    2 Msg   29 2 File   31 1 Ratio   32 2 Time   34 2 Sessn   36 3 -
// Bytes 23..38 line up with bytes 202..217 of a user record.
//
// NODES.SL2: 128-byte records without header, record n at n * 128.
#pragma once

#include <cstdint>
#include <string>

namespace hostdata {

constexpr uint32_t kHostConfigSize = 6858;
constexpr uint32_t kNodeNumberOfs = 57;
constexpr uint32_t kNodeCountOfs = 59;
constexpr uint32_t kConfigVersionOfs = 61;
constexpr uint32_t kDataPathOfs = 155;
constexpr uint32_t kDataPathCapacity = 60;   // CountedString[60] (61 bytes) as far as we read
constexpr uint32_t kDateStyleOfs = 811;
constexpr uint32_t kTimerMethodOfs = 816;
constexpr uint32_t kAccessDefinitionBase = 1133;  // definition i at 1133 + 39 * i
constexpr uint32_t kAccessDefinitionSize = 39;
constexpr int kDefinitionCount = 25;
constexpr uint32_t kNodeRecordSize = 128;

// Offsets within an AccessDefinition.
constexpr uint32_t kDefNameOfs = 0;
constexpr uint32_t kDefNameCapacity = 20;
constexpr uint32_t kDefDaysOfs = 21;
constexpr uint32_t kDefAtrbOfs = 23;
constexpr uint32_t kDefMsgOfs = 27;
constexpr uint32_t kDefFileOfs = 29;
constexpr uint32_t kDefRatioOfs = 31;
constexpr uint32_t kDefTimeOfs = 32;
constexpr uint32_t kDefSessnOfs = 34;
constexpr uint32_t kDefAccessBlockSize = 13;   // Atrb, Msg, File, Ratio, Time, Sessn

// HostColours, by their offsets in CONFIG.SL2.
constexpr uint32_t kColourNormal = 2147;
constexpr uint32_t kColourHeaderFg = 2148;
constexpr uint32_t kColourHeaderBg = 2149;
constexpr uint32_t kColourDate = 2151;
constexpr uint32_t kColourNotify = 2153;
constexpr uint32_t kColourDelete = 2154;
constexpr uint32_t kColourFailed = 2155;
constexpr uint32_t kColourChange = 2156;

extern uint8_t HostConfig[kHostConfigSize];
extern std::string ConfigDir;   // where CONFIG.SL2 was found; "" is the current directory

void HostFilesInit();
// flags: 1 find, check and read CONFIG.SL2; 2 open and grow NODES.SL2. A wrong size or version
// is the program's failure (platform/failure.h: "Version mismatch -- Please run CONFIG program",
// exit code 1), and false. Any other false leaves the file and the reason in OpenFailure
// (shared_file.h).
bool OpenHostFiles(int flags);
void CloseHostFiles();
void AddBackslash(std::string& dir);

int16_t NodeNumber();
int16_t NodeCount();
int16_t ConfigVersion();
std::string DataPath();
uint8_t DateStyle();
uint8_t TimerMethod();
uint8_t HostColour(uint32_t offset);   // one of kColour*

// The 39 bytes of definition 1..25.
const uint8_t* AccessDefinition(int definition);
std::string DefinitionName(int definition);
int16_t DefinitionDays(int definition);

}  // namespace hostdata
