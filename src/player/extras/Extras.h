#pragma once
// The player's extra input sources.

namespace avplayer {

// Registers every extra byte source and input format with the player's seams (AVInput.h).
// Called once, when the player's libraries are loaded.
void RegisterExtras();

} // namespace avplayer
