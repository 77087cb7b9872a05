#include "playback/CvMetronomeTask.h"

#include <chrono>

#include "platform/platform.h"
#include "playback/CvMidiTaskPlayer.h"
#include "playback/CvPlaybackState.h"
#include "playback/CvSongTiming.h"
#include "service/CvLog.h"

CvMetronomeTask* g_metronome = nullptr;

namespace {

const char* const kClickFile = "countoff\\hihat_short_loud.wav";

}  // namespace

CvMetronomeTask::CvMetronomeTask() : audio(std::make_shared<CvAudioPlay>(kClickFile)) {}

void CvMetronomeTask::PrepareMetronome() {
  const CvSongParameters& song = g_player->song;
  interval = ComputeTickSpacing(song.tempo, song.beats, song.beatType);
  beatCount = MetronomeBeatCount(song);
  audio = std::make_shared<CvAudioPlay>(
      platform::joinPath(platform::shippedFilesFolder(), kClickFile));
}

void CvMetronomeTask::RunMetronome(uint64_t performance,
                                   std::chrono::steady_clock::time_point firstBeat) {
  platform::nameThread("cv-metronome");
  // Each click is queued a lead ahead of its beat and sounds for a beat from it; with an
  // output slower than a beat, clicks are queued more than one beat ahead.
  const auto ahead = SoundQueueAhead();
  auto beat = [&](int32_t n) {
    return firstBeat + std::chrono::milliseconds(static_cast<int64_t>(interval) * (n - 1));
  };
  audio->duration = interval;
  for (int32_t n = 1; n <= beatCount; ++n) {
    // Sleeps through the count-off, waking at once on a stop.
    WaitWhilePlaying(performance, beat(n) - ahead);
    if (!IsPlaying(performance)) {
      cvlog::info("[CvMetronomeTask] - BREAK BECAUSE IS_PLAY_MUSIC=FALSE");
      audio->StopClicks();
      StopCaptureOf(performance);
      return;
    }
    audio->soundAt = beat(n);
    if (!audio->OpenFile()) cvlog::error("[CvAudioPlay] can not open audio file");
    audio->Play();
    audio->CloseFile();
  }
  // The last click has its beat, or less when the performance stops.
  WaitWhilePlaying(performance, beat(beatCount + 1));
  audio->StopClicks();
}
