// One physical key press must send one command. X11 auto-repeat sends a
// release/press pair per repeat while a key is held, and under load Qt can
// take such a release for a real one. With XKB detectable auto-repeat the
// server sends repeated presses only, and a single release when the key
// really comes up.
#pragma once

// Asks the X server for detectable auto-repeat on the program's connection.
// Does nothing on other platforms. True when the server granted it.
bool enableDetectableAutoRepeat();
