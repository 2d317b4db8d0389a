/* kestrune.h: the Kestrune audio engine's exported functions.
 *
 * A host loads libkestrune.so (kestrune.dll on Windows), calls
 * KE_InitialObjects once, drives the engine with the other KE_* calls from one
 * thread at a time, and ends with KE_DestroyObjects.  Results: 0 = success,
 * other values as each function says.  No function throws.  Long operations
 * post their progress to host windows (see kestrune_host.h on this platform):
 * the KE_MSG_* ids below.  Calls made before KE_InitialObjects succeeded
 * return KE_NOT_READY.
 *
 * Blocking: a call returns when its work is done unless its comment says it
 * starts something (KE_Play, KE_AudioRecord, KE_RecordTest).  The long ones,
 * KE_Save, KE_AudioFxProcess, KE_LoadAudio, KE_LoadMidiMelody, KE_SaveProject
 * and KE_LoadProject, block the calling thread for the whole operation and
 * post their progress while they run; KE_UserCanceled from another thread
 * ends them early.
 *
 * Include as <kestrune/kestrune.h>.  The header is C89 and C++.
 */
#ifndef KESTRUNE_H
#define KESTRUNE_H

#include <stdint.h>

/* A Windows compiler gets the DLL's import (export when building it) and
 * calling convention; any other compiler, also one given -D_WIN32 to check
 * the header, the ELF visibility. */
#if defined(_WIN32) && (defined(_MSC_VER) || defined(__MINGW32__) || defined(__CYGWIN__))
#ifdef KESTRUNE_BUILDING_DLL
#define KE_API_VIS __declspec(dllexport)
#else
#define KE_API_VIS __declspec(dllimport)
#endif
#define KE_CALL __stdcall
#elif defined(__GNUC__)
#define KE_API_VIS __attribute__((visibility("default")))
#define KE_CALL
#else
#define KE_API_VIS
#define KE_CALL
#endif
#ifdef __cplusplus
#define KE_API extern "C" KE_API_VIS
#else
#define KE_API extern KE_API_VIS
#endif

typedef void* KE_HWND; /* a host window: an HWND, or a kh_window_create() handle */

#define KE_VERSION 0x00020002u

/* ---- results shared by many calls ---- */
#define KE_OK 0u                  /* success */
#define KE_FAILED 1u              /* a bad argument or a failed step (details in the debug output) */
/* Result of a call made while the engine is not initialised, and of the few calls that refuse. */
#define KE_NOT_READY 0x80004005u
#define KE_CANCELLED 0x8009u      /* a long operation ended by KE_UserCanceled (also posted with KE_MSG_DONE) */

/* ---- messages the engine posts (PostMessageA: never blocks, never waits for the host) ---- */
#define KE_MSG_SONG_END 0x501u        /* play window: the song reached its end while a take runs; wParam 0 */
#define KE_MSG_DONE 0x505u            /* export or play window: an operation ended, wParam = its status (KE_STATUS_*, an errno, ...) */
#define KE_MSG_PROGRESS 0x506u        /* export or play window: progress of a long operation, wParam = percent 0..100 */
#define KE_MSG_EXPORT_FINISHED 0x507u /* export window: KE_Save wrote its file, or found nothing to write */
#define KE_MSG_TAKE_PROCESSED 0x509u  /* play window: a finished take is analysed or merged (after KE_Stop) */
#define KE_MSG_INPUT_VOLUME 0x50Au    /* play window: automatic input level changed, wParam = new percent */
#define KE_MSG_VST_EDITOR 0x532u      /* play window: an open plug-in editor's request, wParam/lParam = its arguments */

/* Statuses of KE_MSG_DONE besides 0, KE_CANCELLED and file error numbers. */
#define KE_STATUS_LIBRARY_ERROR 0x80000000u /* or-ed with the audio library's error code; alone: a decoding mix stalled */
#define KE_STATUS_ENCODER_FAILED 0x8000002Cu /* the MP3 encoder could not start */
#define KE_STATUS_OPEN_FAILED 0xFFFFFFFFu    /* KE_LoadAudio: the file does not open */

/* ---- lifecycle ---- */
/* 0x00020002: major version 2 (high 16 bits), minor 2; valid at any time. */
KE_API uint32_t KE_CALL KE_GetVersion(void);
/* Binds the run-time libraries, creates the workspace "temp/" under
 * working_dir (which should end with a separator; at most 474 characters),
 * opens the default devices.  0 = ready, 1 = failed (see the debug output).
 * A second call without KE_DestroyObjects is refused with 1.  The engine
 * locks its workspace (an advisory lock on temp/kestrune.lock) until
 * KE_DestroyObjects: an engine in another process on the same workspace is
 * refused with 1 and the line "Workspace DIR is in use by another engine". */
