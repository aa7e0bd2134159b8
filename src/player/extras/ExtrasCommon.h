#pragma once
// What every extra source of the player shares: the registry of live application objects that a
// URL or movie name may name by number, and the guard that keeps C++ exceptions out of FFmpeg's
// C frames.
#include "player/AVInput.h"
#include "player/AVLib.h"

#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace avplayer {

// The number that names an object in a URL or movie name: its address, as decimal text.
inline std::string ObjectNumber(const void *object)
{
    return std::to_string(reinterpret_cast<std::uintptr_t>(object));
}

// A run of decimal digits that fits 64 bits, or nothing. Nothing else is a number here: no
// sign, no blanks, no hexadecimal.
inline std::optional<std::uint64_t> ParseObjectNumber(std::string_view text)
{
    if (text.empty() || text.size() > 20)
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const std::uint64_t digit = std::uint64_t(c - '0');
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The live objects of class T. Each object adds itself when it is made and removes itself when
// it is freed; a number is resolved only to an object that is in the set at that moment, so a
// number is never taken as an address. The application owns the objects and must not free one
// while a player is using it.
template <class T>
class TLiveObjects {
public:
    static void Add(T *object)
    {
        std::lock_guard lock(Lock());
        Set().insert(reinterpret_cast<std::uintptr_t>(object));
    }
    static void Remove(T *object)
    {
        std::lock_guard lock(Lock());
        Set().erase(reinterpret_cast<std::uintptr_t>(object));
    }
    // The live object with that number, or nullptr.
    static T *Find(std::uint64_t number)
    {
        std::lock_guard lock(Lock());
        if (Set().count(std::uintptr_t(number)) == 0)
            return nullptr;
        return reinterpret_cast<T *>(std::uintptr_t(number));
    }

private:
    static std::mutex &Lock()
    {
        static std::mutex lock;
        return lock;
    }
    static std::set<std::uintptr_t> &Set()
    {
        static std::set<std::uintptr_t> set;
        return set;
    }
};

// Logs an extra source's failure at error level on the calling thread. A thread working for a
// player routes it to that player, whose last error message the open's error text
// ("Failed to open the file: …") carries. Inside an open (TSourceErrorScope) the first failure is
// logged when the open ends: FFmpeg's own complaints that follow it ("moov atom not found" after
// a failed read) would otherwise replace it as the last error message.
inline void ReportSourceError(const char *message)
{
    ReportSourceFailure(message ? message : "");
}

// Runs an FFmpeg callback's body; an exception it throws is reported and becomes errorCode
// instead of crossing the library's C frames.
template <class F>
auto GuardCallback(int errorCode, F &&body) noexcept -> decltype(body())
{
    try {
        return body();
    } catch (const std::exception &e) {
        try {
            ReportSourceError(e.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            ReportSourceError("Unknown error in an input source");
        } catch (...) {
        }
    }
    return static_cast<decltype(body())>(errorCode);
}

} // namespace avplayer
