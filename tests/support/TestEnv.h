#pragma once
// The private folder of the running test program (made by the shared test main).
#include <string>

namespace testenv {

// Root of this test program's private folder; HOME, TMPDIR and XDG_RUNTIME_DIR lie below it.
const std::string &root();

// Creates (if needed) and returns a folder below root().
std::string makeDir(const std::string &name);

// The Qt platform the test program runs on, asked once before the application object is made:
// "offscreen" unless the program defines this function itself (e.g. to start an X server and
// answer "xcb"). HOME, TMPDIR and XDG_RUNTIME_DIR are already private when it is called.
std::string qtPlatform();

} // namespace testenv
