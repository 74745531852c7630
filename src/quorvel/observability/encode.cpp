/*
 * Turns recorder values into Python-style repr text (printable_repr, text_repr, bytes_repr) and
 * into JSON (json_dumps, json_float, append_json_string). Both paths walk the Value variant with
 * std::visit and recurse into lists, tuples, records and maps. They share append_joined and
 * append_mapping for ", "-separated items and {name: value} pairs. The JSON path writes bytes as
 * the JSON string of their repr and non-finite floats as bare tokens. _safe_json encodes a record,
 * and when that throws UnencodableError it falls back to a pure-ASCII error record holding the
 * time and the record's repr.
 */
#include "quorvel/observability/encode.hpp"

#include <utf8proc.h>

#include <cmath>
#include <cstdint>

#include "base/py_round.hpp"
#include "base/utf8.hpp"

namespace quorvel::observability::recorder {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes `digits` hex digits, most significant first, and drops higher bits; for example v=0x1F
// with digits=2 shifts by 4, then 0, giving "1f".
void append_hex(std::string& out, const char* prefix, std::uint32_t v, int digits) {
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

void append_u_escape(std::string& out, char32_t cp) {
  if (cp >= 0x10000) {
    char32_t v = cp - 0x10000;
    append_hex(out, "\\u", 0xD800 + (v >> 10), 4);
    append_hex(out, "\\u", 0xDC00 + (v & 0x3FF), 4);
  } else {
    append_hex(out, "\\u", cp, 4);
  }
}

// The space is the only separator kept; control, format, surrogate, private-use, unassigned and
// the remaining separator categories are escaped by append_text_repr.
bool is_printable(char32_t cp) {
  if (cp == U' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_ZS:
      return false;
    default:
      return true;
  }
}

// The quote Python picks: the apostrophe, unless the value holds one and no
// quotation mark.
char pick_quote(std::string_view s) {
  // For example it's gives '"'; a value holding both quote kinds keeps the apostrophe, and
  // append_text_repr then escapes its apostrophes.
  return (s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos) ? '"' : '\'';
}

void append_int(std::string& out, std::int64_t i) { out += std::to_string(i); }

// Non-finite values become the bare tokens NaN, Infinity and -Infinity, which strict JSON parsers
// reject; finite ones use py_float_repr.
void append_json_float(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
  } else if (std::isinf(x)) {
    out += x > 0 ? "Infinity" : "-Infinity";
  } else {
    out += base::py_float_repr(x);
  }
}

// Writes each item with `write`, ", " between them.
template <class Items, class Write>
void append_joined(std::string& out, const Items& items, Write write) {
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    write(item);
  }
}

// {name: value, ...}, each pair's parts written by the given writers.
template <class Pairs, class WriteName, class WriteValue>
void append_mapping(std::string& out, const Pairs& pairs, WriteName write_name, WriteValue write_value) {
  out.push_back('{');
  append_joined(out, pairs, [&](const auto& pair) {
    write_name(pair.first);
    out += ": ";
    write_value(pair.second);
  });
  out.push_back('}');
}

void append_repr(std::string& out, const Value& v);

void append_text_repr(std::string& out, std::string_view s) {
  char q = pick_quote(s);
  out.push_back(q);
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    // decode_one reports how many bytes it consumed, and the loop advances i by that count at its
    // end, so each encoded sequence is read exactly once.
    const std::size_t len = base::utf8::decode_one(s, i, cp);
    if (cp == U'\\' || cp == static_cast<char32_t>(q)) {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp == U'\t') {
      out += "\\t";
    } else if (cp == U'\n') {
      out += "\\n";
    } else if (cp == U'\r') {
      out += "\\r";
    } else if (cp < 0x20 || cp == 0x7F) {
      append_hex(out, "\\x", cp, 2);
    } else if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (is_printable(cp)) {
      base::utf8::append(out, cp);
    } else if (cp < 0x100) {
      append_hex(out, "\\x", cp, 2);
    } else if (cp < 0x10000) {
      append_hex(out, "\\u", cp, 4);
    } else {
      append_hex(out, "\\U", cp, 8);
    }
    i += len;
  }
  out.push_back(q);
}

