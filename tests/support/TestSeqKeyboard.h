// A keyboard on the ALSA sequencer the way a USB keyboard appears there: a sequencer
// client of its own with one output port, plugged (made) and unplugged (removed) at
// will. The sequencer numbers clients in the order they come, so a keyboard plugged
// back after another device gets another number.
#pragma once

#include <string>

typedef struct _snd_seq snd_seq_t;

class TestSeqKeyboard {
 public:
  explicit TestSeqKeyboard(std::string name) : name_(std::move(name)) {}
  ~TestSeqKeyboard() { unplug(); }
  TestSeqKeyboard(const TestSeqKeyboard&) = delete;
  TestSeqKeyboard& operator=(const TestSeqKeyboard&) = delete;

  // False, with the reason on standard error, when the sequencer refused.
  bool plug();
  void unplug();
  // The sequencer's number for the client while plugged, else -1.
  int client() const { return client_; }
  // True when someone (the service's input) is subscribed to the port.
  bool listened() const;
  // A key pressed and released, sent to whoever listens to the port.
  bool press(unsigned char note, unsigned char velocity = 90);

 private:
  bool send(unsigned char status, unsigned char note, unsigned char velocity);

  std::string name_;
  snd_seq_t* seq_ = nullptr;
  int client_ = -1;
  int port_ = -1;
};
