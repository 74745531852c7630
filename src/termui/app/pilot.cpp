#include "termui/app/pilot.hpp"

#include <cctype>

#include "base/utf8.hpp"

namespace termui {

events::EventPtr make_key_event(std::string_view name) {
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
  std::optional<std::string> character;
  const std::u32string cps = base::utf8::decode(base);
  if (!alt && !super) {
    if (cps.size() == 1 && !ctrl) {
      character = std::string(base);
      if (cps[0] < 0x80 && std::isupper(static_cast<int>(cps[0]))) shift = true;
    } else if (ctrl && cps.size() == 1 && cps[0] >= 'a' && cps[0] <= 'z') {
      character = std::string(1, static_cast<char>(cps[0] - 'a' + 1));
    } else if (!ctrl && !shift) {
      if (base == "enter") character = "\r";
      else if (base == "tab") character = "\t";
      else if (base == "space") character = " ";
      else if (base == "escape") character = "\x1b";
      else if (base == "backspace") character = "\x7f";
    }
  }
  return std::make_shared<events::Key>(std::string(name), character, ctrl, alt, shift, super);
}

Pilot::Pilot(App& app, Size size) : app_(app) {
  app_.set_message_observer([this](const MessagePtr& m) { messages_.push_back(m); });
  app_.start_headless(size);
  app_.wait_idle();
}

Pilot::~Pilot() {
  try {
    app_.shutdown();
  } catch (...) {
  }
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
  app_.wait_idle();
  Widget& w = app_.screen().query_one<Widget>(selector);
  Region r = w.region();
  click_at({r.x + offset.x, r.y + offset.y}, times, button);
}

void Pilot::drag(Offset from, Offset to, int button) {
  mouse_down(from, button);
  Offset p = from;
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
