// The named values of kestrune.h are what hosts pass and receive; the engine
// decides with its own constants.  These checks keep the two the same at
// compile time, so a change on either side cannot drift silently.
#include "kestrune.h"

#include "devices/device_codes.h"
#include "export/mix_writer.h"
#include "melody/recognition.h"
#include "playback/transport.h"
#include "recording/take_recorder.h"
#include "tracks/fx_slot.h"

static_assert(KE_PLAY_COMPOSES == kPlayComposes && KE_PLAY_TRACK0 == kPlayVocalTrack &&
              KE_PLAY_TRACKS == kPlayOtherTracks && KE_PLAY_BEAT_ONLY == kPlayBeatOnly &&
              KE_PLAY_SINGLE_TRACK == kPlaySingleTrack);
static_assert(KE_DEVICE_WASAPI == kWasapiBit && KE_DEVICE_ASIO == kAsioBit && KE_DEVICE_MIDI_IN == kMidiBit &&
              KE_DEVICE_KIND_MASK == kKindBits);
static_assert(KE_CANCELLED == kStatusCanceled && KE_CANCELLED == kRecognitionCanceled &&
              KE_STATUS_LIBRARY_ERROR == kStatusDecoderDied && KE_STATUS_LIBRARY_ERROR == kRecognitionDecoderDied &&
              KE_STATUS_ENCODER_FAILED == kStatusEncoderFailed);
static_assert(KE_RECORD_MUTE_BEAT == kRecordMuteBeat);
static_assert(KE_FX_PITCH == kPitchShiftFxType && KE_FX_PLUGIN == kFirstVstFxType);
static_assert((KE_SAVE_TRACK(3) & KE_SAVE_KIND_MASK) == KE_SAVE_TRACKS && (KE_SAVE_TRACK(3) & 0xFFu) == 4u);
