// Device codes as the host passes them: -1 none/default, 0..0xFFFF a normal
// device, 0x10000 + n a WASAPI endpoint, 0x20000 + n an ASIO driver, 0x40000
// + n a MIDI input.  The kind is told by bit tests in a fixed order, on the
// raw value: -1 has every bit set, so it tests as WASAPI (and, where WASAPI
// is not tested first, as ASIO).
#pragma once

#include <cstdint>

constexpr uint32_t kWasapiBit = 0x10000;
constexpr uint32_t kAsioBit = 0x20000;
constexpr uint32_t kMidiBit = 0x40000;
constexpr uint32_t kKindBits = 0xF0000;

enum class DeviceKind { Normal, Wasapi, Asio, Midi };

inline bool HasBit(int32_t code, uint32_t bit) { return (static_cast<uint32_t>(code) & bit) != 0; }
// A plain code names a normal device (bits 16 to 19 clear; -1 is not plain).
inline bool IsPlain(int32_t code) { return (static_cast<uint32_t>(code) & kKindBits) == 0; }

inline DeviceKind OutputKind(int32_t code) {
    if (HasBit(code, kWasapiBit)) return DeviceKind::Wasapi;
    if (HasBit(code, kAsioBit)) return DeviceKind::Asio;
    return DeviceKind::Normal;
}

inline DeviceKind InputKind(int32_t code) {
    if (HasBit(code, kWasapiBit)) return DeviceKind::Wasapi;
    if (HasBit(code, kMidiBit)) return DeviceKind::Midi;
    if (HasBit(code, kAsioBit)) return DeviceKind::Asio;
    return DeviceKind::Normal;
}

// The device number inside its family.
inline int32_t DeviceNumber(int32_t code, uint32_t bit) { return code - static_cast<int32_t>(bit); }
