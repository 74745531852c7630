#pragma once
// Input: a one-line text field.
//
// Editing keys: left/right, home/ctrl+a, end/ctrl+e, ctrl+left/ctrl+right
// (word), backspace, delete/ctrl+d, ctrl+w (word left), ctrl+u (to the
// start), ctrl+k (to the end); printable keys insert; a paste inserts its
// first line; Enter posts Submitted. Every change of the value posts
// Changed, whether typed or assigned.
//
// A Suggester proposes a complete new value for the current one; the part
// of the proposal beyond the typed text is shown dimmed after it, and Right
// at the end of the value accepts it.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "termui/event/message.hpp"
#include "termui/app/widget.hpp"

namespace termui {

class Suggester {
 public:
  // Entries kept by the cache before it starts afresh.
  static constexpr std::size_t CACHE_SIZE = 1024;

  explicit Suggester(bool use_cache = true) : use_cache_(use_cache) {}
  virtual ~Suggester() = default;
  Suggester(const Suggester&) = delete;
  Suggester& operator=(const Suggester&) = delete;

  bool use_cache() const { return use_cache_; }

  // The proposal for `value` (the input's value exactly as it stands): the
  // complete new value, or nullopt for none.
  virtual std::optional<std::string> get_suggestion(const std::string& value) = 0;

  // What the input asks: the cache (when on) in front of get_suggestion.
  std::optional<std::string> suggestion_for(const std::string& value);

 private:
  bool use_cache_;
  std::unordered_map<std::string, std::optional<std::string>> cache_;
};

struct InputOptions {
  std::string value;
  std::string placeholder;
  std::unique_ptr<Suggester> suggester;
};

class Input : public Widget {
 public:
  class Changed : public Message {
   public:
    Changed(Input* i, std::string v) : input(i), value(std::move(v)) {}
    WidgetRef<Input> input;
    std::string value;
    std::string name() const override { return "Input.Changed"; }
  };
  class Submitted : public Message {
   public:
    Submitted(Input* i, std::string v) : input(i), value(std::move(v)) {}
    WidgetRef<Input> input;
    std::string value;
    std::string name() const override { return "Input.Submitted"; }
  };

  explicit Input(InputOptions input = {}, WidgetOptions options = {});

  const std::string& value() const { return value_; }
  // Assigns the value (invalid UTF-8 replaced); when it differs from the
  // current one, posts Changed and asks the suggester again. The cursor is
  // kept, held to the new length.
  void set_value(std::string_view value);

  // Cursor as a character index, 0 .. length of the value.
  int cursor_position() const { return cursor_; }
  void set_cursor_position(int position);

  const std::string& placeholder() const { return placeholder_; }
  void set_placeholder(std::string placeholder);

  Suggester* suggester() const { return suggester_.get(); }

  // Inserts text at the cursor (control characters left out) and moves the
  // cursor after it.
  void insert_text_at_cursor(std::string_view text);

  // Editing actions (also reachable through the key bindings).
  void action_cursor_left();
  void action_cursor_right();  // at the end: accepts the suggestion
  void action_home();
  void action_end();
  void action_cursor_left_word();
  void action_cursor_right_word();
  void action_delete_left();
  void action_delete_right();
  void action_delete_left_word();
  void action_delete_left_all();
  void action_delete_right_all();
  void action_submit();

  Strip render_line(int y) override;
  std::optional<Offset> caret() const override;
  Text render() override;
  int content_height(int width) override;
  int content_width() override;

  // The current proposal: a complete value, empty when there is none.
  const std::string& suggestion() const { return suggestion_; }

 protected:
  const std::string& _suggestion() const { return suggestion_; }

 private:
  void replace(std::u32string chars, int cursor);
  void update_suggestion();
  int length() const { return static_cast<int>(chars_.size()); }

  std::u32string chars_;
  std::string value_;
  int cursor_ = 0;
  std::string placeholder_;
  std::unique_ptr<Suggester> suggester_;
  std::string suggestion_;
  int view_x_ = 0;  // first cell shown
};

}  // namespace termui
