/* kestrune.h: the Kestrune audio engine's exported functions.
 *
 * A host loads libkestrune.so (kestrune.dll on Windows), calls
 * KE_InitialObjects once, drives the engine with the other KE_* calls from one
 * thread at a time, and ends with KE_DestroyObjects.  Results: 0 = success,
 * other values as each function says.  No function throws.  Long operations
 * post their progress to host windows (see kestrune_host.h on this platform):
 *   0x501 song end during a take     0x505 operation ended, wParam = status
 *   0x506 progress, wParam = percent 0x507 export finished
 *   0x509 take processed             0x50A input volume changed, wParam = percent
 *   0x532 plug-in editor request
 * Calls made before KE_InitialObjects succeeded return KE_NOT_READY.
 */
#ifndef KESTRUNE_H
#define KESTRUNE_H

#include <stdint.h>

#if defined(_WIN32)
#define KE_API extern "C" __declspec(dllexport)
#define KE_CALL __stdcall
#else
#define KE_API_VIS __attribute__((visibility("default")))
#ifdef __cplusplus
#define KE_API extern "C" KE_API_VIS
#else
#define KE_API KE_API_VIS
#endif
#define KE_CALL
#endif

typedef void* KE_HWND; /* a host window: an HWND, or a kh_window_create() handle */

#define KE_VERSION 0x00020002u
/* Result of a call made while the engine is not initialised. */
#define KE_NOT_READY 0x80004005u

#define KE_MSG_SONG_END 0x501u
#define KE_MSG_DONE 0x505u
#define KE_MSG_PROGRESS 0x506u
#define KE_MSG_EXPORT_FINISHED 0x507u
#define KE_MSG_TAKE_PROCESSED 0x509u
#define KE_MSG_INPUT_VOLUME 0x50Au
#define KE_MSG_VST_EDITOR 0x532u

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
 * ASIO input channel, recording input index, MIDI program; else -1. */
/* A device as listed (264 bytes): code, name (255 characters + zero), flags (low 16 bits of the library's | 0x10000 WASAPI, 0x20000 ASIO, 0x40000 MIDI). */
typedef struct { int32_t code; char name[256]; uint32_t flags; } KE_DeviceRecord;
/* A channel as listed (260 bytes): name, and 0 (ASIO) or the recording input's switch and type bits. */
typedef struct { char name[256]; uint32_t value; } KE_ChannelRecord;
/* The listings write at most this many records: the host's arrays must have room for them. */
/* The longest song, melody or mix the engine renders, in seconds (8 hours:
 * no real song comes near it, and a few bytes of MIDI with one huge gap
 * between two events must not cost hours and gigabytes).  A longer export or
 * melody load is refused with EFBIG before anything is rendered or written. */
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
/* Sets the default fonts (instrument 255) from count paths in 256-byte slots; 0, 1 = a path does not fit its slot, 0x80004005 = none loaded. */
KE_API uint32_t KE_CALL KE_SetDefaultFont(int32_t count, const char* paths);
/* Stops the song, loads a MIDI image as a compose sounding through instrument_id (loaded from font_path, at most 255 characters, when new; a lookup when null).  0 or 1. */
KE_API uint32_t KE_CALL KE_LoadCompose(int32_t compose_id, const void* midi, int32_t length, int32_t instrument_id, const char* font_path);
/* Releases every compose.  Always 0. */
KE_API uint32_t KE_CALL KE_FreeComposes(void);
/* Plays from a bar; flags 0x10 beat only, 0x800|track one already built track alone, 0x02 composes, 0x04 track 0, 0x08 tracks 1 up.  0, 1, or the beat stream's error. */
KE_API uint32_t KE_CALL KE_Play(KE_HWND window, double position, uint32_t flags);
/* Stops and rewinds the song and ends a running take.  0 or the take's result. */
KE_API uint32_t KE_CALL KE_Stop(void);
/* Quarter notes per minute, 1 to 999 (else 1, unchanged); acts on playing streams.  0 or 1. */
KE_API uint32_t KE_CALL KE_SetTempo(int32_t tempo);
/* Meter code 0 = 4/4, 1 = 3/4, 2 = 2/4, 3 = 6/8 (other codes count 3 beats and use the 6/8 beat); 0 = changed, 1 = unchanged. */
KE_API uint32_t KE_CALL KE_SetTimeSignature(int32_t meter_code);
/* Volume (12) or program (2) override on a channel 0-15 from start_bar to end_bar (0 = song end) of a compose (negative = demo).  0, 1, or the library's error. */
KE_API uint32_t KE_CALL KE_SetTrackEvent(int32_t event_type, int32_t start_bar, int32_t end_bar, int32_t channel, int32_t value, int32_t compose_id);
/* Channel 0-15 of a compose: parameter 0 = volume percent, 1 = pan offset.  0 or 1. */
KE_API uint32_t KE_CALL KE_SetMidiTrackParam(int32_t compose_id, int32_t channel, int32_t parameter, int32_t value);
/* Audio track parameter 0 = volume, 1 = pan, 2 = level exponent (volume x 10^exponent).  0 or 1. */
KE_API uint32_t KE_CALL KE_SetAudioTrackParam(int32_t track, int32_t parameter, float value);