KE_API uint32_t KE_CALL KE_InitialObjects(KE_HWND main_window, const char* working_dir);
/* Stops everything, frees devices and libraries, deletes the workspace's
 * audio files (keeping the take, packed and report files).  Always 0. */
KE_API uint32_t KE_CALL KE_DestroyObjects(void);

/* ---- devices ----
 * Device codes: -1 = none (default when opening), 0..0xFFFF normal device,
 * 0x10000 + n WASAPI endpoint, 0x20000 + n ASIO driver (its input is the same
 * driver), 0x40000 + n MIDI input.  Channels: ASIO output pair (first channel),
 * ASIO input channel, recording input index, MIDI program; else -1.
 * The device calls block while the devices open or close. */
#define KE_DEVICE_NONE (-1)          /* device or channel code: none (opening: the default device) */
#define KE_DEVICE_WASAPI 0x10000     /* code base of WASAPI endpoints, and the record flag of one */
#define KE_DEVICE_ASIO 0x20000       /* code base of ASIO drivers, and the record flag of one */
#define KE_DEVICE_MIDI_IN 0x40000    /* code base of MIDI inputs, and the record flag of one */
#define KE_DEVICE_KIND_MASK 0xF0000  /* the kind bits of a code or flags; the rest is the index */
/* KE_CheckIODevice's result bits. */
#define KE_CHECK_OUTPUT_FOUND 0x1u      /* the remembered output is present */
#define KE_CHECK_INPUT_FOUND 0x100u     /* the remembered input is present */
#define KE_CHECK_WASAPI_AVAILABLE 0x10000u /* the WASAPI add-on is bound */
/* A device as listed (264 bytes): code, name (255 characters + zero), flags (low 16 bits of the library's | 0x10000 WASAPI, 0x20000 ASIO, 0x40000 MIDI). */
typedef struct { int32_t code; char name[256]; uint32_t flags; } KE_DeviceRecord;
/* A channel as listed (260 bytes): name, and 0 (ASIO) or the recording input's switch and type bits. */
#define KE_INPUT_OFF 0x10000            /* channel value: the recording input is switched off */
#define KE_INPUT_ON 0x20000             /* channel value: the recording input is switched on */
#define KE_INPUT_TYPE_MASK 0xFF000000u  /* channel value: the input's type bits */
#define KE_INPUT_TYPE_DIGITAL 0x01000000u
#define KE_INPUT_TYPE_LINE 0x02000000u
#define KE_INPUT_TYPE_MIC 0x03000000u
typedef struct { char name[256]; uint32_t value; } KE_ChannelRecord;
/* The listings write at most this many records: the host's arrays must have room for them. */
/* The longest song, melody or mix the engine renders, in seconds (8 hours:
 * no real song comes near it, and a few bytes of MIDI with one huge gap
 * between two events must not cost hours and gigabytes).  A longer export or
 * melody load, or a compose load (KE_LoadCompose), is refused with EFBIG
 * before anything is rendered or written. */
#define KE_MAX_RENDER_SECONDS 28800u
#define KE_MAX_DEVICE_RECORDS 64u
#define KE_MAX_CHANNEL_RECORDS 64u
/* Opens the devices the four in/out codes ask for; on return they hold what is open (-1 where opening failed).  0, (output error << 16) | (input error & 0xFFFF), 0x80004005 for a null pointer. */
KE_API uint32_t KE_CALL KE_SetIODevice(int32_t* output_device, int32_t* output_channel, int32_t* input_device, int32_t* input_channel);
/* Opens the ASIO driver's control panel when the output is ASIO (or none: -1 counts as ASIO); 0 or the driver's error (none has a panel here: 37 open, 8 none open). */
KE_API uint32_t KE_CALL KE_ShowAsioPanel(void);
/* Re-opens the ASIO driver with the current channels; 0 or the driver's error. */
KE_API uint32_t KE_CALL KE_RestartAsioDevice(void);
/* Maps remembered codes and names (buffers of 256 bytes; empty name = accept the code) to the devices present; updates them in place.  (WASAPI available << 16) | (input found << 8) | output found; 0x80004005 for a null pointer. */
KE_API uint32_t KE_CALL KE_CheckIODevice(int32_t* output_device, char* output_name, int32_t* input_device, char* input_name);
/* Enabled normal playback devices from 1, WASAPI outputs, ASIO drivers; the number of records written (second argument unread). */
KE_API uint32_t KE_CALL KE_GetPlaybackDeviceInfo(KE_DeviceRecord* records, uint32_t unused);
/* Enabled normal recording devices, WASAPI inputs, MIDI inputs; the number written (second argument unread). */
KE_API uint32_t KE_CALL KE_GetRecordDeviceInfo(KE_DeviceRecord* records, uint32_t unused);
/* Output channels of the open ASIO driver (unnamed ones as "Output %d"); 0 when the output is not ASIO. */
KE_API uint32_t KE_CALL KE_GetPlaybackOutputInfo(KE_ChannelRecord* records, uint32_t unused);
/* Inputs of the open input: ASIO input channels, or the normal device's recording inputs (opened and closed again; -1 when it cannot be opened); 0 for WASAPI and MIDI inputs. */
KE_API int32_t KE_CALL KE_GetRecordInputInfo(KE_ChannelRecord* records, uint32_t unused);

