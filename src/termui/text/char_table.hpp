#pragma once
// Internal: a character's width in cells and white-space class in one
// look-up (a table for the Basic Multilingual Plane). Same answers as
// char_width and is_space.
namespace termui::detail {

struct CharInfo {
  int width;
  bool space;
};

CharInfo char_info(char32_t cp);

}  // namespace termui::detail
