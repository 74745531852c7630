#pragma once
// The event log's line encoding: JSON on one line with ", " and ": "
// separators, non-ASCII text written as UTF-8, floats in Python's shortest
// repr, and Python's printable form (b'...', (x,), None, True) for values JSON
// lacks. Invalid UTF-8 in text is written as U+FFFD; nothing here fails on it.
#include <stdexcept>
#include <string>
#include <string_view>

#include "quorvel/observability/recorder.hpp"

namespace quorvel::observability::recorder {

// A value that JSON cannot hold: a map field name of an unsupported kind.
class UnencodableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The line of one event record, without its line feed. Never throws for a
// well-formed Value: an unencodable record gives the fallback line
// {"kind": "recorder_serialize_error", "ts_wall": ..., "raw": "..."} in pure ASCII.
std::string _safe_json(const Fields& record);

// JSON of a record or a value on one line. ensure_ascii writes every
// character outside U+0020..U+007E as \uXXXX (surrogate pairs past U+FFFF).
// Throws UnencodableError.
std::string json_dumps(const Fields& record, bool ensure_ascii = false);
std::string json_dumps(const Value& value, bool ensure_ascii = false);

// Appends the JSON string literal of text (quotes included).
void append_json_string(std::string& out, std::string_view text, bool ensure_ascii);

// JSON number form of a float: Python's repr, NaN, Infinity, -Infinity.
std::string json_float(double x);

// Python's repr of a value or of a whole record (as a dict).
std::string printable_repr(const Value& value);
std::string printable_repr(const Fields& record);
// Python's repr of a byte string: b'\x1b[A'.
std::string bytes_repr(std::string_view data);
// Python's repr of a text.
std::string text_repr(std::string_view text);

}  // namespace quorvel::observability::recorder