/* ---- playback ---- */
/* One preset of a soundfont (44 bytes). */
typedef struct { char name[40]; int32_t preset; } KE_PresetInfo;
/* Names a soundfont (name: 256 bytes, cut to 255 characters) and lists its bank-0 and bank-128 presets (at most 128 each, names cut to 39 characters).  0, 1 = not a soundfont, or the library's error. */
KE_API uint32_t KE_CALL KE_GetFontInfo(const char* file, char* name, int32_t* melodic_count, KE_PresetInfo* melodic, int32_t* drum_count, KE_PresetInfo* drums);
#define KE_DEFAULT_INSTRUMENT 255 /* the instrument of the default fonts */
#define KE_FONT_PATH_SLOT 256     /* bytes of each path slot of KE_SetDefaultFont */
/* Sets the default fonts (instrument 255) from count paths in 256-byte slots; 0, 1 = a path does not fit its slot, 0x80004005 = none loaded. */
KE_API uint32_t KE_CALL KE_SetDefaultFont(int32_t count, const char* paths);
/* Stops the song, loads a MIDI image as a compose sounding through instrument_id (loaded from font_path, at most 255 characters, when new; a lookup when null).  0, 1, or EFBIG for a song longer than KE_MAX_RENDER_SECONDS at the engine's tempo of the moment (set the tempo first; nothing is loaded, the composes already loaded stay). */
KE_API uint32_t KE_CALL KE_LoadCompose(int32_t compose_id, const void* midi, int32_t length, int32_t instrument_id, const char* font_path);
/* Releases every compose.  Always 0. */
KE_API uint32_t KE_CALL KE_FreeComposes(void);
/* KE_Play's flags (or-ed); KE_Play starts playback and returns, it does not block. */
#define KE_PLAY_COMPOSES 0x02u     /* the loaded composes (the accompaniment) */
#define KE_PLAY_TRACK0 0x04u       /* audio track 0 (the vocal track), unless KE_PLAY_TRACKS */
#define KE_PLAY_TRACKS 0x08u       /* audio tracks 1 up */
#define KE_PLAY_BEAT_ONLY 0x10u    /* the beat alone, nothing else */
#define KE_PLAY_SINGLE_TRACK 0x800u /* one already built track alone: or-ed with the track number (low byte) */
/* Plays from a bar; flags 0x10 beat only, 0x800|track one already built track alone, 0x02 composes, 0x04 track 0, 0x08 tracks 1 up.  0, 1, or the beat stream's error. */
KE_API uint32_t KE_CALL KE_Play(KE_HWND window, double position, uint32_t flags);
/* Stops and rewinds the song and ends a running take (its analysis may go on: 0x509 when done).  0 or the take's result. */
KE_API uint32_t KE_CALL KE_Stop(void);
#define KE_TEMPO_MIN 1   /* KE_SetTempo's range, quarter notes a minute */
#define KE_TEMPO_MAX 999
#define KE_TEMPO_DEFAULT 75 /* the engine's tempo until KE_SetTempo */
/* Quarter notes per minute, 1 to 999 (else 1, unchanged); acts on playing streams.  0 or 1. */
KE_API uint32_t KE_CALL KE_SetTempo(int32_t tempo);
/* Meter codes (KE_SetTimeSignature, KE_LoadAudio). */
#define KE_METER_4_4 0
#define KE_METER_3_4 1
#define KE_METER_2_4 2
#define KE_METER_6_8 3
/* Meter code 0 = 4/4, 1 = 3/4, 2 = 2/4, 3 = 6/8 (other codes count 3 beats and use the 6/8 beat); 0 = changed, 1 = unchanged. */
KE_API uint32_t KE_CALL KE_SetTimeSignature(int32_t meter_code);
#define KE_TRACK_EVENT_PROGRAM 2  /* KE_SetTrackEvent: a program (instrument) override */
#define KE_TRACK_EVENT_VOLUME 12  /* KE_SetTrackEvent: a volume override */
/* Volume (12) or program (2) override on a channel 0-15 from start_bar to end_bar (0 = song end) of a compose (negative = demo).  0, 1, or the library's error. */
KE_API uint32_t KE_CALL KE_SetTrackEvent(int32_t event_type, int32_t start_bar, int32_t end_bar, int32_t channel, int32_t value, int32_t compose_id);
#define KE_MIDI_PARAM_VOLUME 0 /* KE_SetMidiTrackParam: volume percent */
#define KE_MIDI_PARAM_PAN 1    /* KE_SetMidiTrackParam: pan offset */
/* Channel 0-15 of a compose: parameter 0 = volume percent, 1 = pan offset.  0 or 1. */
KE_API uint32_t KE_CALL KE_SetMidiTrackParam(int32_t compose_id, int32_t channel, int32_t parameter, int32_t value);
#define KE_TRACK_PARAM_VOLUME 0   /* KE_SetAudioTrackParam: volume */
#define KE_TRACK_PARAM_PAN 1      /* KE_SetAudioTrackParam: pan */
#define KE_TRACK_PARAM_EXPONENT 2 /* KE_SetAudioTrackParam: level exponent (volume x 10^exponent) */
/* Audio track parameter 0 = volume, 1 = pan, 2 = level exponent (volume x 10^exponent).  0 or 1. */
KE_API uint32_t KE_CALL KE_SetAudioTrackParam(int32_t track, int32_t parameter, float value);
/* Stops the song and loads a MIDI image as the demo (the old one is released first); it plays at its own tempo.  0, 0x80004005 = null data or length <= 0, or the library's error. */
KE_API uint32_t KE_CALL KE_LoadDemo(const void* midi, int32_t length);
/* Stops the song and plays the demo from a bar (negative: loops on from where it stands, and keeps looping) through instrument_id (negative = default fonts; loaded from path, at most 255 characters, when new), forcing program and channel when 0 or more.  0, 0x80004005 = no demo, 1 = path too long. */
KE_API uint32_t KE_CALL KE_PlayDemo(KE_HWND window, double position, int32_t channel, int32_t program, int32_t instrument_id, const char* path);
/* Changes the demo's forced channel and program (values of 0 or more) from its next event.  Always 1. */
KE_API uint32_t KE_CALL KE_ChangeDemoParam(int32_t channel, int32_t program);
/* A MIDI image as the beat pattern of count-ins and beat-only playback (copied; dropped by a meter change); null or length <= 0 clears it.  Always 0. */
KE_API uint32_t KE_CALL KE_LoadPrebeat(const void* midi, int32_t length);

