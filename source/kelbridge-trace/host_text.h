// Text that a host wrote (its command line, its images' paths, its trace
// buffer's fields), made safe to print: a traced program may be hostile,
// and what it wrote must not move root's cursor, set a terminal's title
// or pass for a line of the tool's own.
#pragma once

#include <string>
#include <string_view>

namespace kelbridge::trace_tool {

// `text` with every byte that a terminal would act on shown as \xNN:
// the C0 controls (newline and carriage return among them), DEL, bytes
// that are not UTF-8, and the characters that reorder or break a line
// (the C1 controls, the bidirectional marks and overrides, the line and
// paragraph separators).  Valid UTF-8 text is kept as it is.
std::string Shown(std::string_view text);

// `text` as a JSON string's contents: quotes, backslashes and control
// characters escaped, '<', '>' and '&' too (so that it may stand inside
// an HTML page's script); a whole UTF-8 character is kept (but for the
// controls and reordering marks that Shown escapes), and any other byte
// outside ASCII shown as '?', so that a command line of any bytes
// stays a valid document.
std::string JsonText(std::string_view text);

}  // namespace kelbridge::trace_tool
