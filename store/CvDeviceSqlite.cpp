/*
 * Reads and writes Device rows through g_local_db->execute. Each call passes a statement with ?N
 * placeholders, its values in that order, a row callback (nullptr for writes) and two logging
 * callbacks. Each method returns execute's result as it is, except where a query also needs a row
 * found. The queries go through queryDevice, which copies the columns of each returned row into
 * this object's fields, so callers read the result from the fields after the call.
 */
#include "store/CvDeviceSqlite.h"

#include <charconv>

#include "midi/CvMidiState.h"
#include "service/CvLog.h"
#include "store/CvDatabase.h"

namespace {

// The number the text starts with; 0 for empty or garbage text, never a throw.
int leadingNumber(const std::string& text) {
  int value = 0;
  // from_chars stops at the first non-digit, so "42abc" gives 42. It leaves value untouched when
  // no digits lead, which covers "", " 7" and "+7": each gives 0.
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

}  // namespace

bool CvDeviceSqlite::insertDevice(const std::string& deviceName, const std::string& isLatest,
                                  const std::string& createdDate,
                                  const std::string& modifiedDate) {
  // The note range starts as '0' and is filled later by updateLowestHighestKey.
  return g_local_db->execute(
      "INSERT INTO Device (deviceName, createdDate, modifiedDate, isLatest, lowestNote, "
      "highestNote) VALUES ( ?1, ?2, ?3, ?4,'0','0')",
      {deviceName, createdDate, modifiedDate, isLatest}, nullptr,
      [](const std::string& text) { cvlog::out("[CvDeviceSqlite] insert device fail %s\n", text); },
      [](const std::string& text) {
        cvlog::out("[CvDeviceSqlite] insert device sqlite fail: %s\n", text);
      });
}

bool CvDeviceSqlite::updateDevice(const std::string& deviceName, const std::string& isLatest,
                                  const std::string& modifiedDate) {
  auto fail = [](const std::string& text) {
    cvlog::error("[CvDeviceSqlite] update device fail %s", text);
  };
  return g_local_db->execute(
      "UPDATE Device SET isLatest=?1, modifiedDate=?2 WHERE deviceName=?3",
      {isLatest, modifiedDate, deviceName}, nullptr, fail, fail);
}

bool CvDeviceSqlite::updateLowestHighestKey(const std::string& deviceName, int lowestNote,
                                            int highestNote, const std::string& modifiedDate) {
  // Turned into text because execute binds strings only.
  std::string lowest = std::to_string(lowestNote);
  std::string highest = std::to_string(highestNote);
  // The statement as it would read with the values in place; it is only shown, the
  // values themselves are bound.
  cvlog::out("Insert command %s \n",
             "UPDATE Device SET lowestNote = '" + lowest + "', highestNote='" + highest +
                 "', modifiedDate='" + modifiedDate + "',isLatest = 1 WHERE deviceName='" +
                 deviceName + "'");
  // The row also becomes latest; other rows keep their isLatest.
  return g_local_db->execute(
      "UPDATE Device SET lowestNote = ?1, highestNote=?2, modifiedDate=?3,isLatest = 1 "
      "WHERE deviceName=?4",
      {lowest, highest, modifiedDate, deviceName}, nullptr,
      [](const std::string& text) { cvlog::error("[CvDeviceSqlite] update device fail %s", text); },
      [](const std::string& text) {
        cvlog::error("[CvDeviceSqlite] update device slowest highest key %s", text);
      });
}

bool CvDeviceSqlite::renameDevice(const std::string& oldName, const std::string& newName) {
  return g_local_db->execute(
      "UPDATE Device SET deviceName = ?1 WHERE deviceName = ?2", {newName, oldName}, nullptr,
      [](const std::string& text) { cvlog::error("[CvDeviceSqlite] rename device fail %s", text); },
      [](const std::string& text) { cvlog::error("[CvDeviceSqlite] rename device %s", text); });
}

std::vector<std::string> CvDeviceSqlite::deviceNamesStartingWith(const std::string& prefix) {
  std::vector<std::string> names;
  // Compares a substring instead of using LIKE, so % and _ in prefix match only themselves. An
  // empty prefix matches every row. The result of execute is ignored, so a failure returns
  // whatever names were gathered.
  g_local_db->execute(
      "SELECT deviceName FROM Device WHERE substr(deviceName, 1, length(?1)) = ?1", {prefix},
      [&names](const CvDatabase::Row& row) { names.push_back(row.at(0)); },
      [](const std::string& text) { cvlog::error("[CvDeviceSqlite] can not query table Device %s", text); },
      [](const std::string& text) { cvlog::error("[CvDeviceSqlite] list devices %s", text); });
  return names;
}

bool CvDeviceSqlite::queryDevice(const std::string& sql, const std::vector<std::string>& values) {
  bool ran = g_local_db->execute(
      sql, values,
      [this](const CvDatabase::Row& row) {
        // Positions in the SELECT * row: 0 is the name, 4 isLatest, and 5 and 6 the note range.
        deviceName = row.at(0);
        // Any text other than exactly "0" counts as latest.
        isLatest = row.at(4) != "0";
        lowestNote = leadingNumber(row.at(5));
        highestNote = leadingNumber(row.at(6));
      },
      [](const std::string& text) {
        cvlog::error("[CvDeviceSqlite] can not query table Device %s", text);
      },
      [](const std::string& text) {
        cvlog::error("[CvDeviceSqlite] check device exist per user %s", text);
      });
  // With no rows, deviceName keeps what it held before, so on a reused object a name from an
  // earlier query would still count as found.
  return ran && !deviceName.empty();
}

bool CvDeviceSqlite::getLatestDevice() {
  // With no ORDER BY, which of several rows marked latest comes back is left to the database.
  return queryDevice("SELECT * FROM Device WHERE isLatest = 1 limit 1", {});
}

bool CvDeviceSqlite::getDeviceByName(const std::string& name) {
  // Returns before logging or querying.
  if (name.empty()) return false;
  cvlog::out("g_midi_device_info.currentMidiDevice.instrument_name: %s\n", currentDeviceName());
  cvlog::out("CvDeviceSqlite::deviceName: %s\n", name);
  return queryDevice("SELECT * FROM Device WHERE deviceName = ?1", {name});
}

bool CvDeviceSqlite::resetLatestDevice() {
  // Clears the flag on every row.
  return g_local_db->execute(
      "UPDATE Device SET isLatest = 0", {}, nullptr,
      [](const std::string& text) { cvlog::error("[CvDeviceSqlite] update device fail %s", text); },
      [](const std::string& text) {
        cvlog::error("[CvDeviceSqlite] reset latest device fail %s", text);
      });
}