/* ---- tracks ---- */
#define KE_MAX_TRACKS 65 /* audio tracks, track 0 included */
/* Appends an audio track (at most 65).  0 or 1. */
KE_API uint32_t KE_CALL KE_AudioNewTrack(void);
/* Deletes a track (track 0 is emptied and kept).  0 or 1. */
KE_API uint32_t KE_CALL KE_AudioDeleteTrack(int32_t track);
/* Length in bytes of the track's rendered stream; 0 without clips, 0xFFFFFFFF on failure. */
KE_API uint32_t KE_CALL KE_AudioGetLength(int32_t track);
/* Peak level at a bar position: left in the low word, right in the high word; 0 when nothing to measure. */
KE_API uint32_t KE_CALL KE_GetAudioVolume(int32_t track, double position);
/* Decodes an audio file into one clip of the track from bar start (0 = the
 * song start; end <= 0: the whole file).  Length in bars, or -1.0. */
KE_API double KE_CALL KE_AudioLoad(int32_t track, double start, double end, const char* file);
/* KE_AudioMove's modes. */
#define KE_MOVE_PASTE_INSERT 2    /* paste, shifting later clips right */
#define KE_MOVE_DELETE_CLOSE 3    /* delete, closing the gap */
#define KE_MOVE_MOVE 4            /* move */
#define KE_MOVE_PASTE_OVERWRITE 5 /* paste over what is there */
#define KE_MOVE_DELETE_GAP 6      /* delete, leaving a gap */
/* Copies, moves, inserts or deletes the clips of a bar range: mode 2 paste
 * inserting, 3 delete closing the gap, 4 move, 5 paste overwriting, 6 delete
 * leaving a gap, others nothing.  A negative track is no track (the copy modes
 * then change nothing).  0, or 1 for a track number past the list. */
