#pragma once
// The AES-128 media format of the player's decrypting streams, shared with the command that
// encrypts files (tools/aescrypt): the data cut into 16-byte blocks, each encrypted on its own
// (no chaining, no initialisation vector, no padding), a final part shorter than 16 bytes left
// as it is. The key is 16 bytes of text, each byte transformed before use.
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace avplayer {

inline constexpr int AESBlockSize = 16;
// Reads go in chunks of this many bytes, aligned to multiples of it.
inline constexpr int AESChunkSize = 256;
// The key transformation: each byte increased by the addend (modulo 256), then combined with
// the mask by exclusive-or.
inline constexpr uint8_t AESKeyAddend = 0x5B;
inline constexpr uint8_t AESKeyMask = 0xA7;

// The AES-128 key for a key text of exactly 16 bytes (UTF-8; no code page conversion).
// Throws std::invalid_argument for any other length.
inline std::array<uint8_t, 16> PrepareAESKey(std::string_view key)
{
    if (key.size() != 16)
        throw std::invalid_argument("The AES key must be 16 bytes long, not " +
                                    std::to_string(key.size()));
    std::array<uint8_t, 16> out{};
    for (size_t i = 0; i < 16; ++i)
        out[i] = uint8_t(uint8_t(uint8_t(key[i]) + AESKeyAddend) ^ AESKeyMask);
    return out;
}

} // namespace avplayer
