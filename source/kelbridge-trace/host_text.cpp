#include "host_text.h"

#include <cstdint>
#include <cstdio>

namespace kelbridge::trace_tool {

namespace {

// The length of the UTF-8 sequence at `text[at]`, or 0 when it is not
// one (a stray continuation byte, an overlong form, a surrogate, past
// U+10FFFF, or cut short); its code point in *code.
std::size_t SequenceAt(std::string_view text, std::size_t at, std::uint32_t* code) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = lead >= 0xf0 && lead <= 0xf4 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc2 && lead <= 0xdf ? 2 : 0;
  if (length == 0 || lead > 0xf4 || at + length > text.size()) return 0;
  std::uint32_t value = lead & (0x7fu >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xc0) != 0x80) return 0;
    value = value << 6 | (next & 0x3fu);
  }
  constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kLeast[length] || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return 0;
  *code = value;
  return length;
}

// Characters that a terminal or a reader's eye takes as control.
bool Controls(std::uint32_t code) {
  return (code >= 0x80 && code <= 0x9f) || code == 0x61c || code == 0x200e || code == 0x200f ||
         (code >= 0x2028 && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069);
}

void Escape(std::string& out, unsigned char byte) {
  const char digits[] = "0123456789abcdef";
  out += "\\x";
  out += digits[byte >> 4];
  out += digits[byte & 15];
}

}  // namespace

std::string Shown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte >= 0x20 && byte < 0x7f) {
      out += static_cast<char>(byte);
      ++at;
      continue;
    }
    std::uint32_t code = 0;
    std::size_t length = byte >= 0x80 ? SequenceAt(text, at, &code) : 0;
    if (length > 0 && !Controls(code)) {
      out.append(text.substr(at, length));
    } else {
      length = length > 0 ? length : 1;
      for (std::size_t i = 0; i < length; ++i) Escape(out, static_cast<unsigned char>(text[at + i]));
    }
    at += length;
  }
  return out;
}

std::string JsonText(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto c = static_cast<unsigned char>(text[at]);
    std::uint32_t code = 0;
    if (c >= 0x80) {
      // A whole UTF-8 character stands as it is, but for those a reader's
      // eye takes as control; any other byte as '?'.
      const std::size_t length = SequenceAt(text, at, &code);
      if (length == 0 || Controls(code)) {
        out += '?';
        at += length > 0 ? length - 1 : 0;
      } else {
        out.append(text.substr(at, length));
        at += length - 1;
      }
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace kelbridge::trace_tool
