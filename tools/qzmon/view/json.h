// The few JSON texts the viewer writes: numbers, strings, arrays of numbers.
#ifndef QZVIEW_JSON_H
#define QZVIEW_JSON_H

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace qzview {

// Shortest text that reads back as the same double; null when not finite.
inline void json_number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", value);
  for (int digits = 6; digits < 17; ++digits) {  // fewer digits when they suffice
    char shorter[32];
    std::snprintf(shorter, sizeof shorter, "%.*g", digits, value);
    if (std::strtod(shorter, nullptr) == value) {
      out += shorter;
      return;
    }
  }
  out += text;
}

inline std::string json_number(double value) {
  std::string out;
  json_number(out, value);
  return out;
}

inline void json_string(std::string& out, const std::string& value) {
  out += '"';
  for (const char c : value) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", u);
      out += escape;
    } else {
      out += c;
    }
  }
  out += '"';
}

inline std::string json_string(const std::string& value) {
  std::string out;
  json_string(out, value);
  return out;
}

}  // namespace qzview

#endif  // QZVIEW_JSON_H
