/*
 * Plays one sequencer keyboard: plug() opens an output-only client, names it and makes one port
 * that others may read and subscribe to, and unplug() closes it and resets both numbers to -1.
 * listened() asks the sequencer whether the port has a subscriber, and press() sends a Note On and
 * then a Note Off straight to the subscribers.
 */
#include "tests/support/TestSeqKeyboard.h"

#include <alsa/asoundlib.h>

#include <cstdio>

bool TestSeqKeyboard::plug() {
  // Plugging twice keeps the client and its number.
  if (seq_ != nullptr) return true;
  int error = snd_seq_open(&seq_, "default", SND_SEQ_OPEN_OUTPUT, 0);
  if (error < 0) {
    std::fprintf(stderr, "no ALSA sequencer: %s\n", snd_strerror(error));
    seq_ = nullptr;
    return false;
  }
  snd_seq_set_client_name(seq_, name_.c_str());
  port_ = snd_seq_create_simple_port(
      seq_, (name_ + " Port").c_str(), SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
      SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_HARDWARE);
  if (port_ < 0) {
    std::fprintf(stderr, "the sequencer made no port: %s\n", snd_strerror(port_));
    // Closes the client already opened, so a failed plug leaves nothing behind.
    unplug();
    return false;
  }
  client_ = snd_seq_client_id(seq_);
  return true;
}

void TestSeqKeyboard::unplug() {
  if (seq_ != nullptr) snd_seq_close(seq_);
  seq_ = nullptr;
  client_ = port_ = -1;
}

bool TestSeqKeyboard::listened() const {
  if (seq_ == nullptr) return false;
  snd_seq_query_subscribe_t* query;
  snd_seq_query_subscribe_alloca(&query);
  snd_seq_addr_t address{static_cast<unsigned char>(client_), static_cast<unsigned char>(port_)};
  snd_seq_query_subscribe_set_root(query, &address);
  snd_seq_query_subscribe_set_type(query, SND_SEQ_QUERY_SUBS_READ);
  snd_seq_query_subscribe_set_index(query, 0);
  // Index 0 exists only when at least one subscriber does, so success means someone listens.
  return snd_seq_query_port_subscribers(seq_, query) >= 0;
}

bool TestSeqKeyboard::send(unsigned char status, unsigned char note, unsigned char velocity) {
  snd_seq_event_t event;
  snd_seq_ev_clear(&event);
  snd_seq_ev_set_source(&event, port_);
  // To every subscriber of the port, unqueued: each event leaves at once.
  snd_seq_ev_set_subs(&event);
  snd_seq_ev_set_direct(&event);
  if (status == 0x90) {
    snd_seq_ev_set_noteon(&event, 0, note, velocity);
  } else {
    // Every status other than 0x90 becomes a Note Off of velocity 0; both go on channel 0.
    snd_seq_ev_set_noteoff(&event, 0, note, 0);
  }
  return snd_seq_event_output_direct(seq_, &event) >= 0;
}

bool TestSeqKeyboard::press(unsigned char note, unsigned char velocity) {
  // The release is sent only when the press went out.
  return seq_ != nullptr && send(0x90, note, velocity) && send(0x80, note, 0);
}
