// The devices' own wording for the status codes of their confirms.
#include <cstddef>

#include "mme/mme.h"

namespace {

// Turns a message type and a status code into a line of text, using one constant table and no
// state that changes. The table's row count and its order are both checked while compiling,
// because the lookup depends on the order and would otherwise miss rows without any sign. A lookup
// first searches by message type, then widens the hit to the run of rows sharing that type, and
// searches that run by status. A pair without a row falls back to a plain success or failure word,
// so a caller gets a string for every input.
struct status_row {
  // The first sort key, compared as a plain integer, so a type taken from a frame has to be
  // decoded from its bytes before it is looked up. Many rows may share one value, and those rows
  // must stand together.
  uint16_t mmtype;
  // The second sort key, with meaning only beside its message type: 0x14 is "Bad Length" under
  // 0xA005 but "Bad Checksum" under 0xA021.
  uint8_t status;
  // Points at a string literal, which lives as long as the program, so the lookup can hand the
  // pointer out without copying and nobody frees it.
  const char *text;
};

// Sorted by message type, then by status code, with no pair twice: both
// lookups below are binary searches. The texts keep the firmware's own case
// and punctuation, differences included.
constexpr status_row status_rows[] = {
    {0xA005, 0x10, "Bad Address"},
    {0xA005, 0x14, "Bad Length"},
    {0xA009, 0x10, "Bad Offset"},
    {0xA009, 0x14, "Bad Length"},
    {0xA00D, 0x10, "Bad Module ID"},
    {0xA00D, 0x38, "Bad Command"},
    {0xA00D, 0x40, "Failed to Lock NVM"},
    {0xA011, 0x10, "No Flash Memory"},
    {0xA01D, 0x01, "Device Failed to Reset"},
    {0xA01D, 0x02, "Device Busy"},
    {0xA021, 0x10, "Bad Module"},
    {0xA021, 0x12, "Bad Length"},
    {0xA021, 0x14, "Bad Checksum"},
    {0xA021, 0x20, "Bad Offset"},
    {0xA021, 0x40, "Operation Blocked"},
    {0xA021, 0x50, "Fail to lock NVM"},
    {0xA025, 0x10, "Bad Module"},
    {0xA025, 0x12, "Bad Length"},
    {0xA025, 0x14, "Bad Checksum"},
    {0xA025, 0x20, "Unexpected Offset"},
    {0xA025, 0x50, "Fail to lock NVM"},
    {0xA025, 0x58, "DAK Mismatch"},
    {0xA029, 0x10, "Bad Module"},
    {0xA029, 0x14, "No Flash Memory"},
    {0xA029, 0x18, "Not enough NVRAM"},
    {0xA029, 0x1C, "Bad Header Checksum"},
    {0xA029, 0x20, "Bad Image Checksum"},
    {0xA029, 0x24, "Bad PIB"},
    {0xA029, 0x28, "Softloader Too Large"},
    {0xA029, 0x2C, "Firmware Too Large"},
    {0xA029, 0x42, "Firmware without PIB"},
    {0xA029, 0x44, "Bad PIB Checksum"},
    {0xA029, 0x46, "DAK Not Zero"},
    {0xA029, 0x48, "MAC Mismatch"},
    {0xA029, 0x50, "MFG HFID Mismatch"},
    {0xA029, 0x52, "Bad Bind Factory Defaults"},
    {0xA029, 0x54, "Bad Bind Template PIB"},
    {0xA029, 0x56, "Bad Bind Working PIB"},
    {0xA029, 0x58, "Error Computing PIB Checksum"},
    {0xA029, 0x5A, "Bad Bind Scratch PIB"},
    {0xA029, 0x5C, "No Firmware Version"},
    {0xA029, 0x5E, "Version Mismatch"},
    {0xA029, 0x60, "Bad 01PIB Checksum"},
    {0xA029, 0x62, "Bad 02PIB Checksum"},
    {0xA029, 0x64, "Bad WPIB Checksum"},
    {0xA029, 0x66, "Illegal Firmware Revision"},
    {0xA031, 0x01, "Bad Control"},
    {0xA031, 0x02, "Bad Direction"},
    {0xA031, 0x10, "Bad Link ID"},
    {0xA031, 0x20, "Bad MAC Address"},
    {0xA035, 0x10, "Bad Control"},
    {0xA049, 0x12, "Invalid Length"},
    {0xA049, 0x20, "Invalid Duration"},
    {0xA049, 0x24, "Already Set"},
    {0xA051, 0x10, "Bad PEKS"},
    {0xA051, 0x11, "Bad PIB"},
    {0xA051, 0x12, "Bad PEKS Encrypted Payload"},
    {0xA051, 0x13, "Remote Failure"},
    {0xA051, 0x14, "Bad Remote Response"},
    {0xA051, 0x15, "Remote Decryption Failed"},
    {0xA059, 0x10, "No Flash Memory"},
    {0xA05D, 0x30, "Bad Checksum"},
    {0xA05D, 0x34, "BIST Failed"},
    {0xA065, 0x10, "No Flash Memory"},
    {0xA069, 0x02, "Not Supported"},
    {0xA06D, 0x01, "Bad Control"},
    {0xA06D, 0x02, "Success Write"},
    {0xA06D, 0x03, "Bad Write Parameter"},
    {0xA071, 0x01, "Bad MAC Address"},
    {0xA071, 0x02, "Bad TMSLOT"},
    {0xA081, 0x10, "Bad Module ID"},
    {0xA081, 0x14, "No Flash Memory"},
    {0xA081, 0x18, "Not Enough Flash Memory"},
    {0xA081, 0x1C, "Bad Image Header Checksum"},
    {0xA081, 0x20, "Bad Image Checksum"},
    {0xA081, 0x24, "Invalid PIB"},
    {0xA081, 0x28, "Softloader Too Large"},
    {0xA081, 0x2C, "Firmware File Too Large"},
    {0xA081, 0x42, "Firmware without PIB"},
    {0xA081, 0x44, "Bad PIB Checksum"},
    {0xA081, 0x46, "DAK Not Zero"},
    {0xA081, 0x48, "DAC Mismatch"},
    {0xA081, 0x50, "MFG HFID Mismatch"},
    {0xA081, 0x52, "Bad Bind Factory Defaults"},
    {0xA081, 0x54, "Bad Bind Template PIB"},
    {0xA081, 0x56, "Bad Bind Working PIB"},
    {0xA081, 0x58, "DAK Mismatch"},
    {0xA081, 0x5A, "Failed to Lock NVM"},
    {0xA089, 0x01, "Bad Control"},
    {0xA089, 0x02, "Bad Volatility"},
    {0xA089, 0x03, "Bad Classifier"},
    {0xA089, 0x04, "Classifier table full"},
    {0xA089, 0x05, "Classifier exists with different action"},
    {0xA089, 0x06, "Classifier not found"},
    {0xA08D, 0x10, "Refused"},
    {0xA08D, 0x11, "Refused"},
    {0xA08F, 0x10, "Error"},
    {0xA091, 0x01, "Unknown Peer Address"},
    {0xA091, 0x02, "Unknown Slot Number"},
    {0xA099, 0x01, "Misaligned Address"},
    {0xA099, 0x02, "Misaligned Entry Point"},
    {0xA099, 0x04, "Foreign Entry Point"},
    {0xA099, 0x08, "Bad Checksum"},
    {0xA099, 0x10, "Out of Memory"},
    {0xA099, 0x20, "Offset/Length Mismatch"},
    {0xA099, 0x40, "Memory not Operational"},
    {0xA099, 0x80, "Bad Length"},
    {0xA0B1, 0x10, "Invalid Number of Module Operations"},
    {0xA0B1, 0x11, "Invalid Module Operation ID"},
    {0xA0B1, 0x12, "Invalid Session ID"},
    {0xA0B1, 0x13, "Invalid Num Module Operation Specific Data"},
    {0xA0B1, 0x14, "Module ID not found"},
    {0xA0B1, 0x15, "Invalid Module Length"},
    {0xA0B1, 0x16, "Invalid Module Index"},
    {0xA0B1, 0x17, "Invalid Data Length"},
    {0xA0B1, 0x18, "Unexpected Offset"},
    {0xA0B1, 0x19, "Invalid Commit Action Code"},
    {0xA0B1, 0x1A, "Operation Block by previous Commit"},
    {0xA0B1, 0x1B, "Duplicate ModuleID/SubID"},
    {0xA0B1, 0x1C, "Invalid ModuleID/SubID"},
    {0xA0B1, 0x20, "NVM not Present"},
    {0xA0B1, 0x21, "NVM too small"},
    {0xA0B1, 0x22, "Unsupported Flash"},
    {0xA0B1, 0x23, "Fail to Lock NVM"},
    {0xA0B1, 0x24, "Failed to Write NVM"},
    {0xA0B1, 0x30, "Invalid Module Checksum"},
    {0xA0B1, 0x31, "Individual Module Error"},
    {0xA0B1, 0x32, "Module not available in NVM or Memory"},
    {0xA0B1, 0x40, "Invalid Header Checksum"},
    {0xA0B1, 0x41, "Invalid Firmware Image Checksum"},
    {0xA0B1, 0x42, "Softloader Image is Too Large"},
    {0xA0B1, 0x43, "Firmware Image is Too Large"},
    {0xA0B1, 0x44, "Invalid PIB Checksum"},
    {0xA0B1, 0x45, "No Firmware Version"},
    {0xA0B1, 0x46, "FW Commit but no PIB"},
    {0xA0B1, 0x47, "Version Mismatch"},
    {0xA0B1, 0x50, "Invalid PIB"},
    {0xA0B1, 0x51, "DAK Not Zero"},
    {0xA0B1, 0x52, "MAC Mismatch"},
    {0xA0B1, 0x53, "DAK Mismatch"},
    {0xA0B1, 0x54, "Manufacturer HFID Mismatch"},
    {0xA0B1, 0x55, "Bad Bind to Factory Default PIB"},
    {0xA0B1, 0x56, "Bad Bind to Template PIB"},
    {0xA0B1, 0x57, "Bad Bind to Working PIB"},
    {0xA0B1, 0x58, "Bad Bind Scratch PIB"},
    {0xA0B1, 0x59, "Error Generating Checksum Scratch PIB"},
    {0xA0B1, 0x5A, "Checksum Error O1 PIB"},
    {0xA0B1, 0x5B, "Checksum Error O2 PIB"},
    {0xA0B1, 0x5C, "Checksum Error Working PIB"},
    {0xA0C1, 0x03, "Invalid Classifier"},
    {0xA0C1, 0x04, "Already too many Classifiers"},
    {0xA0C1, 0x05, "Classifier exists with different Classification Action"},
    {0xA0C1, 0x07, "Link Already in Progress"},
    {0xA0C1, 0x08, "Invalid Configuration"},
    {0xA0C1, 0x10, "Invalid CSPEC Version"},
    {0xA0C1, 0x11, "Invalid CSPEC"},
    {0xA0C1, 0x20, "Out of Local Resources"},
    {0xA0C1, 0x30, "Invalid Peer"},
    {0xA0C1, 0x31, "Peer Confirm Timed out"},
    {0xA0C1, 0x40, "Peer rejection"},
    {0xA0C5, 0x01, "Invalid Modification Control"},
    {0xA0C5, 0x06, "CID Not Found"},
    {0xA0C5, 0x07, "Link Update in Progress, try again later"},
    {0xA0C9, 0x06, "CID Not Found"},
    {0xA0C9, 0x07, "Link Update in Progress. Try again later"},
    {0xA0C9, 0x31, "Peer Confirm Timed out"},
    {0xA0CD, 0x01, "Invalid Request Type"},
    {0xA0CD, 0x04, "Too Many Requests"},
    {0xA0CD, 0x06, "CID Not Found"},
    {0xA0CD, 0x10, "Invalid CSPEC Version"},
    {0xA0CD, 0x31, "Peer Confirm Timed out"},
    {0xA0D1, 0x01, "Unsupported"},
    {0xA0D1, 0x02, "Process Failed"},
    {0xA0D9, 0x01, "Bad VersionID or InfoID"},
    {0xA0DD, 0x01, "No Enumeration Table"},
    {0xA0F5, 0x01, "Bad Request Type"},
    {0xA0F5, 0x10, "Bad MAC Address"},
    {0xA0F5, 0x11, "Bad Tone Map Index"},
    {0xA0F9, 0x02, "Not Supported"},
    {0xA100, 0x02, "Property Not Supported"},
    {0xA100, 0x03, "Property Version Not Supported"},
    {0xA100, 0x04, "Property Not Persistent"},
    {0xA100, 0x05, "Flash Failure"},
};

// Taken from the array itself, so the search bounds follow the table when rows are added or
// removed.
constexpr size_t STATUS_ROW_COUNT = sizeof status_rows / sizeof status_rows[0];
// Adding or removing a row stops the build until this number is changed as well, so a row lost in
// an edit is noticed.
static_assert(STATUS_ROW_COUNT == 183);

// Being constexpr, it runs in the static_assert below and costs nothing when the program runs. It
// compares neighbours only, which is enough to prove the order of the whole table.
constexpr bool rows_are_ordered() {
  // Starts at 1 because each step looks back at row i - 1.
  for (size_t i = 1; i < STATUS_ROW_COUNT; ++i) {
    const status_row &a = status_rows[i - 1];
    const status_row &b = status_rows[i];
    // Status codes are compared only within one message type: going from 0xA005/0x14 to
    // 0xA009/0x10 is in order although the status falls. Using >= for the status also rejects a
    // repeated pair, of which the search could return either row.
    if (a.mmtype > b.mmtype || (a.mmtype == b.mmtype && a.status >= b.status)) return false;
  }
  return true;
}
static_assert(rows_are_ordered(), "the lookups need ascending, unique rows");

}  // namespace

