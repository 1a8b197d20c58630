// A shim over the system's glXGetProcAddress, preloaded into the real quarnel binary, that plays a
// driver the machine does not have: one that lacks chosen entry points or reports a chosen version.
//
//   QUARNEL_GLX_DROP     comma-separated names that resolve to null
//   QUARNEL_GLX_VERSION  what glGetString(GL_VERSION) returns (escapes as in unescape.hpp); the single
//                        word (null) makes it return a null pointer
//   QUARNEL_GLX_LOG      a file that gets every name asked for, one a line, in the order asked
//
// Everything else is passed to the real function.

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>

#include "tests/fakes/unescape.hpp"

extern "C" {
using Proc = void (*)();
using GetString = const unsigned char* (*)(unsigned int);
}

namespace {

constexpr unsigned int glVersion = 0x1F02;

const char* setting(const char* name) { return std::getenv(name); }

bool dropped(std::string_view name) {
  const char* list = setting("QUARNEL_GLX_DROP");
  std::istringstream names(list != nullptr ? list : "");
  for (std::string each; std::getline(names, each, ',');)
    if (each == name) return true;
  return false;
}

void record(const char* name) {
  static FILE* log = [] {
    const char* path = setting("QUARNEL_GLX_LOG");
    return path != nullptr ? std::fopen(path, "w") : nullptr;
  }();
  if (log == nullptr) return;
  std::fprintf(log, "%s\n", name);
  std::fflush(log);
}

Proc realGetProcAddress(const unsigned char* name) {
  static const auto real = reinterpret_cast<Proc (*)(const unsigned char*)>(dlsym(RTLD_NEXT, "glXGetProcAddress"));
  return real(name);
}

GetString realGetString = nullptr;

extern "C" const unsigned char* shimGetString(unsigned int name) {
  if (name != glVersion) return realGetString(name);
  static const std::string version = fakes::unescape(setting("QUARNEL_GLX_VERSION"));
  if (version == "(null)") return nullptr;
  return reinterpret_cast<const unsigned char*>(version.c_str());
}

}  // namespace

extern "C" Proc glXGetProcAddress(const unsigned char* name) {
  const char* text = reinterpret_cast<const char*>(name);
  record(text);
  if (dropped(text)) return nullptr;
  Proc real = realGetProcAddress(name);
  if (std::strcmp(text, "glGetString") == 0 && setting("QUARNEL_GLX_VERSION") != nullptr) {
    realGetString = reinterpret_cast<GetString>(real);
    return reinterpret_cast<Proc>(&shimGetString);
  }
  return real;
}

extern "C" Proc glXGetProcAddressARB(const unsigned char* name) { return glXGetProcAddress(name); }
