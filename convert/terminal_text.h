// Text as a terminal may show it: what the command prints for people (messages on standard
// error, the text of `mirl info`) carries file names as they are on disk, and a name may hold
// anything but '/' and NUL. Escape sequences in a name could clear the screen or move the
// cursor, and a newline could start a line that looks like one of ours ("mirl: ...", "NAME:
// ..., complete"). JSON output escapes names itself and does not go through here.
#ifndef MIRL_CONVERT_TERMINAL_TEXT_H
#define MIRL_CONVERT_TERMINAL_TEXT_H

#include <string>
#include <string_view>

namespace mirl::tool {

// `text` with every character a terminal would not print replaced by '?', as `ls -q` (and ls
// on a terminal in its older default) shows names: the C0 controls (newline and escape among
// them), DEL, the C1 controls U+0080 to U+009F, and each byte that is not part of a valid
// UTF-8 sequence. Printable UTF-8 is kept as it is.
std::string terminalText(std::string_view text);

}  // namespace mirl::tool

#endif  // MIRL_CONVERT_TERMINAL_TEXT_H
