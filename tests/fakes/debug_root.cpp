// Preloaded into an unpacked quarnel by the package test: what it opens under /usr/lib/debug/, where
// libbacktrace looks for the debug file by the binary's build ID, it opens under QUARNEL_DEBUG_ROOT
// instead, where the debug package is unpacked, as if that package were installed. Everything else
// is opened as it is.

#include <dlfcn.h>
#include <fcntl.h>

#include <cstdarg>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
    va_list arguments;
    va_start(arguments, flags);
    mode = static_cast<mode_t>(va_arg(arguments, int));
    va_end(arguments);
  }
  static const auto real = reinterpret_cast<int (*)(const char*, int, ...)>(dlsym(RTLD_NEXT, "open"));
  const char* root = std::getenv("QUARNEL_DEBUG_ROOT");
  if (root != nullptr && std::string_view(path).starts_with("/usr/lib/debug/")) {
    const std::string moved = std::string(root) + path;
    return real(moved.c_str(), flags, mode);
  }
  return real(path, flags, mode);
}
