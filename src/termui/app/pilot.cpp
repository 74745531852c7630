/*
 * Drives an app headless for tests: each input helper builds the event a terminal would produce
 * and hands it to send, which waits for idle before and after. Key names become terminal bytes in
 * key_bytes and are parsed back by the real terminal parser, so a name is accepted only when it
 * comes back unchanged. Mouse helpers compose presses, moves and releases into clicks, chains and
 * drags.
 */
#include "termui/app/pilot.hpp"

#include "base/best_effort.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>

#include "base/utf8.hpp"
#include "termui/term/xterm_parser.hpp"

namespace termui {

namespace {

// Bytes a terminal sends for a key name: legacy forms for plain keys, the
// xterm modifier parameter for cursor and function keys, kitty CSI u for
// other keys with modifiers. nullopt for a name no terminal sends.
std::optional<std::string> key_bytes(std::string_view name) {
  bool ctrl = false, alt = false, shift = false, super = false;
  std::string_view base = name;
  // Modifier prefixes; a lone "+" is a key of its own.
  while (true) {
    auto plus = base.find('+');
    if (plus == std::string_view::npos || plus + 1 >= base.size()) break;
    std::string_view mod = base.substr(0, plus);
    if (mod == "ctrl") ctrl = true;
    else if (mod == "alt" || mod == "meta") alt = true;
    else if (mod == "shift") shift = true;
    else if (mod == "super") super = true;
    else break;
    base = base.substr(plus + 1);
  }
  const bool mods = ctrl || alt || shift || super;
  // The modifier parameter is 1 plus shift 1, alt 2, ctrl 4 and super 8; e.g. "ctrl+shift+up"
  // gives 6 and the bytes ESC [1;6A.
  const std::string m = std::to_string(1 + (shift ? 1 : 0) + (alt ? 2 : 0) + (ctrl ? 4 : 0) + (super ? 8 : 0));
  static constexpr std::pair<std::string_view, char> letters[] = {
      {"up", 'A'}, {"down", 'B'}, {"right", 'C'}, {"left", 'D'}, {"home", 'H'}, {"end", 'F'},
      {"f1", 'P'}, {"f2", 'Q'},   {"f3", 'R'},    {"f4", 'S'}};
  for (auto [n, l] : letters)
    if (base == n) {
      if (mods) return "\x1b[1;" + m + l;
      return std::string(base.starts_with('f') ? "\x1bO" : "\x1b[") + l;
    }
  static constexpr std::pair<std::string_view, int> tildes[] = {
      {"insert", 2}, {"delete", 3}, {"pageup", 5}, {"pagedown", 6}, {"f5", 15},  {"f6", 17},
      {"f7", 18},    {"f8", 19},    {"f9", 20},    {"f10", 21},     {"f11", 23}, {"f12", 24}};
  for (auto [n, code] : tildes)
    if (base == n) return "\x1b[" + std::to_string(code) + (mods ? ";" + m : "") + "~";
  static constexpr std::pair<std::string_view, int> codes[] = {
      {"enter", 13}, {"tab", 9}, {"escape", 27}, {"backspace", 127}, {"space", 32}};
  for (auto [n, code] : codes)
    if (base == n) {
      if (!mods) return std::string(1, static_cast<char>(code));
      // Shift+tab alone is sent as the back-tab sequence; any other modified key of this table
      // uses kitty CSI u with its code.
      if (base == "tab" && shift && !ctrl && !alt && !super) return std::string("\x1b[Z");
      return "\x1b[" + std::to_string(code) + ";" + m + "u";
    }
  const std::u32string cps = base::utf8::decode(base);
  // Only one printable code point is accepted: empty or longer names, control characters and DEL
  // give nullopt.
  if (cps.size() != 1 || cps[0] < 0x20 || cps[0] == 0x7F) return std::nullopt;
  const char32_t cp = cps[0];
  if (!mods) return std::string(base);
  // Ctrl with a lone lowercase letter is the legacy control byte, e.g. "ctrl+c" gives 3.
  if (ctrl && !alt && !shift && !super && cp >= 'a' && cp <= 'z') return std::string(1, static_cast<char>(cp - 'a' + 1));
  return "\x1b[" + std::to_string(static_cast<std::uint32_t>(cp)) + ";" + m + "u";
}

}  // namespace

events::EventPtr make_key_event(std::string_view name) {
  // Through the terminal's own parser, so a test names keys exactly as the
  // app will see them from a real terminal.
  const auto bytes = key_bytes(name);
  if (!bytes) throw std::invalid_argument("Pilot: no terminal sends a key named '" + std::string(name) + "'");
  XTermParser parser;
  events::EventList events = parser.feed(*bytes);
  // An empty second feed appends whatever events the parser yields only on a later call, so a
  // sequence it still held is not lost.
  for (auto& e : parser.feed("")) events.push_back(std::move(e));
  auto* key = events.size() == 1 ? dynamic_cast<events::Key*>(events.front().get()) : nullptr;
  if (!key) throw std::invalid_argument("Pilot: the key '" + std::string(name) + "' does not parse as one key");
  // The parsed name must equal the given one, so a test cannot rely on a name the app would never
  // see.
  if (key->key != name)
    throw std::invalid_argument("Pilot: the terminal names the key '" + std::string(name) + "' as '" + key->key + "'");
  return events.front();
}

Pilot::Pilot(App& app, Size size) : app_(app) {
  // The observer is set before start so messages sent while starting are recorded too.
  app_.set_message_observer([this](const MessagePtr& m) { messages_.push_back(m); });
  app_.start_headless(size);
  app_.wait_idle();
}

Pilot::~Pilot() {
  // A failing shutdown does not escape the destructor; the observer is cleared afterwards because
  // it captures this Pilot.
  base::best_effort("shutting the app down at the end of a test", [&] { app_.shutdown(); });
  app_.set_message_observer({});
}

void Pilot::send(events::EventPtr event) {
  // A user acts on what is drawn: bring the frame up to date first (the
  // mouse is routed by the last drawn frame).
  app_.wait_idle();
  app_.post_driver_event(std::move(event));
  app_.wait_idle();
}

void Pilot::press(std::string_view key) { send(make_key_event(key)); }

void Pilot::press(std::initializer_list<std::string_view> keys) {
  for (auto k : keys) press(k);
}

void Pilot::type(std::string_view text) {
  for (char32_t cp : base::utf8::decode(text)) {
    // A space goes through its key name "space" instead of the literal character.
    if (cp == U' ') {
      press("space");
      continue;
    }
    std::string s;
    base::utf8::append(s, cp);
    press(s);
  }
}

void Pilot::paste(std::string_view text) { send(std::make_shared<events::Paste>(std::string(text))); }

namespace {
template <class E>
events::EventPtr mouse(Offset pos, int button) {
  // Both the event's coordinates and its screen coordinates start at the screen cell; the router
  // makes x and y relative to the target.
  auto e = std::make_shared<E>(pos.x, pos.y, button);
  e->screen_x = pos.x;
  e->screen_y = pos.y;
  return e;
}
}  // namespace

void Pilot::mouse_down(Offset pos, int button) { send(mouse<events::MouseDown>(pos, button)); }
void Pilot::mouse_move(Offset pos, int button) { send(mouse<events::MouseMove>(pos, button)); }
void Pilot::mouse_up(Offset pos, int button) { send(mouse<events::MouseUp>(pos, button)); }

void Pilot::click_at(Offset pos, int times, int button) {
  for (int i = 0; i < times; ++i) {
    mouse_down(pos, button);
    mouse_up(pos, button);
  }
}

void Pilot::click(std::string_view selector, Offset offset, int times, int button) {
  // Waiting first makes the query and the region read from the current layout.
  app_.wait_idle();
  Widget& w = app_.screen().query_one<Widget>(selector);
  Region r = w.region();
  click_at({r.x + offset.x, r.y + offset.y}, times, button);
}

void Pilot::drag(Offset from, Offset to, int button) {
  mouse_down(from, button);
  Offset p = from;
  // Each step moves one cell on every axis still unequal, so the path runs diagonally first; e.g.
  // (0,0) to (3,1) passes (1,1), (2,1), (3,1).
  while (!(p == to)) {
    if (p.x != to.x) p.x += p.x < to.x ? 1 : -1;
    if (p.y != to.y) p.y += p.y < to.y ? 1 : -1;
    mouse_move(p, button);
  }
  mouse_up(to, button);
}

void Pilot::resize(Size size) { send(std::make_shared<events::Resize>(size)); }

void Pilot::pause(double seconds) {
  if (seconds > 0) app_.run_for(seconds);
  app_.wait_idle();
}

std::vector<std::string> Pilot::rows() const {
  std::vector<std::string> out;
  for (const Strip& s : app_.frame()) out.push_back(s.text());
  return out;
}

std::string Pilot::row(int y) const {
  const auto& f = app_.frame();
  if (y < 0 || y >= static_cast<int>(f.size())) return {};
  return f[static_cast<std::size_t>(y)].text();
}

}  // namespace termui