// Works per byte, not per code point: every byte from 0x7F up is escaped as \xNN, so the output is
// always ASCII; for example bytes 00 41 give b'\x00A'.
void append_bytes_repr(std::string& out, std::string_view s) {
  char q = pick_quote(s);
  out.push_back('b');
  out.push_back(q);
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b == '\\' || b == static_cast<unsigned char>(q)) {
      out.push_back('\\');
      out.push_back(c);
    } else if (b == '\t') {
      out += "\\t";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b < 0x20 || b >= 0x7F) {
      append_hex(out, "\\x", b, 2);
    } else {
      out.push_back(c);
    }
  }
  out.push_back(q);
}

template <class Seq>
void append_seq_repr(std::string& out, const Seq& items, char open, char close, bool tuple) {
  out.push_back(open);
  append_joined(out, items, [&](const Value& item) { append_repr(out, item); });
  // A one-item tuple gets a trailing comma, so (1,) stays apart from a parenthesised value; an
  // empty tuple gives ().
  if (tuple && items.size() == 1) out.push_back(',');
  out.push_back(close);
}

void append_record_repr(std::string& out, const Record& r) {
  append_mapping(
      out, r, [&](const std::string& name) { append_text_repr(out, name); },
      [&](const Value& value) { append_repr(out, value); });
}

// None, True and False are spelled as Python spells them; strings and bytes are quoted by the
// helpers above, and containers recurse through this function.
void append_repr(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "None";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "True" : "False";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          append_int(out, x);
        } else if constexpr (std::is_same_v<T, double>) {
          out += base::py_float_repr(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          append_text_repr(out, x);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          append_bytes_repr(out, x.data);
        } else if constexpr (std::is_same_v<T, List>) {
          append_seq_repr(out, x, '[', ']', false);
        } else if constexpr (std::is_same_v<T, Tuple>) {
          append_seq_repr(out, x.items, '(', ')', true);
        } else if constexpr (std::is_same_v<T, Record>) {
          append_record_repr(out, x);
        } else if constexpr (std::is_same_v<T, Map>) {
          const auto repr = [&](const Value& item) { append_repr(out, item); };
          append_mapping(out, x.items, repr, repr);
        }
      },
      v.v);
}

void append_json(std::string& out, const Value& v, bool ascii);

void append_json_members(std::string& out, const Record& r, bool ascii) {
  append_mapping(
      out, r, [&](const std::string& name) { append_json_string(out, name, ascii); },
      [&](const Value& value) { append_json(out, value, ascii); });
}

// A map's field name as JSON writes it: text names as they are, the other
// scalar kinds as their JSON text; anything else cannot be a name.
void append_json_key(std::string& out, const Value& key, bool ascii) {
  // For example the key 5 gives "5", None gives "null" and 1.5 gives "1.5"; a bytes, list, tuple,
  // record or map key throws UnencodableError, which _safe_json catches.
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "\"null\"";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "\"true\"" : "\"false\"";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out.push_back('"');
          append_int(out, x);
          out.push_back('"');
        } else if constexpr (std::is_same_v<T, double>) {
          out.push_back('"');
          append_json_float(out, x);
          out.push_back('"');
        } else if constexpr (std::is_same_v<T, std::string>) {
          append_json_string(out, x, ascii);
        } else {
          throw UnencodableError("keys must be str, int, float, bool or None");
        }
      },
      key.v);
}