/* ---- tracks ---- */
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
/* Renders bars [start, end) of the track through its render slot into new clips (progress 0x506 to window).
 * 0, 1 (no render slot, unbuildable track, rendering cannot start or the disk is full), 0x8009 (cancelled; clips
 * unchanged), 2 or 3 (the render channel stalled or paused). */
KE_API uint32_t KE_CALL KE_AudioFxProcess(int32_t track, double start, double end, KE_HWND window);
/* Inert (logs for a built-in type); the 16 further bytes are not read.  1 for no such track, else 0. */
typedef struct { uint8_t bytes[16]; } KE_FxArguments;
KE_API uint32_t KE_CALL KE_AudioFx(int32_t track, KE_FxArguments further, int32_t type, const void* params);

/* ---- recording ---- */
/* Arms a take into track from bar start, punch-in at record_start, punch-out at record_end (0 = none; must lie after the punch-in); flags 0x100 mutes the beat.  0, 1 (bad track or range), 23 (no input) or the capture's error.  KE_Stop ends it, merges it as a clip and posts 0x509. */
KE_API uint32_t KE_CALL KE_AudioRecord(KE_HWND window, int32_t track, double start, double record_start, double record_end, uint32_t flags);
/* Captures, monitors and meters the input without writing until KE_Stop.  0, -1 (MIDI input without synth), 6 (format), the library's error, or 0x80004005 while a take runs. */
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

/* ---- export ---- */
/* Mixes the song down without a device into path, posting 0x506 progress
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
/* From any thread: cancels a running export or audio load (0x8009); ignored
 * when none runs.  Always 0. */
KE_API uint32_t KE_CALL KE_UserCanceled(void);

/* ---- melody ---- */
/* Resets the project, converts an audio file into the take and recognises its melody at tempo and meter code (reserved unread), posting 0x506 progress to window; the take becomes a clip of track 0.  0, 1 (file or tempo refused; 0x505 with 0xFFFFFFFF when the file does not open), 0x8009 (cancelled), 0x80000000 (decoder stalled), or the analyser's error. */
KE_API uint32_t KE_CALL KE_LoadAudio(KE_HWND window, const char* path, int32_t reserved, int32_t meter_code, int32_t tempo);
/* Resets the project and loads the melody of a standard MIDI file (its tempo and meter become the song's), rendered as a clip of track 0.  0, the file's open error number (EISDIR or EINVAL for a path that is no regular file, such as a FIFO), EFBIG for a melody longer than KE_MAX_RENDER_SECONDS (nothing rendered), ENOSPC when its rendering would not fit in the workspace, or the melody library's or analyser's error (each also posted with 0x505). */
KE_API uint32_t KE_CALL KE_LoadMidiMelody(KE_HWND window, const char* path);
/* The analyser's melody information, arguments passed through (-1 without the analyser). */
KE_API int32_t KE_CALL KE_GetMelodyInfo(int32_t what, void* buffer, int32_t size);
/* The melody's first bar and the bar after its last note; trims track 0 to them (last 0 empties it).  0 or the analyser's error. */
KE_API uint32_t KE_CALL KE_GetMelodyBars(int32_t* first_bar, int32_t* last_bar);
/* The melody's n entries (pitch byte, 0 = rest; duration at 192 ticks a quarter); null arrays ask for n.  option: 0 as held, d snaps to 1/d notes.  -1 on failure. */
KE_API int32_t KE_CALL KE_GetMelodyNotes(uint8_t* pitches, uint16_t* durations, const int32_t* option);

/* ---- projects ---- */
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