KE_API uint32_t KE_CALL KE_AudioMove(int32_t dst_track, double dst_position, int32_t src_track, double src_start, double src_end, int32_t mode);
/* Undo brackets: snapshots of the tracks named (count < 0: every track but
 * track 0; numbers naming no track are skipped) before and after an edit.  0. */
KE_API uint32_t KE_CALL KE_AddUndoBefore(int32_t count, const int32_t* tracks);
/* Completes the last bracket; does nothing on an empty history.  0. */
KE_API uint32_t KE_CALL KE_AddUndoAfter(int32_t count, const int32_t* tracks);
/* Drops the last bracket.  0. */
KE_API uint32_t KE_CALL KE_CancelAddUndo(void);
#define KE_UNDO_STEP 1 /* KE_Undo's direction: undo */
#define KE_REDO_STEP 0 /* KE_Undo's direction: redo */
/* direction non-zero: undo, 0: redo.  0, or 1 at an end of the history or
 * when a step names a track that no longer exists. */
KE_API uint32_t KE_CALL KE_Undo(uint8_t direction);

/* ---- effects ----
 * type 0..8: a built-in effect by the engine's effect number (0 echo,
 * 1 distortion, 2 rotate, 3 reverb, 4 compressor, 5 auto-wah, 6 chorus,
 * 7 parametric EQ, 8 phaser; other numbers below 0x100 are kept and do
 * nothing); 0x100: pitch shift through a tempo stream (render slot only);
 * 0x10000 and above: an LV2 effect, plugin = its URI or bundle path as a
 * char string (1 when the plug-in host refuses it).  Position -1 is the
 * render slot. */
#define KE_FX_ECHO 0
#define KE_FX_DISTORTION 1
#define KE_FX_ROTATE 2
#define KE_FX_REVERB 3
#define KE_FX_COMPRESSOR 4
#define KE_FX_AUTOWAH 5
#define KE_FX_CHORUS 6
#define KE_FX_EQ 7              /* parametric EQ */
#define KE_FX_PHASER 8
#define KE_FX_PITCH 0x100       /* pitch shift in semitones, render slot only */
#define KE_FX_PLUGIN 0x10000    /* first plug-in effect type */
#define KE_FX_RENDER_SLOT (-1)  /* the position of the render slot */
/* Appends an effect to the track's chain, or (to_render) puts it in the render slot.  0 or 1. */
KE_API uint32_t KE_CALL KE_AudioAddFx(int32_t track, int32_t type, void* plugin, int32_t option, uint8_t to_render);
/* Sets an effect's floats in the order of its record (null: removes the built-in effect, keeping its slot; count
 * below the effect's float count sets only that many, 0 sets all); pitch: values[0] truncated to whole semitones.
 * 0, or 1 (no such track or effect, or a value the effect refuses). */
KE_API uint32_t KE_CALL KE_AudioSetFxParam(int32_t track, int32_t position, const float* values, int32_t count);
/* Parameters of a plug-in effect (their count; nothing written when above capacity); 0 for other effects. */
KE_API int32_t KE_CALL KE_AudioGetFxParam(int32_t track, int32_t position, float* values, int32_t capacity);
/* Moves effect `from` to position `to` (-1 removes it); from -1 discards the render slot.  0, or 1 for no such track or effect. */
KE_API uint32_t KE_CALL KE_AudioMoveFx(int32_t track, int32_t from, int32_t to);
#define KE_FX_PROCESS_STALLED 2u /* KE_AudioFxProcess: the render channel stalled */
#define KE_FX_PROCESS_PAUSED 3u  /* KE_AudioFxProcess: the render channel paused */
/* Blocks until done.  Renders bars [start, end) of the track through its render slot into new clips (progress 0x506 to window).
 * 0, 1 (no render slot, unbuildable track, rendering cannot start or the disk is full), 0x8009 (cancelled; clips
 * unchanged), 2 or 3 (the render channel stalled or paused). */
KE_API uint32_t KE_CALL KE_AudioFxProcess(int32_t track, double start, double end, KE_HWND window);
/* Inert (logs for a built-in type); the 16 further bytes are not read.  1 for no such track, else 0. */
typedef struct { uint8_t bytes[16]; } KE_FxArguments;
KE_API uint32_t KE_CALL KE_AudioFx(int32_t track, KE_FxArguments further, int32_t type, const void* params);