// The result is not null for any input and belongs to the table or to the literals at the end, so
// callers may keep it but must not change or free it.
const char *status_text(uint16_t mmtype, uint8_t status) {
  size_t low = 0;
  size_t high = STATUS_ROW_COUNT;
  // The candidates are the rows from low up to but not including high. Each miss drops the probed
  // row too, so the range shrinks every time and the loop ends. For 0xA025 the probes are rows 91,
  // 45, 22, 11 and then 17, which matches.
  while (low < high) {
    size_t probe = (low + high) / 2;
    if (mmtype < status_rows[probe].mmtype) {
      high = probe;
    } else if (mmtype > status_rows[probe].mmtype) {
      low = probe + 1;
    } else {
      // Narrow the second search to the run of rows of this message type.
      low = probe;
      while (low > 0 && status_rows[low - 1].mmtype == mmtype) --low;
      // The probed row belongs to the run, so the upward walk starts just behind it; high stays
      // exclusive and may reach STATUS_ROW_COUNT. For 0xA025, found at row 17, low goes down to 16
      // and high up to 22. Both walks are linear, but the longest run, 0xA0B1, has just 42 rows.
      high = probe + 1;
      while (high < STATUS_ROW_COUNT && status_rows[high].mmtype == mmtype) ++high;
      // The same half-open search, now on status alone, which is valid because statuses ascend
      // within a run. Status 0x20 in rows 16 to 21 is met at the first probe, row 19, giving
      // "Unexpected Offset".
      while (low < high) {
        probe = (low + high) / 2;
        if (status < status_rows[probe].status)
          high = probe;
        else if (status > status_rows[probe].status)
          low = probe + 1;
        else
          return status_rows[probe].text;
      }
      // Reached when the type has rows but none with this status. No other run can hold the type,
      // so the search is over and the general wording below applies.
      break;
    }
  }
  // Serves both unknown types and unknown statuses. No row has status 0, so success always ends
  // here, whatever the type; 0xA025 with 0x30 has no row and gives "Failure".
  return status == 0 ? "Success" : "Failure";
}
