#pragma once
// Keeps the machine from idling (screen saver, sleep) while a movie plays.
#include <memory>

namespace avplayer {

class IKeepAwake {
public:
    virtual ~IKeepAwake() = default;
    // Holds off idling while active is true; releases the hold when false. Repeated calls with
    // the same value change nothing.
    virtual void SetActive(bool active) = 0;
    virtual bool Active() const = 0;
};

// The desktop's idle inhibition over D-Bus (the session's screen saver service, else the login
// manager), or a layer that does nothing when neither is reachable.
std::unique_ptr<IKeepAwake> CreateKeepAwake();

} // namespace avplayer
