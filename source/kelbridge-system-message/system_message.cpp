/*
 * Fetches Windows' own text for an error code, trims its tail, and copies it into a new string
 * while filling or dropping the numbered placeholders.
 */
#include "kelbridge-system-message/system_message.h"

#include <windows.h>

#include <cctype>

namespace kelbridge::tools {

namespace {

// The cast matters because isdigit is undefined for a negative char, which a non-ASCII message
// byte can be.
bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::string SystemMessage(unsigned long code, const std::string& first_insert) {
  char text[1024] = {};
  // No arguments are passed, so inserts must stay unexpanded here. On failure the zeroed buffer
  // yields an empty message.
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text, sizeof text,
                 nullptr);
  std::string message = text;
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' ||
                              message.back() == '.')) {
    message.pop_back();
  }
  std::string filled;
  for (std::size_t i = 0; i < message.size(); ++i) {
    if (message[i] != '%' || i + 1 == message.size() || !IsDigit(message[i + 1])) {
      filled += message[i];
      continue;
    }
    // Only a lone 1 counts: "%1" takes the insert, while "%12" is skipped whole.
    bool first = message[i + 1] == '1' && (i + 2 == message.size() || !IsDigit(message[i + 2]));
    while (i + 1 < message.size() && IsDigit(message[i + 1])) ++i;
    if (first) filled += first_insert;
  }
  return filled;
}

}  // namespace kelbridge::tools