/* ---- recording ---- */
#define KE_RECORD_MUTE_BEAT 0x100u /* KE_AudioRecord's flag: no beat during the take */
#define KE_RECORD_NO_INPUT 23u     /* KE_AudioRecord's result: no input device is open */
/* Starts the take and returns (does not block): arms a take into track from bar start, punch-in at record_start, punch-out at record_end (0 = none; must lie after the punch-in); flags 0x100 mutes the beat.  0, 1 (bad track or range), 23 (no input) or the capture's error.  KE_Stop ends it, merges it as a clip and posts 0x509. */
KE_API uint32_t KE_CALL KE_AudioRecord(KE_HWND window, int32_t track, double start, double record_start, double record_end, uint32_t flags);
/* Starts and returns (does not block): captures, monitors and meters the input without writing until KE_Stop.  0, -1 (MIDI input without synth), 6 (format), the library's error, or 0x80004005 while a take runs. */
KE_API uint32_t KE_CALL KE_RecordTest(KE_HWND window);
/* Automatic input level on every captured block (posts 0x50A with the new percent).  0. */
KE_API uint32_t KE_CALL KE_SetRecordAutoAdjust(uint8_t enable);
/* Plays the input back through the output during the next takes.  0. */
KE_API uint32_t KE_CALL KE_SetRecordMoniter(uint8_t enable);
/* Capture channels: 2, or 1 for any other value; restarts a running record test.  0 or its error. */
KE_API uint32_t KE_CALL KE_SetRecordChannels(int32_t channels);
/* Manual latency compensation in ms (0 or more).  0, or 1 for a negative value. */
KE_API uint32_t KE_CALL KE_SetRecordBlank(int32_t milliseconds);
/* Buffer length of the MIDI-input synth in ms. */
KE_API int32_t KE_CALL KE_GetMidiInBuffer(void);
/* Rebuilds the MIDI-input synth with a new buffer length (only with a MIDI input open).  0. */
KE_API uint32_t KE_CALL KE_SetMidiInBuffer(int32_t milliseconds);

/* ---- levels ---- */
/* Stream types of KE_GetStreamVolume and KE_SetStreamVolume (neither blocks). */
#define KE_STREAM_OUTPUT 0        /* output volume percent */
#define KE_STREAM_INPUT 1         /* input volume; input level while a take runs */
#define KE_STREAM_ACCOMPANIMENT 4 /* accompaniment volume (set through KE_SetVolumeBanlance) */
#define KE_STREAM_OUTPUT_LEVEL 6  /* output level */
/* type 0 output volume percent; 1 input level while a take runs (left low word, right high word, 0..32768), else input volume percent; 6 output level; 2, 4, 5 read 0; others log and read 0. */
KE_API int32_t KE_CALL KE_GetStreamVolume(int32_t type);
/* type 0 output, 1 input volume: 0; 4 accompaniment volume and other types: 0x80004005. */
KE_API uint32_t KE_CALL KE_SetStreamVolume(int32_t type, float volume);
/* Accompaniment volume := min(1, 2 x (1 - balance)).  Always 0x80004005. */
KE_API uint32_t KE_CALL KE_SetVolumeBanlance(float balance);
/* Latency of the open devices in ms: remeasure output plus input (and make it the take's compensation), or the averaged output latency. */
KE_API float KE_CALL KE_GetLatency(uint8_t remeasure);
/* Switch kept for the host; 1 when the tempo add-on is missing, else 0. */
KE_API uint32_t KE_CALL KE_ActiveAPR(int32_t enable);
/* Chooses the beat sound set (rebuilding a running beat).  0 or the library's error. */
KE_API uint32_t KE_CALL KE_EnableSpeaker(int32_t enable);

/* ---- real-time notes ----
 * One live MIDI channel through the default fonts (KE_SetDefaultFont), mixed
 * into the output whether or not the song plays; KE_Stop leaves it sounding.
 * A note-on sounds from the next block the output mixes. */
/* Replaces the real-time stream with a new one; drums (low byte) non-zero makes its channel a drum channel (bank 128).  0, or 1 when it cannot be made. */
KE_API uint32_t KE_CALL KE_CreateRealTimeMIDIStream(uint32_t drums);
/* Frees the real-time stream, if any.  Always 0. */
KE_API uint32_t KE_CALL KE_FreeRealTimeMIDIStream(void);
/* Sounds key note (low byte, 0-127) at velocity 110.  0, or 1 (no stream, key past 127). */
KE_API uint32_t KE_CALL KE_RealTimeMIDINoteOn(int32_t note);
/* Releases every sounding note of the stream; note is not read.  0, or 1 without a stream. */
KE_API uint32_t KE_CALL KE_RealTimeMIDINoteOff(int32_t note);

