#pragma once

// Decodes the escapes the fakes' scripts use, so that a script can carry line breaks and bytes that
// are not UTF-8: \n, \t, \\ and \xHH (two hex digits).

#include <string>
#include <string_view>

namespace fakes {

inline std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char kind = text[++i];
    if (kind == 'n') {
      out += '\n';
    } else if (kind == 't') {
      out += '\t';
    } else if (kind == 'x' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += kind;
    }
  }
  return out;
}

}  // namespace fakes
