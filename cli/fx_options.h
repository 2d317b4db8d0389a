// Effect options of the CLI (render --fx, play --fx, the fx command): the
// kinds by name, their values in the engine's order, and putting them on a
// track through the engine's exports.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

struct FxArg {
    int track = 0;  // counts the --track options from 1 (0 for the fx command)
    int type = 0;   // the engine's effect number, 0x100 for pitch
    std::string kind;
    std::vector<float> values;  // all of the kind's values (missing ones take the defaults)
    // An LV2 effect (type 0x10000): its URI or bundle path, and the ports
    // set, by symbol or by parameter number.
    std::string plugin;
    std::vector<std::pair<std::string, float>> ports;
};

// KIND[:v1,v2,...]; nullopt with an error text for an unknown kind, a bad
// number or too many values.
std::optional<FxArg> ParseFxKind(const std::string& text, std::string* error);
// N:KIND[:v1,v2,...] with N from 1 to `tracks`.
std::optional<FxArg> ParseTrackFx(const std::string& text, int tracks, std::string* error);
// Every --fx option; an error text for the first bad one, empty on success.
std::string ParseTrackFxList(const std::vector<std::string>& args, int tracks, std::vector<FxArg>* out);
// The effects of `effects` meant for track `track` (counted as the --track
// options), in their order, on that engine track.
std::string AddClipFx(int track, const std::vector<FxArg>& effects, double trackBars);
// The kinds, their value order, units and defaults, for --help.
std::string FxKindsHelp();
// Adds the effect to the end of the track's chain (pitch: renders the whole
// track through a pitch-shifting render slot, as the chain cannot hold it).
// chainLength counts the effects the track's chain holds.  An error text,
// empty on success.
std::string AddTrackFx(int engineTrack, const FxArg& fx, double trackBars, int* chainLength);
// Adds an LV2 effect to the end of the track's chain with its port settings.
std::string AddPluginFx(int engineTrack, const FxArg& fx, int* chainLength);
// Renders bars [0, bars) of the track through the effect in its render slot.
std::string RenderTrackFx(int engineTrack, const FxArg& fx, double bars);
