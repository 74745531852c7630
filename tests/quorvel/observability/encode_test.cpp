/*
 * Checks the recorder's encoders against exact expected text. json_dumps turns each Value form
 * into JSON, and bytes become Python bytes literals inside JSON strings. printable_repr gives
 * Python-literal forms. _safe_json builds one record line and falls back to an all-ASCII error
 * line when the record cannot be encoded. TransitionReason members convert both ways with their
 * texts. The tests are table-driven and compare whole strings, so any change in spacing, quoting
 * or number format fails and names the case.
 */
#include "quorvel/observability/encode.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace rec = quorvel::observability::recorder;
using rec::Bytes;
using rec::Fields;
using rec::List;
using rec::Map;
using rec::Tuple;
using rec::Value;

namespace {

// One table row. name labels the failure message, value is what is encoded, and want is the exact
// JSON text expected.
struct JsonCase {
  const char* name;
  Value value;
  std::string want;
};

TEST(EncodeJson, ValueForms) {
  const double inf = std::numeric_limits<double>::infinity();
  // Bytes are quoted with apostrophes unless they hold an apostrophe and no quotation mark; when
  // they hold both, the apostrophe is backslash-escaped. Non-string scalar map keys become their
  // JSON text as string keys, with null as "null". Whole floats keep ".0", exponent form starts at
  // 1e16 and at 1e-05, and NaN and the infinities use non-standard bare spellings.
  const JsonCase cases[] = {
      {"escape bytes", Bytes{"\x1b[A"}, R"("b'\\x1b[A'")"},
      {"bytes with apostrophe", Bytes{"it's"}, R"("b\"it's\"")"},
      {"bytes with quotation mark", Bytes{"say \"hi\""}, R"("b'say \"hi\"'")"},
      {"bytes with both quotes", Bytes{"both ' and \""}, R"("b'both \\' and \"'")"},
      {"bytes escapes", Bytes{std::string("\\\t\n\r\x00\x7f\xff ~", 9)}, R"("b'\\\\\\t\\n\\r\\x00\\x7f\\xff ~'")"},
      {"list of bytes", List{Bytes{"a"}, Bytes{"\x01"}}, R"(["b'a'", "b'\\x01'"])"},
      {"pair of bytes", Tuple{{Bytes{"x"}, Bytes{"y"}}}, R"(["b'x'", "b'y'"])"},
      {"pair of int and text", Tuple{{1, "two"}}, R"([1, "two"])"},
      {"line feed", "line\nfeed", R"("line\nfeed")"},
      {"non-ascii as utf-8", "caf\u00e9 \u2014 \u4e2d", "\"caf\u00e9 \u2014 \u4e2d\""},
      {"quote and backslash", "q\"uote\\", R"("q\"uote\\")"},
      {"control characters", "\x7f\x01\x1f\b\f", "\"\x7f\\u0001\\u001f\\b\\f\""},
      {"map with scalar names", Map{{{1, "a"}, {2.5, "b"}, {true, "c"}, {Value(), "d"}, {"s", "e"}}},
       R"({"1": "a", "2.5": "b", "true": "c", "null": "d", "s": "e"})"},
      {"nested record", rec::Record{{"a", List{}}, {"b", rec::Record{}}}, R"({"a": [], "b": {}})"},
      {"empty tuple", Tuple{}, "[]"},
      {"half", 0.5, "0.5"},
      {"hundred thousand", 100000.0, "100000.0"},
      {"1e16", 1e16, "1e+16"},
      {"1e-5", 0.00001, "1e-05"},
      {"nan", std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {"inf", inf, "Infinity"},
      {"-inf", -inf, "-Infinity"},
      {"negative int", -7, "-7"},
      {"true", true, "true"},
      {"none", Value(), "null"},
      {"reason", rec::TransitionReason::TOOL_IDLE, R"("tool_idle")"},
  };
  // The case name is streamed into the failure message so a mismatch points at its row.
  for (const auto& c : cases) EXPECT_EQ(rec::json_dumps(c.value), c.want) << c.name;
}

// Malformed input never throws; the expected output shows how many U+FFFD characters each bad
// stretch yields.
TEST(EncodeJson, InvalidUtf8BecomesReplacementCharacter) {
  // The lone high byte and the truncated two-byte run each give one replacement.
  EXPECT_EQ(rec::json_dumps(Value(std::string("a\xff" "b\xe2\x82"))), "\"a\xef\xbf\xbd" "b\xef\xbf\xbd\"");
  // This three-byte run gives three replacements, one per byte, not one for the whole run.
  EXPECT_EQ(rec::json_dumps(Value(std::string("\xed\xa0\x80"))), "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"");
  // A complete four-byte sequence passes through unchanged.
  EXPECT_EQ(rec::json_dumps(Value(std::string("\xf0\x9f\x98\x80"))), "\"\xf0\x9f\x98\x80\"");
}

// Follows Python repr rules. A one-element tuple keeps its trailing comma, None, True and False
// are capitalised, whole floats keep ".0", and nan and -inf are lowercase.
TEST(EncodeRepr, PythonPrintableForms) {
  const struct {
    Value value;
    std::string want;
  } cases[] = {
      {Tuple{{1}}, "(1,)"},
      {Tuple{}, "()"},
      {Tuple{{1, "a"}}, "(1, 'a')"},
      {List{"a'b"}, "[\"a'b\"]"},
      {List{Value(), true, false, 2.0, -3}, "[None, True, False, 2.0, -3]"},
      {rec::Record{{"k", Bytes{std::string(1, '\0')}}}, "{'k': b'\\x00'}"},
      {Map{{{Tuple{{1, 2}}, "x"}}}, "{(1, 2): 'x'}"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      // Non-printable non-ASCII characters are escaped by size; printable ones stay.
      {"\u00a0\u200b\U0001F600\ue000\u2028\u0085\u00e9", "'\\xa0\\u200b\U0001F600\\ue000\\u2028\\x85\u00e9'"},
      {"tab\there\r\\ \x7f\x01", "'tab\\there\\r\\\\ \\x7f\\x01'"},
  };
  // printable_repr accepts keys json_dumps cannot, such as tuples, which is what the fallback line
  // relies on.
  for (const auto& c : cases) EXPECT_EQ(rec::printable_repr(c.value), c.want);
}

// Fields come out in the order given, with ", " and ": " separators. A null session and bytes
// inside a list use the same forms as json_dumps.
TEST(SafeJson, RecordLineKeepsOrderAndSeparators) {
  Fields record{{"ts_mono", 12.5}, {"ts_wall", "2025-03-01T09:04:05.123+00:00"}, {"kind", "k"},
                {"session", Value()}, {"seq", 1}, {"keys", List{Bytes{"\x1b[A"}}}};
  EXPECT_EQ(rec::_safe_json(record),
            R"({"ts_mono": 12.5, "ts_wall": "2025-03-01T09:04:05.123+00:00", "kind": "k", "session": null, )"
            R"("seq": 1, "keys": ["b'\\x1b[A'"]})");
}

TEST(SafeJson, UnencodableRecordGivesAsciiFallbackLine) {
  Fields record{{"ts_wall", "T"}, {"bad", Map{{{Tuple{{1, 2}}, "x"}}}}, {"t", "\u00e9\U0001F600"}};
  std::string line = rec::_safe_json(record);
  EXPECT_EQ(line,
            R"({"kind": "recorder_serialize_error", "ts_wall": "T", )"
            R"("raw": "{'ts_wall': 'T', 'bad': {(1, 2): 'x'}, 't': '\u00e9\ud83d\ude00'}"})");
  // Every byte of the fallback line must be printable ASCII, whatever the record held.
  for (char c : line) EXPECT_TRUE(c >= 0x20 && c < 0x7f);

  // A bytes map key also forces the fallback, and with no ts_wall in the record that field is
  // null.
  Fields no_time{{"bad", Map{{{Bytes{"k"}, 1}}}}};
  EXPECT_EQ(rec::_safe_json(no_time),
            R"({"kind": "recorder_serialize_error", "ts_wall": null, "raw": "{'bad': {b'k': 1}}"})");
}

// ALL_TRANSITION_REASONS fixes member order. Each member must round-trip through to_string and
// parse, and compare equal to its text.
TEST(TransitionReason, MembersInOrderWithTheirTexts) {
  const char* texts[] = {"tool_started",       "tool_idle",          "permission_detected", "permission_resolved",
                         "user_input_detected", "user_input_resolved", "auto_approve_succeeded",
                         "auto_pilot_toggled",  "process_exited",     "process_revived",     "reconcile_inferred",
                         "user_action",         "unknown"};
  ASSERT_EQ(std::size(rec::ALL_TRANSITION_REASONS), std::size(texts));
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    rec::TransitionReason r = rec::ALL_TRANSITION_REASONS[i];
    EXPECT_EQ(rec::to_string(r), texts[i]);
    EXPECT_EQ(rec::parse(texts[i]), r);
    EXPECT_TRUE(r == texts[i]);
  }
  EXPECT_TRUE(rec::TransitionReason::TOOL_IDLE == "tool_idle");
  EXPECT_FALSE(rec::TransitionReason::TOOL_IDLE == "tool_started");
  EXPECT_NE(rec::TransitionReason::TOOL_IDLE, rec::TransitionReason::TOOL_STARTED);
  // parse is case-sensitive and gives nullopt for an empty text.
  EXPECT_EQ(rec::parse("UNKNOWN"), std::nullopt);
  EXPECT_EQ(rec::parse(""), std::nullopt);
}

}  // namespace
