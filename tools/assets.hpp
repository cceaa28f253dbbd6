// The demo release's own pictures and sound cues, drawn and synthesised here.
#pragma once

#include <filesystem>
#include <string_view>

namespace assets {

// Writes one "<cue>.wav" per sound cue into dir: 22050 Hz, mono, 16-bit PCM.
void write_sounds(const std::filesystem::path& dir);

// Writes the PNG pictures that the given edition ("file-patcher" or
// "builtin-patcher") shows into dir; throws std::invalid_argument for any
// other edition and std::runtime_error when a file cannot be written.
void write_pictures(std::string_view edition, const std::filesystem::path& dir);

}  // namespace assets
