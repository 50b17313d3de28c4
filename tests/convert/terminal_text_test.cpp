// terminalText: what a terminal could take for a control is shown as '?', one per character
// (or per byte outside valid UTF-8), and everything printable is kept as it is.
#include "convert/terminal_text.h"

#include <gtest/gtest.h>

namespace mirl::tool {
namespace {

TEST(TerminalText, ControlsAndInvalidBytesBecomeQuestionMarks) {
  struct Case {
    std::string text, shown;
  } cases[] = {
      {"archive/page 10.mirl", "archive/page 10.mirl"},
      {"\x1b[2J\nfake: ok.mirl", "?[2J?fake: ok.mirl"},
      {std::string("a\0b", 3), "a?b"},
      {"tab\there\rDEL\x7f", "tab?here?DEL?"},
      {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x84",
       "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x84"},
      {"csi\xc2\x9b"
       "2J",
       "csi?2J"},                        // U+009B, a C1 control
      {"nbsp\xc2\xa0", "nbsp\xc2\xa0"},  // U+00A0, the first printable past C1
      {"raw\x9b"
       "2J",
       "raw?2J"},                                   // a lone continuation byte
      {"latin1 caf\xe9.mirl", "latin1 caf?.mirl"},  // not UTF-8
      {"cut \xe2\x82", "cut ??"},                   // a sequence cut short
      {"overlong \xc0\xaf", "overlong ??"},         // '/' in two bytes
      {"surrogate \xed\xa0\x80", "surrogate ???"},  // U+D800
      {"past \xf4\x90\x80\x80", "past ????"},       // U+110000
  };
  for (const Case& c : cases) EXPECT_EQ(terminalText(c.text), c.shown) << c.text;
}

}  // namespace
}  // namespace mirl::tool
