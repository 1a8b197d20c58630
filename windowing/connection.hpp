#pragma once

namespace windowing {

// Makes a lost connection to the X server end the program in the panic report with status 2, in place
// of Xlib's own message and exit status 1. Installed before GLFW opens the display.
void watchTheXConnection() noexcept;

}  // namespace windowing