/* ---- export ---- */
/* KE_Save's kinds.  KE_Save blocks until the file is written or the export fails. */
#define KE_SAVE_FULL 0u             /* accompaniment and audio tracks (any kind not below) */
#define KE_SAVE_ACCOMPANIMENT 0x200u /* the composes alone */
#define KE_SAVE_TRACKS 0x400u       /* audio tracks 1 to the last */
#define KE_SAVE_TRACK(track) (0x400u | ((uint32_t)(track) + 1u)) /* one audio track (0 .. 254) */
#define KE_SAVE_KIND_MASK 0xFF00u   /* the kind bits; the low byte is the track + 1 */
/* KE_Save's formats (for a track: the low byte). */
#define KE_FORMAT_MP3 1u            /* MP3, 320 kbit/s */
#define KE_FORMAT_WAV 2u            /* 16-bit PCM WAV */
#define KE_FORMAT_MELODY_MIDI 0u    /* track export only: the track's melody as a MIDI file */
#define KE_FORMAT_MELODY_SNAP(d) (((uint32_t)(d) & 0xFFu) << 8) /* with KE_FORMAT_MELODY_MIDI: snap to 1/d notes */
/* Blocks the calling thread for the whole export.
 * Mixes the song down without a device into path, posting 0x506 progress
 * (0 first, each new whole percent once, 100 last), then 0x507, or 0x505 with
 * the status of a failure, to window.  kind: 0x200 = accompaniment only,
 * 0x4NN = audio tracks only (NN = track + 1, 0 = tracks 1 to the last),
 * other = accompaniment and tracks.  format: 1 = MP3, 2 = WAV (track export:
 * low byte; low byte 0 = the track's melody as MIDI).  Returns 0, 1 (file not
 * creatable, no compose), 0x8009 (cancelled) or the status posted with 0x505.
 * The file appears under path only when complete.  Refused before anything
 * is rendered: a mix longer than KE_MAX_RENDER_SECONDS (EFBIG), a file that
 * would not fit in the free space of its file system (ENOSPC). */
KE_API uint32_t KE_CALL KE_Save(KE_HWND window, uint32_t kind, const char* path, uint32_t format);
/* Blocks the calling thread for the whole export.
 * A MIDI image to path: format 3 = the image itself (0x506 after each 88,200
 * bytes, no 0x507), 1 = MP3, 2 = WAV rendered through instrument_id of the
 * registry (no entry: the default fonts; releases the demo), with 0x506,
 * 0x507 and 0x505 as KE_Save.  Returns 0, 0x8009 (cancelled), the library's
 * error for an image that is not MIDI (0x80000000 + it when rendering), a
 * file error number, or the status posted with 0x505.  The file appears under
 * path only when complete. */
KE_API uint32_t KE_CALL KE_SaveMidi(KE_HWND window, const void* image, int32_t size, int32_t instrument_id, const char* path, uint32_t format);
/* Never blocks.  From any thread: cancels a running export or audio load (0x8009); ignored
 * when none runs.  Always 0. */
KE_API uint32_t KE_CALL KE_UserCanceled(void);

/* ---- melody ---- */
/* Blocks until done.  Resets the project, converts an audio file into the take and recognises its melody at tempo and meter code (reserved unread), posting 0x506 progress to window; the take becomes a clip of track 0.  0, 1 (file or tempo refused; 0x505 with 0xFFFFFFFF when the file does not open), 0x8009 (cancelled), 0x80000000 (decoder stalled), or the analyser's error. */
KE_API uint32_t KE_CALL KE_LoadAudio(KE_HWND window, const char* path, int32_t reserved, int32_t meter_code, int32_t tempo);
/* Blocks until done.  Resets the project and loads the melody of a standard MIDI file (its tempo and meter become the song's), rendered as a clip of track 0.  0, the file's open error number (EISDIR or EINVAL for a path that is no regular file, such as a FIFO), EFBIG for a melody longer than KE_MAX_RENDER_SECONDS (nothing rendered), ENOSPC when its rendering would not fit in the workspace, or the melody library's or analyser's error (each also posted with 0x505). */
KE_API uint32_t KE_CALL KE_LoadMidiMelody(KE_HWND window, const char* path);
/* KE_GetMelodyInfo's `what` (passed to the analyser; neither blocks). */
#define KE_MELODY_INFO_SUMMARY 0     /* nine ints: version 1, notes, first bar, last bar, meter code, run open, run frames, undo steps, undo cursor; returns their size */
#define KE_MELODY_INFO_FRAME_PITCH 1 /* floats, one per analysed frame: voiced pitch in MIDI or 0; returns the count */
#define KE_MELODY_TICKS_PER_QUARTER 192 /* the unit of KE_GetMelodyNotes' durations */
/* The analyser's melody information, arguments passed through (-1 without the analyser). */
KE_API int32_t KE_CALL KE_GetMelodyInfo(int32_t what, void* buffer, int32_t size);
/* The melody's first bar and the bar after its last note; trims track 0 to them (last 0 empties it).  0 or the analyser's error. */
KE_API uint32_t KE_CALL KE_GetMelodyBars(int32_t* first_bar, int32_t* last_bar);
/* The melody's n entries (pitch byte, 0 = rest; duration at 192 ticks a quarter); null arrays ask for n, and the next call with arrays
 * writes no more than that n (a take's melody grows meanwhile).  option: 0 as held, d snaps to 1/d notes.  -1 on failure. */
