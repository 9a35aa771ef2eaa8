// The report for unreadable input: exact layout for the common shapes, the snippet window of
// one-line input, and UTF-8 safety of its cuts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analysis.h"
#include "models/json/record.h"
#include "models/members/member.h"

namespace {

using varn::format_json_error;
using varn::json::ReadError;

const std::string kTroubleshooting =
    "\nGeneral troubleshooting:\n"
    "  - Ensure all required fields are present\n"
    "  - Verify field types match the schema (objects vs. primitives)\n"
    "  - Check for missing or extra commas/brackets\n"
    "  - Validate array elements are of consistent type\n";

const std::string kTypeHint =
    "Hint: Type mismatch detected.\n"
    "      - Verify the field type matches the expected schema\n"
    "      - Check if you're using a primitive where an object is expected (or vice versa)\n";

const std::string kMemberHint =
    "Hint: Expected a Member object (with fields like id, start_node, end_node, etc.)\n"
    "      but found a primitive value instead.\n"
    "      Check if you're using an integer/number where a full Member object is expected.\n";

struct ReportCase {
  const char* name;
  ReadError error;
  std::string input;
  std::string expected;
};

class ReportLayout : public ::testing::TestWithParam<ReportCase> {};

// The whole report is compared as one string, so any change of spacing, order or wording in the
// report fails this test.
TEST_P(ReportLayout, IsExact) {
  const ReportCase& c = GetParam();
  EXPECT_EQ(format_json_error(c.error, c.input), c.expected);
}

// ReadError is filled field by field from the message and position; the input and the expected
// report are moved into the case.
ReportCase make_case(const char* name, const char* message, std::size_t line, std::size_t column,
                     std::string input, std::string expected) {
  ReportCase c;
  c.name = name;
  c.error.message = message;
  c.error.line = line;
  c.error.column = column;
  c.input = std::move(input);
  c.expected = std::move(expected);
  return c;
}

std::vector<ReportCase> layout_cases() {
  std::vector<ReportCase> cases;
  // A one-line input gets both blocks. In Context the caret follows the 8-character gutter at
  // column-1 bytes (column 5 gives 4 spaces, under `}`). In the snippet it follows the 7-character
  // "    ..." prefix, giving 11 spaces.
  cases.push_back(make_case("one_line_context_and_snippet", "expected `,` or `]`", 1, 5,
       "[1,2}",
       "JSON deserialization error: expected `,` or `]` at line 1 column 5\n"
       "  Location: line 1, column 5\n"
       "\n  Context:\n"
       "  > 1 | [1,2}\n"
       "      |     ^\n"
       "\n  JSON snippet:\n"
       "    ...[1,2}\n"
       "           ^\n"
       "\n" +
           kTroubleshooting));
  cases.push_back(make_case("windows_line_ends_middle_line", "expected `:`", 3, 5,
       "{\r\n\"a\": 1,\r\n\"b\" 2\r\n}\r\n",
       "JSON deserialization error: expected `:` at line 3 column 5\n"
       "  Location: line 3, column 5\n"
       "\n  Context:\n"
       "    1 | {\n"
       "    2 | \"a\": 1,\n"
       "  > 3 | \"b\" 2\n"
       "      |     ^\n"
       "    4 | }\n"
       "\n" +
           kTroubleshooting));
  cases.push_back(make_case("first_line_of_many_has_nothing_before", "missing field `id`", 1, 0,
       "{\n}\n\n",
       "JSON deserialization error: missing field `id` at line 1 column 0\n"
       "  Location: line 1, column 0\n"
       "\n  Context:\n"
       "  > 1 | {\n"
       "      | ^\n"
       "    2 | }\n"
       "    3 | \n"
       "\n" +
           kTroubleshooting));
  cases.push_back(make_case("last_line_has_nothing_after", "trailing characters", 3, 1,
       "{}\n\nx",
       "JSON deserialization error: trailing characters at line 3 column 1\n"
       "  Location: line 3, column 1\n"
       "\n  Context:\n"
       "    1 | {}\n"
       "    2 | \n"
       "  > 3 | x\n"
       "      | ^\n"
       "\n" +
           kTroubleshooting));
  // Empty input has no line to show, so the header and location are followed directly by the blank
  // line and the troubleshooting list.
  cases.push_back(make_case("empty_input_has_no_blocks", "EOF while parsing a value", 1, 0,
       "",
       "JSON deserialization error: EOF while parsing a value at line 1 column 0\n"
       "  Location: line 1, column 0\n"
       "\n" +
           kTroubleshooting));
  cases.push_back(make_case("error_after_final_line_feed_of_one_line_input", "EOF while parsing an object", 2, 0,
       "{\"a\":1\n",
       "JSON deserialization error: EOF while parsing an object at line 2 column 0\n"
       "  Location: line 2, column 0\n"
       "\n  JSON snippet:\n"
       "    ...{\"a\":1\n\n"
       "       ^\n"
       "\n" +
           kTroubleshooting));
  // The member hint comes before the troubleshooting list, whose leading line feed puts a blank
  // line between them.
  cases.push_back(make_case("member_hint", "invalid type: integer `5`, expected struct Member", 1, 1,
       "5",
       "JSON deserialization error: invalid type: integer `5`, expected struct Member at line 1 column 1\n"
       "  Location: line 1, column 1\n"
       "\n  Context:\n"
       "  > 1 | 5\n"
       "      | ^\n"
       "\n  JSON snippet:\n"
       "    ...5\n"
       "       ^\n"
       "\n" +
           kMemberHint + kTroubleshooting));
  return cases;
}

// Each instance is named after its case, so a failure names the layout it broke.
INSTANTIATE_TEST_SUITE_P(Report, ReportLayout, ::testing::ValuesIn(layout_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

const std::string kKeyHint =
    "Hint: Keys are matched exactly. Keys a record does not define are skipped, but one this\n"
    "      close to a key the record leaves out is taken for a misspelling of it and refused.\n";

const std::string kSpellingHint = "Hint: Spellings are matched exactly, case included; use one of those listed.\n";

// The advice after the blank line that ends the blocks: a hint where one applies, and the
// general troubleshooting list only for broken JSON and misplaced or missing values.
struct AdviceCase {
  // Passed as the ReadError message; the advice is chosen from this text alone.
  const char* message;
  const std::string* hint;  // null: no hint
  // Whether the general troubleshooting list ends the report.
  bool troubleshooting;
};

class ReportAdvice : public ::testing::TestWithParam<AdviceCase> {};

TEST_P(ReportAdvice, ChosenByMessage) {
  const AdviceCase& c = GetParam();
  const std::string report = format_json_error(ReadError{c.message, 2, 3}, "{\n}");
  // The marked line, its caret line and the blank line that end the blocks; everything after them
  // is advice.
  const std::string blocks_end = "  > 2 | }\n      |   ^\n\n";
  const std::size_t advice = report.find(blocks_end);
  ASSERT_NE(advice, std::string::npos) << report;
  // Hint first, then the list; either part may be empty, so a case with neither expects nothing
  // after the blocks.
  const std::string expected = (c.hint ? *c.hint : "") + (c.troubleshooting ? kTroubleshooting : "");
  // Comparing the whole remainder also proves that no extra hint or list follows.
  EXPECT_EQ(report.substr(advice + blocks_end.size()), expected) << report;
}

// Type-mismatch messages naming a Member, MemberSet or MemberHinge struct get the member hint, and
// other type mismatches get the type hint. Unknown variants and fields get a hint without the
// list. Syntax, EOF, missing-field and trailing-character messages get only the list. Duplicate
// fields, invalid values and out-of-range numbers get neither.
INSTANTIATE_TEST_SUITE_P(
    Report, ReportAdvice,
    ::testing::Values(AdviceCase{"invalid type: integer `5`, expected struct Member", &kMemberHint, true},
                      AdviceCase{"invalid type: string \"x\", expected struct MemberSet", &kMemberHint, true},
                      AdviceCase{"invalid type: null, expected struct MemberHinge", &kMemberHint, true},
                      AdviceCase{"invalid type: map, expected struct Node", &kTypeHint, true},
                      AdviceCase{"invalid type: null, expected f64", &kTypeHint, true},
                      // An array form too short is no primitive where a member belongs.
                      AdviceCase{"invalid length 3, expected struct Member with 14 elements", nullptr, true},
                      AdviceCase{"unknown variant `Beam`, expected one of `Normal`, `Truss`", &kSpellingHint, false},
                      AdviceCase{"unknown field `nodal_suport` in node 4, did you mean `nodal_support`?", &kKeyHint,
                                 false},
                      AdviceCase{"expected `,` or `}`", nullptr, true},
                      AdviceCase{"EOF while parsing an object", nullptr, true},
                      AdviceCase{"missing field `sections`", nullptr, true},
                      AdviceCase{"trailing characters", nullptr, true},
                      AdviceCase{"duplicate field `settings`", nullptr, false},
                      AdviceCase{"invalid value: integer `-1`, expected u32", nullptr, false},
                      AdviceCase{"number out of range", nullptr, false}));

// A line longer than the window around the column is shown cut, with "..." where it goes on;
// the lines around it are cut to the same bytes, so that their columns stay aligned, and the
// caret stands under the byte at which reading stopped.
TEST(Report, LongLinesAreCutAroundTheColumn) {
  std::string long_line;
  // The bytes cycle through the alphabet, so a window taken at the wrong offset shows different
  // letters.
  for (int i = 0; i < 1000; ++i) long_line += static_cast<char>('a' + i % 26);
  // Three identical 1000-byte lines between a "[" line and a "]" line. The error is on the middle
  // one, so both long neighbours must be cut to the same bytes.
  const std::string input = "[\n" + long_line + "\n" + long_line + "\n" + long_line + "\n]";
  const std::size_t column = 500;  // the caret's byte is long_line[499]
  const std::string report = format_json_error(ReadError{"expected value", 3, column}, input);
  // The window is 100 bytes before the caret's byte (399 to 498), the byte itself (499) and 100
  // after (500 to 599), which makes 201 bytes.
  const std::string window = "..." + long_line.substr(399, 201) + "...";
  // The brackets lie wholly left of the window: "..." says that the line has text there.
  EXPECT_NE(report.find("    1 | ...\n    2 | " + window + "\n  > 3 | " + window + "\n      | " +
                        std::string(3 + 100, ' ') + "^\n    4 | " + window + "\n    5 | ...\n"),
            std::string::npos)
      << report;
  // Index 3 + 100 skips the "..." and the 100 bytes before the caret, landing on the byte where
  // reading stopped.
  EXPECT_EQ(window[3 + 100], long_line[column - 1]);
}

struct EdgeCase {
  std::size_t column;
  const char* before;  // "..." when the line is cut before the window
  std::size_t first;   // first byte shown
  std::size_t last;    // one past the last byte shown
  // "..." when the line goes on past the window, empty when the window reaches its end.
  const char* after;
};

class ContextWindow : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(ContextWindow, StopsAtTheEndsOfTheLine) {
  const EdgeCase& c = GetParam();
  std::string line;
  // A 300-byte line, so the 201-byte window is cut on one side, on both or on neither, depending
  // on the column.
  for (int i = 0; i < 300; ++i) line += static_cast<char>('a' + i % 26);
  const std::string report = format_json_error(ReadError{"expected value", 2, c.column}, "[\n" + line + "\n]");
  const std::size_t caret = c.column == 0 ? 0 : c.column - 1;
  // Gutter padding is the prefix length plus the caret's offset within the shown bytes. Column 102
  // gives 3 + 101 - 1 = 103 spaces.
  const std::size_t pad = std::string(c.before).size() + caret - c.first;
  EXPECT_NE(report.find("  > 2 | " + std::string(c.before) + line.substr(c.first, c.last - c.first) + c.after +
                        "\n      | " + std::string(pad, ' ') + "^\n"),
            std::string::npos)
      << report;
}

// The window runs from caret-100 to caret+101, clamped to the line. Column 101 (caret 100) still
// starts at byte 0, and column 102 (caret 101) is the first one to cut the front. Column 199 ends
// at byte 299 with "..." after it, and column 200 reaches byte 300, so nothing follows.
INSTANTIATE_TEST_SUITE_P(Report, ContextWindow,
                         ::testing::Values(EdgeCase{0, "", 0, 101, "..."}, EdgeCase{101, "", 0, 201, "..."},
                                           EdgeCase{102, "...", 1, 202, "..."}, EdgeCase{199, "...", 98, 299, "..."},
                                           EdgeCase{200, "...", 99, 300, ""}, EdgeCase{300, "...", 199, 300, ""}));

// The snippet line and the caret line of a one-line report.
std::pair<std::string, std::string> snippet_lines(const std::string& report) {
  const std::string head = "\n  JSON snippet:\n";
  std::size_t p = report.find(head);
  // No snippet block: both strings come back empty.
  if (p == std::string::npos) return {};
  p += head.size();
  // The first line after the heading is the snippet and the next is its caret line.
  std::size_t e1 = report.find('\n', p);
  std::size_t e2 = report.find('\n', e1 + 1);
  return {report.substr(p, e1 - p), report.substr(e1 + 1, e2 - e1 - 1)};
}

struct WindowCase {
  // Byte length of the one-line ASCII input.
  std::size_t length;
  std::size_t column;
  std::size_t start;  // first byte of the snippet
  std::size_t end;    // one past its last byte
};

class SnippetWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(SnippetWindow, FiftyBytesAroundTheColumn) {
  const WindowCase& c = GetParam();
  std::string input;
  for (std::size_t i = 0; i < c.length; ++i) input += static_cast<char>('a' + i % 26);
  const auto [snippet, caret] = snippet_lines(format_json_error(ReadError{"expected value", 1, c.column}, input));
  // Unlike the Context line, the snippet keeps its "    ..." prefix even when it starts at byte 0.
  EXPECT_EQ(snippet, "    ..." + input.substr(c.start, c.end - c.start));
  const std::size_t c0 = c.column == 0 ? 0 : c.column - 1;
  EXPECT_EQ(caret, "       " + std::string(c0 - c.start, ' ') + "^");
  // The caret stands under the byte at which reading stopped.
  if (c0 < c.length) {
    EXPECT_EQ(snippet[7 + c0 - c.start], input[c0]);
  }
}

// The snippet spans c0-50 to c0+50, clamped to the input. Column 120 (c0 119) gives bytes 69 to
// 169, and column 52 (c0 51) is the first to drop byte 0. Column 180 is clamped at the end to 200.
INSTANTIATE_TEST_SUITE_P(Report, SnippetWindow,
                         ::testing::Values(WindowCase{200, 0, 0, 50}, WindowCase{200, 10, 0, 59},
                                           WindowCase{200, 50, 0, 99}, WindowCase{200, 51, 0, 100},
                                           WindowCase{200, 52, 1, 101}, WindowCase{200, 120, 69, 169},
                                           WindowCase{200, 180, 129, 200}, WindowCase{200, 200, 149, 200},
                                           WindowCase{30, 30, 0, 30}));

TEST(Report, WideLineNumberWidensTheCaretPrefix) {
  std::string input;
  for (int i = 1; i <= 12; ++i) input += "line" + std::to_string(i) + "\n";
  const std::string report = format_json_error(ReadError{"expected value", 10, 3}, input);
  // Line numbers are not padded to a common width. The marked "  > 10 | " gutter is one character
  // wider than "    8 | ", and the caret line's seven spaces widen with it.
  EXPECT_NE(report.find("    8 | line8\n    9 | line9\n  > 10 | line10\n       |   ^\n    11 | line11\n    12 | line12\n"),
            std::string::npos)
      << report;
}

// Two-byte characters put every odd offset inside a character; the window edges computed in
// bytes must not split one.
class SnippetUtf8 : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SnippetUtf8, CutsOnCharacterBoundaries) {
  std::string input;
  // 120 bytes in which every even offset starts a character and every odd one falls inside it.
  for (int i = 0; i < 60; ++i) input += "\xC3\xA9";  // e-acute
  const std::size_t column = GetParam();
  const std::string report = format_json_error(ReadError{"expected value", 1, column}, input);
  // The whole report must be valid UTF-8, not just the snippet.
  EXPECT_TRUE(varn::is_valid_utf8(report)) << report;
  const auto [snippet, caret] = snippet_lines(report);
  ASSERT_TRUE(snippet.starts_with("    ..."));
  const std::string body = snippet.substr(7);
  EXPECT_FALSE(body.empty());
  // An even length means the body both starts and ends at a character boundary.
  EXPECT_EQ(body.size() % 2, 0u);
  EXPECT_NE(input.find(body), std::string::npos);
}

// Both odd and even columns, so window edges computed from either parity are exercised.
INSTANTIATE_TEST_SUITE_P(Report, SnippetUtf8, ::testing::Values(52, 53, 60, 61, 100, 101, 120));

TEST(Report, ThreeAndFourByteCharactersAtTheCut) {
  // 51 ASCII bytes then a euro sign (3 bytes): a start at byte 52 falls inside it.
  std::string input = std::string(51, 'x') + "\xE2\x82\xAC" + std::string(60, 'y') + "\xF0\x9F\x98\x80" + "z";
  // Every column from 50 to the last byte, so the cuts fall at each offset inside both the
  // three-byte and the four-byte character.
  for (std::size_t column = 50; column < input.size(); ++column) {
    const std::string report = format_json_error(ReadError{"expected value", 1, column}, input);
    EXPECT_TRUE(varn::is_valid_utf8(report)) << "column " << column;
  }
}

TEST(Report, BuiltFromTheReaderError) {
  // A real reader error, so the message and position come from the parser rather than from
  // make_case.
  const auto parsed = varn::json::parse<varn::Member>("5");
  ASSERT_FALSE(parsed.ok());
  const std::string report = format_json_error(parsed.error, "5");
  EXPECT_TRUE(report.starts_with(
      "JSON deserialization error: invalid type: integer `5`, expected struct Member at line 1 column 1\n"))
      << report;
  // The parser's own message must still select the member hint.
  EXPECT_NE(report.find(kMemberHint), std::string::npos);
}

struct Utf8Case {
  const char* name;
  std::string bytes;
  bool valid;
};

class Utf8Check : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Check, Classifies) { EXPECT_EQ(varn::is_valid_utf8(GetParam().bytes), GetParam().valid); }

// Case names state what each byte sequence is: well-formed sequences up to the largest code point
// pass. Overlong forms, surrogates, values beyond the largest code point, truncated sequences,
// stray continuation bytes and Latin-1 bytes fail.
INSTANTIATE_TEST_SUITE_P(
    Utf8, Utf8Check,
    ::testing::Values(Utf8Case{"ascii", "{\"a\":1}", true}, Utf8Case{"empty", "", true},
                      Utf8Case{"two_byte", "\xC3\xA9", true}, Utf8Case{"three_byte", "\xE2\x82\xAC", true},
                      Utf8Case{"four_byte", "\xF0\x9F\x98\x80", true},
                      Utf8Case{"max_code_point", "\xF4\x8F\xBF\xBF", true},
                      Utf8Case{"latin1_byte", "caf\xE9", false}, Utf8Case{"lone_continuation", "\x80", false},
                      Utf8Case{"overlong_slash", "\xC0\xAF", false}, Utf8Case{"overlong_three", "\xE0\x80\xAF", false},
                      Utf8Case{"surrogate", "\xED\xA0\x80", false}, Utf8Case{"beyond_max", "\xF4\x90\x80\x80", false},
                      Utf8Case{"truncated", "\xE2\x82", false}, Utf8Case{"bad_continuation", "\xE2\x28\xA1", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
