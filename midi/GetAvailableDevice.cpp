#include "midi/GetAvailableDevice.h"

#include <algorithm>
#include <string>
#include <vector>

#include "link/CvSocketUtility.h"
#include "midi/CvMidiInput.h"
#include "midi/CvMidiTask.h"
#include "midi/CvPitchNames.h"
#include "service/CvLog.h"
#include "store/CvDeviceSqlite.h"

namespace {

// Makes the stored device current, with its keyboard range.
void makeCurrent(const CvDeviceSqlite& row) {
  CvPitchNames names;
  std::lock_guard<std::mutex> lock(g_midi_device_info.mutex);
  CvMidiDevice& current = g_midi_device_info.currentMidiDevice;
  current.instrument_name = row.deviceName;
  current.lowest_note = names.noteToPitch(row.lowestNote);
  current.highest_note = names.noteToPitch(row.highestNote);
}

void setCurrentName(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_midi_device_info.mutex);
  g_midi_device_info.currentMidiDevice.instrument_name = name;
}

std::vector<std::string> listedPortNames() {
  std::lock_guard<std::mutex> lock(g_midi_device_info.mutex);
  std::vector<std::string> names;
  for (uint32_t i = 0; i < g_midi_device_info.port_count && i < g_midi_device_info.ports.size();
       ++i) {
    names.push_back(g_midi_device_info.ports[i].instrument_name);
  }
  return names;
}

bool isListed(const std::string& name) {
  const std::vector<std::string> listed = listedPortNames();
  return std::find(listed.begin(), listed.end(), name) != listed.end();
}

// Earlier versions stored a keyboard on the ALSA sequencer under its name with the
// sequencer's numbers, which are no longer part of the names listed. Such a row takes
// the name listed now, range and all.
bool takeListedName(const std::string& stored, const std::string& listed) {
  if (!CvDeviceSqlite().renameDevice(stored, listed)) return false;
  cvlog::info("[GETAVAILABLE CLASS] - THE STORED DEVICE %s IS LISTED AS %s", stored, listed);
  return true;
}

// The latest row, stored under a numbered name, when the keyboard is listed under its
// name without the numbers: unless the learner has chosen it again since (then that
// newer row is the one).
void followNameWithoutNumbers(CvDeviceSqlite& row) {
  const std::string name = WithoutSequencerNumbers(row.deviceName);
  if (name == row.deviceName || !isListed(name) || CvDeviceSqlite().getDeviceByName(name)) return;
  if (takeListedName(row.deviceName, name)) row.deviceName = name;
}

// The row of a listed port's keyboard: under its name, or under its numbered name.
bool findRow(const std::string& portName, CvDeviceSqlite& row) {
  if (row.getDeviceByName(portName)) return true;
  for (const std::string& stored : CvDeviceSqlite().deviceNamesStartingWith(portName + " ")) {
    if (WithoutSequencerNumbers(stored) == portName && takeListedName(stored, portName)) {
      return row.getDeviceByName(portName);
    }
  }
  return false;
}

}  // namespace

bool GetAvailableDevice::isDeviceConnected(const CvMidiDevice& device) {
  return isListed(device.instrument_name);
}

void GetAvailableDevice::getAvaiableDevice() {
  cvlog::info("Start GetAvailableDevice::getAvaiableDevice");
  CvMidiTask().RefreshPortList();
  setCurrentName(std::string());
  CvDeviceSqlite latest;
  if (latest.getLatestDevice()) {
    followNameWithoutNumbers(latest);
    setCurrentName(latest.deviceName);
    CvMidiDevice candidate;
    candidate.instrument_name = latest.deviceName;
    if (isDeviceConnected(candidate)) {
      makeCurrent(latest);
      cvlog::info("[GETAVAILABLE CLASS] - DEVICE IS DETECED");
      return;
    }
  }
  cvlog::info("[GETAVAILABLE CLASS] - LAST DEVICE IS DISCONNECT, TRY FIND ANOTHER ONE FROM DTBS");
  findDeviceFromDatabase();
}

void GetAvailableDevice::findDeviceFromDatabase() {
  for (const std::string& portName : listedPortNames()) {
    CvDeviceSqlite row;
    if (!findRow(portName, row)) continue;
    CvDeviceSqlite().resetLatestDevice();
    CvDeviceSqlite().updateDevice(portName, "1", CvSocketUtility::nowText());
    makeCurrent(row);
    return;
  }
  setCurrentName(std::string());
}
