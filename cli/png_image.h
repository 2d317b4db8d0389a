// PNG output of the CLI's plots: 8-bit RGB rows, top row first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Writes `rgb` (width * height * 3 bytes) to `path`; false when the file
// cannot be written.
bool WriteRgbPng(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb);
