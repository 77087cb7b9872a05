// One MIDI message copied whole into a fixed record, the way messages cross into a
// real-time callback: nothing to allocate there, nothing to free.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// The longest message taken: every channel message and the system-exclusive messages
// songs carry (General MIDI on, master volume); longer ones are left out.
constexpr size_t kMaxMidiMessageBytes = 64;

struct MidiMessage {
  uint8_t size = 0;
  unsigned char bytes[kMaxMidiMessageBytes];

  // Copies message in; false (and nothing copied) when it is empty or too long.
  bool assign(const unsigned char* message, size_t length);
  bool startsANote() const { return size >= 3 && (bytes[0] & 0xF0) == 0x90 && bytes[2] != 0; }
  // Note Off, Note On at velocity 0, the sustain pedal let go, All Sound Off, All
  // Notes Off.
  bool endsSound() const {
    if (size < 3) return false;
    const unsigned char status = bytes[0] & 0xF0;
    if (status == 0x80 || (status == 0x90 && bytes[2] == 0)) return true;
    return status == 0xB0 &&
           ((bytes[1] == 64 && bytes[2] < 64) || bytes[1] == 120 || bytes[1] == 123);
  }
};

inline bool MidiMessage::assign(const unsigned char* message, size_t length) {
  if (length == 0 || length > kMaxMidiMessageBytes) return false;
  for (size_t i = 0; i < length; ++i) bytes[i] = message[i];
  size = static_cast<uint8_t>(length);
  return true;
}

}  // namespace platform