void append_json(std::string& out, const Value& v, bool ascii) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          append_int(out, x);
        } else if constexpr (std::is_same_v<T, double>) {
          append_json_float(out, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          append_json_string(out, x, ascii);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          // Bytes have no JSON form, so they become a JSON string holding their repr; for example
          // bytes 00 41 give "b'\\x00A'".
          std::string repr;
          append_bytes_repr(repr, x.data);
          append_json_string(out, repr, ascii);
        } else if constexpr (std::is_same_v<T, List> || std::is_same_v<T, Tuple>) {
          // Lists and tuples both become JSON arrays; the pointer picks the vector, because a List
          // is itself that vector while a Tuple holds it in items.
          const std::vector<Value>* items;
          if constexpr (std::is_same_v<T, List>) items = &x; else items = &x.items;
          out.push_back('[');
          append_joined(out, *items, [&](const Value& item) { append_json(out, item, ascii); });
          out.push_back(']');
        } else if constexpr (std::is_same_v<T, Record>) {
          append_json_members(out, x, ascii);
        } else if constexpr (std::is_same_v<T, Map>) {
          append_mapping(
              out, x.items, [&](const Value& key) { append_json_key(out, key, ascii); },
              [&](const Value& value) { append_json(out, value, ascii); });
        }
      },
      v.v);
}

}  // namespace

void append_json_string(std::string& out, std::string_view s, bool ascii) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    // Plain ASCII runs are the common case.
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    char32_t cp;
    const std::size_t len = base::utf8::decode_one(s, i, cp);
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\b': out += "\\b"; break;
      case U'\t': out += "\\t"; break;
      case U'\n': out += "\\n"; break;
      case U'\f': out += "\\f"; break;
      case U'\r': out += "\\r"; break;
      default:
        if (cp < 0x20 || (ascii && cp >= 0x7F)) {
          append_u_escape(out, cp);
        } else if (cp == base::utf8::REPLACEMENT) {
          // The decoded span may be an invalid byte run, so a fresh U+FFFD is written instead of
          // copying those bytes, which keeps the output valid UTF-8.
          base::utf8::append(out, base::utf8::REPLACEMENT);  // also stands for invalid input
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out.push_back('"');
}

std::string json_float(double x) {
  std::string out;
  append_json_float(out, x);
  return out;
}

std::string json_dumps(const Fields& record, bool ensure_ascii) {
  std::string out;
  out.reserve(256);
  append_json_members(out, record, ensure_ascii);
  return out;
}

std::string json_dumps(const Value& value, bool ensure_ascii) {
  std::string out;
  append_json(out, value, ensure_ascii);
  return out;
}

std::string printable_repr(const Value& value) {
  std::string out;
  append_repr(out, value);
  return out;
}

std::string printable_repr(const Fields& record) {
  std::string out;
  append_record_repr(out, record);
  return out;
}

std::string bytes_repr(std::string_view data) {
  std::string out;
  append_bytes_repr(out, data);
  return out;
}

std::string text_repr(std::string_view text) {
  std::string out;
  append_text_repr(out, text);
  return out;
}

// Returns the plain JSON of the record when it encodes; UnencodableError is swallowed so a bad
// field still yields one parseable line.
std::string _safe_json(const Fields& record) {
  try {
    return json_dumps(record, false);
  } catch (const UnencodableError&) {
  }
  // Fallback: the record's time and its whole printable form, pure ASCII.
  std::string out = "{\"kind\": \"recorder_serialize_error\", \"ts_wall\": ";
  // Only the first field named ts_wall is used; when none is present the fallback writes null.
  const Value* ts_wall = nullptr;
  for (const auto& [name, value] : record)
    if (name == "ts_wall") {
      ts_wall = &value;
      break;
    }
  if (ts_wall == nullptr) {
    out += "null";
  } else {
    // ts_wall can itself be unencodable, for example a map with a list key; then the JSON string
    // of its repr is written in its place.
    try {
      out += json_dumps(*ts_wall, true);
    } catch (const UnencodableError&) {
      append_json_string(out, printable_repr(*ts_wall), true);
    }
  }
  out += ", \"raw\": ";
  // The whole record's repr is escaped with ascii true, so the fallback line is pure ASCII
  // whatever the fields hold.
  append_json_string(out, printable_repr(record), true);
  out.push_back('}');
  return out;
}

// Tuples and maps compare element by element through their items vectors, so a map's pair order
// counts.
bool Tuple::operator==(const Tuple& o) const { return items == o.items; }
bool Map::operator==(const Map& o) const { return items == o.items; }

}  // namespace quorvel::observability::recorder