KE_API int32_t KE_CALL KE_GetMelodyNotes(uint8_t* pitches, uint16_t* durations, const int32_t* option);

/* ---- projects ---- */
/* Modes of KE_SaveProject and KE_LoadProject (both block until done). */
#define KE_PROJECT_CLIPS 0 /* the clip lists only */
#define KE_PROJECT_ALL 1   /* everything, the audio as FLAC */
#define KE_PROJECT_NONE 2  /* nothing (load: resets and clears the melody) */
/* Saves the analyser's part and the engine's part to path: mode 1 everything
 * (the audio as FLAC, progress 0x506 and errors 0x505 to window), 0 the clip
 * lists only, 2 nothing.  The file is replaced only when complete (written
 * beside it as path + ".saving" first); a failed save leaves the old file.
 * Bytes written, -1 on failure, 0 in mode 2. */
KE_API int32_t KE_CALL KE_SaveProject(int32_t mode, KE_HWND window, const char* path);
/* Resets the project and loads one whose analyser part starts at offset (the
 * host's own data may come before it); version = major x 65536 + minor of the
 * file.  Mode 1 everything, 0 the clip lists only (over the workspace's
 * audio), 2 only resets and clears the melody.  Bytes read, -1 on failure
 * (the project is then empty), 0 in mode 2. */
KE_API int32_t KE_CALL KE_LoadProject(int32_t mode, KE_HWND window, const char* path, int32_t offset, int32_t version);
/* Empties the song, the tracks and their audio; accompaniment volume 1.0.  0. */
KE_API uint32_t KE_CALL KE_ResetProject(void);

/* ---- plug-ins (LV2 through the plug-in host library) ---- */
/* Passes file and info to BK_CheckVSTFile and returns its result: a plug-in
 * named by LV2 URI or bundle path gives its kind (1 instrument, 2 effect, 3
 * other; 0 when nothing is found) and fills a BK_PLUGINENTRY; file NULL or ""
 * lists the installed plug-ins into a BK_PLUGINLIST and returns their count
 * (brakkel.h).  0 without the library. */
KE_API uint32_t KE_CALL KE_GetVSTInfo(const char* file, void* info);
/* Makes instrument id (128..254) from a plug-in (URI or bundle path, at most
 * 259 characters; a longer one is refused, never cut).  0 when the registry
 * has or made the entry, else 1. */
KE_API uint32_t KE_CALL KE_LoadVSTi(int32_t id, const char* file);
/* The instrument's number of programs (a and b passed through); 0 without the entry. */
KE_API uint32_t KE_CALL KE_GetVSTiPrograms(int32_t id, uint32_t a, uint32_t b);
/* Moves an instrument's settings file into the host's block (restore 0: the
 * block gets the plug-in's id word and the compressed file, *size = its
 * length) or back (restore 1: the file named by block[0] is rewritten; *size
 * stays reduced by 4).  1 for a missing entry, *size below 4, a missing
 * settings file (store before KE_SaveVSTParams wrote one), a file over
 * 1,000,000 bytes, a block that does not decompress or a short read or write. */
KE_API uint32_t KE_CALL KE_HandleVSTiPreset(int32_t id, uint32_t* size, uint32_t* block, uint8_t restore);
/* Opens (parent given) or closes (parent 0) the editor of a track's effect
 * (position, -1 the render slot) or of instrument id (track negative; made
 * from file when given and missing, at most 255 characters).  notify becomes
 * the play window, which gets 0x532 from the editor.  Without an editor
 * *width and *height become -1.  0, or 1 when the plug-in is not found. */
KE_API uint32_t KE_CALL KE_ShowVSTEditor(KE_HWND notify, KE_HWND parent, int32_t* width, int32_t* height, int32_t track, int32_t position_or_id, const char* file);
/* Writes (save 1) or restores (save 0) the plug-in's settings file in the
 * workspace; the library's result (0 done, 1 failed), 1 when not found. */
KE_API uint32_t KE_CALL KE_SaveVSTParams(int32_t track, int32_t position_or_id, uint8_t save);

#endif
