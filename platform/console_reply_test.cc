// Tests of reading the terminal's answers to the cursor query.
#include "platform/console_reply.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks the cursor reply parser on whole, split and surplus input. Each table row goes through a
// freshly started parser and is compared on both reply and complete, because either can be set
// without the other. The remaining tests cut one answer at every pair of points and place a mode
// report behind the attributes report.
struct ReplyCase {
  const char* what;
  std::string bytes;
  CursorReply reply;
  bool complete;
};

// A hex escape swallows every hex digit after it; here each \x1b is followed by '[', which ends
// it.
const ReplyCase REPLY_CASES[] = {
    {"shown", "\x1b[?25;1$y\x1b[?1;2c", CURSOR_REPLY_SHOWN, true},
    {"hidden", "\x1b[?25;2$y\x1b[?62;22c", CURSOR_REPLY_HIDDEN, true},
    {"permanently shown", "\x1b[?25;3$y\x1b[?6c", CURSOR_REPLY_SHOWN, true},
    {"permanently hidden", "\x1b[?25;4$y\x1b[?6c", CURSOR_REPLY_HIDDEN, true},
    {"mode not recognised", "\x1b[?25;0$y\x1b[?1;2c", CURSOR_REPLY_NONE, true},
    {"no DECRQM: attributes alone", "\x1b[?1;0c", CURSOR_REPLY_NONE, true},
    {"another mode's report", "\x1b[?7;1$y\x1b[?1;2c", CURSOR_REPLY_NONE, true},
    {"an ANSI (not private) report", "\x1b[25;2$y\x1b[?1;2c", CURSOR_REPLY_NONE, true},
    {"typeahead around the answers", "ab\x1b[?25;2$ycd\x1b[A\r\x1b[?1;2cef", CURSOR_REPLY_HIDDEN,
     true},
    {"no attributes yet", "\x1b[?25;1$y", CURSOR_REPLY_SHOWN, false},
    {"a secondary attributes report does not end it", "\x1b[>1;10;0c", CURSOR_REPLY_NONE, false},
    {"an escape restarts a sequence", "\x1b[?25\x1b[?25;2$y\x1b[?1c", CURSOR_REPLY_HIDDEN, true},
    {"huge numbers do not overflow", "\x1b[?99999999999999;1$y\x1b[?1c", CURSOR_REPLY_NONE, true},
    {"nothing", "", CURSOR_REPLY_NONE, false},
};

TEST(CursorReplyTest, ReadsTheModeReportAndEndsAtTheAttributes) {
  for (const ReplyCase& c : REPLY_CASES) {
    CursorReplyParser parser;
    cursor_reply_start(&parser);
    cursor_reply_feed(&parser, c.bytes.data(), c.bytes.size());
    EXPECT_EQ(parser.reply, c.reply) << c.what;
    EXPECT_EQ(parser.complete, c.complete) << c.what;
  }
}

TEST(CursorReplyTest, AnswersSplitAnywhereReadTheSame) {
  const std::string answer = "x\x1b[?25;2$y\x1b[?62;1;6c";
  // Both cuts run up to and including the full size and may coincide, so empty pieces are fed too
  // and must change nothing.
  for (size_t cut = 0; cut <= answer.size(); cut++) {
    for (size_t second = cut; second <= answer.size(); second++) {
      CursorReplyParser parser;
      cursor_reply_start(&parser);
      cursor_reply_feed(&parser, answer.data(), cut);
      cursor_reply_feed(&parser, answer.data() + cut, second - cut);
      cursor_reply_feed(&parser, answer.data() + second, answer.size() - second);
      EXPECT_EQ(parser.reply, CURSOR_REPLY_HIDDEN) << cut << "," << second;
      EXPECT_TRUE(parser.complete) << cut << "," << second;
    }
  }
}

// Both reports arrive in a single call, so this checks that the feeding loop itself stops at the
// final 'c', leaving reply as cursor_reply_start set it.
TEST(CursorReplyTest, NothingAfterTheAttributesIsRead) {
  const std::string answer = "\x1b[?1;2c\x1b[?25;2$y";
  CursorReplyParser parser;
  cursor_reply_start(&parser);
  cursor_reply_feed(&parser, answer.data(), answer.size());
  EXPECT_TRUE(parser.complete);
  EXPECT_EQ(parser.reply, CURSOR_REPLY_NONE);
}

}  // namespace
