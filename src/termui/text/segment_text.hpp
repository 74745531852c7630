/*
 * Stores a segment's bytes in a 32-byte object: up to kInline bytes sit in local_, longer ones in
 * a malloc buffer whose pointer and capacity are kept in local_'s first bytes, with the top bit of
 * size_ telling which. Every accessor goes through data(), size() and capacity(), which read that
 * bit, so the string-like members work the same either way. Moves copy the raw bytes and zero the
 * source's size_, which also clears its heap bit, so only one object frees a buffer. A buffer is
 * released only when a larger assign replaces it, a move overwrites it or the object is destroyed.
 */
#pragma once
// A segment's UTF-8 text: a string that keeps up to kInline bytes in place
// (std::string keeps 15), so that the runs of a folded line of coloured
// output rarely allocate. Same size as std::string.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>
#include <string>
#include <string_view>

namespace termui {

class SegmentText {
 public:
  static constexpr std::size_t kInline = 28;
  static constexpr std::size_t npos = std::string_view::npos;

  // Only the first byte is set here; the stored bytes are otherwise not null-terminated.
  SegmentText() noexcept { local_[0] = '\0'; }
  SegmentText(std::string_view s) { init(s.data(), s.size()); }  // NOLINT: stands in for a std::string
  SegmentText(const char* s) { init(s, std::strlen(s)); }       // NOLINT
  SegmentText(const std::string& s) { init(s.data(), s.size()); }  // NOLINT
  SegmentText(const SegmentText& o) { init(o.data(), o.size()); }
  SegmentText(SegmentText&& o) noexcept {
    // Pointer, capacity and heap bit are copied as they are; zeroing the source's size_ clears its
    // heap bit, so its destructor frees nothing and it reads as an empty in-place text.
    std::memcpy(static_cast<void*>(this), &o, sizeof(SegmentText));
    o.size_ = 0;
  }
  ~SegmentText() {
    if (on_heap()) std::free(heap_ptr());
  }

  SegmentText& operator=(const SegmentText& o) {
    if (this != &o) assign(o.data(), o.size());
    return *this;
  }
  SegmentText& operator=(SegmentText&& o) noexcept {
    if (this != &o) {
      // This text's own buffer is freed before the source's is taken over.
      if (on_heap()) std::free(heap_ptr());
      std::memcpy(static_cast<void*>(this), &o, sizeof(SegmentText));
      o.size_ = 0;
    }
    return *this;
  }
  SegmentText& operator=(std::string_view s) { return assign(s.data(), s.size()); }
  SegmentText& operator=(const char* s) { return assign(s, std::strlen(s)); }
  SegmentText& operator=(const std::string& s) { return assign(s.data(), s.size()); }

  std::size_t size() const noexcept { return size_ & kSizeMask; }
  std::size_t length() const noexcept { return size(); }
  bool empty() const noexcept { return size() == 0; }
  const char* data() const noexcept { return on_heap() ? heap_ptr() : local_; }
  char* data() noexcept { return on_heap() ? heap_ptr() : local_; }
  const char* begin() const noexcept { return data(); }
  const char* end() const noexcept { return data() + size(); }
  char* begin() noexcept { return data(); }
  char* end() noexcept { return data() + size(); }
  char operator[](std::size_t i) const noexcept { return data()[i]; }
  char& operator[](std::size_t i) noexcept { return data()[i]; }
  char front() const noexcept { return data()[0]; }
  char back() const noexcept { return data()[size() - 1]; }

  operator std::string_view() const noexcept { return {data(), size()}; }  // NOLINT
  std::string_view view() const noexcept { return {data(), size()}; }
  explicit operator std::string() const { return std::string(data(), size()); }
  std::string str() const { return std::string(data(), size()); }

  void clear() noexcept { set_size(0); }
  SegmentText& assign(const char* s, std::size_t n) {
    if (n > capacity()) {
      // Too big for the current storage: a fresh copy is made from s before the move frees the old
      // buffer, so s may point into this text.
      SegmentText fresh(std::string_view(s, n));
      *this = std::move(fresh);
      return *this;
    }
    // memmove because s may overlap this text's own bytes. A heap text stays on the heap even when
    // n would fit in place.
    std::memmove(data(), s, n);
    set_size(n);
    return *this;
  }
  SegmentText& assign(std::size_t n, char c) {
    // clear keeps the heap bit and buffer, so the fill reuses them.
    clear();
    return append(n, c);
  }
  SegmentText& append(const char* s, std::size_t n) {
    const std::size_t old = size();
    if (old + n > capacity()) {
      // grow frees the old buffer, so bytes taken from it are copied out first.
      if (s >= data() && s < data() + old) {  // appending part of itself
        const std::string copy(s, n);
        return append(copy.data(), n);
      }
      grow(old + n);
    }
    std::memcpy(data() + old, s, n);
    set_size(old + n);
    return *this;
  }
  SegmentText& append(std::string_view s) { return append(s.data(), s.size()); }
  SegmentText& append(std::size_t n, char c) {
    const std::size_t old = size();
    if (old + n > capacity()) grow(old + n);
    std::memset(data() + old, c, n);
    set_size(old + n);
    return *this;
  }
  SegmentText& operator+=(std::string_view s) { return append(s.data(), s.size()); }
  SegmentText& operator+=(const char* s) { return append(s, std::strlen(s)); }
  SegmentText& operator+=(const std::string& s) { return append(s.data(), s.size()); }
  SegmentText& operator+=(char c) { return append(1, c); }
  void push_back(char c) { append(1, c); }

  std::size_t find(char c, std::size_t pos = 0) const noexcept { return view().find(c, pos); }
  std::size_t find(std::string_view s, std::size_t pos = 0) const noexcept { return view().find(s, pos); }
  std::string substr(std::size_t pos = 0, std::size_t n = npos) const { return std::string(view().substr(pos, n)); }
  bool starts_with(std::string_view s) const noexcept { return view().starts_with(s); }
  bool ends_with(std::string_view s) const noexcept { return view().ends_with(s); }

  // Bytes [0, n) of `from` (which holds at least kInline bytes there when
  // n <= kInline): a copy of a fixed length costs fewer mispredicted
  // branches than one of a length that varies from segment to segment.
  void set_from_padded(const char* from, std::size_t n) {
    // A heap text is refilled through assign, which keeps its buffer when n fits; copying kInline
    // bytes into local_ here would overwrite the stored pointer.
    if (on_heap()) {
      assign(from, n);
      return;
    }
    init_from_padded(from, n);
  }

  // set_from_padded for a text known to be in place (a new one): nothing
  // to free, nothing to look at first.
  void init_from_padded(const char* from, std::size_t n) {
    if (n <= kInline) {
      // Always copies kInline bytes; those past n are never read because size_ is n. size_ is
      // written without the heap bit, so the text must not already be on the heap.
      std::memcpy(local_, from, kInline);
      size_ = static_cast<std::uint32_t>(n);
      return;
    }
    init(from, n);
  }

  friend bool operator==(const SegmentText& a, const SegmentText& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const SegmentText& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const SegmentText& a, const char* b) noexcept { return a.view() == std::string_view(b); }
  friend bool operator==(const SegmentText& a, const std::string& b) noexcept { return a.view() == b; }
  friend auto operator<=>(const SegmentText& a, const SegmentText& b) noexcept { return a.view() <=> b.view(); }
  friend std::string operator+(const SegmentText& a, std::string_view b) {
    std::string s(a.view());
    s += b;
    return s;
  }
  friend std::string operator+(std::string_view a, const SegmentText& b) {
    std::string s(a);
    s += b.view();
    return s;
  }
  friend std::string& operator+=(std::string& s, const SegmentText& t) { return s.append(t.data(), t.size()); }
  friend std::ostream& operator<<(std::ostream& os, const SegmentText& t) { return os << t.view(); }

 private:
  // The size lives in the low 31 bits of size_.
  static constexpr std::uint32_t kHeap = 1u << 31;
  static constexpr std::uint32_t kSizeMask = kHeap - 1;

  bool on_heap() const noexcept { return (size_ & kHeap) != 0; }
  char* heap_ptr() const noexcept {
    char* p;
    std::memcpy(&p, local_, sizeof p);
    return p;
  }
  std::uint32_t heap_cap() const noexcept {
    std::uint32_t c;
    std::memcpy(&c, local_ + sizeof(char*), sizeof c);
    return c;
  }
  void set_heap(char* p, std::size_t cap) noexcept {
    const auto c = static_cast<std::uint32_t>(cap);
    std::memcpy(local_, &p, sizeof p);
    std::memcpy(local_ + sizeof(char*), &c, sizeof c);
  }
  // An in-place text always has exactly kInline bytes of room.
  std::size_t capacity() const noexcept { return on_heap() ? heap_cap() : kInline; }
  // Keeps the heap bit, so changing the size never moves the bytes.
  void set_size(std::size_t n) noexcept { size_ = (size_ & kHeap) | static_cast<std::uint32_t>(n); }

  void init(const char* s, std::size_t n) {
    if (n <= kInline) {
      std::memcpy(local_, s, n);
      size_ = static_cast<std::uint32_t>(n);
      return;
    }
    // Allocated to exactly n bytes; the first append past that goes through grow.
    char* p = static_cast<char*>(std::malloc(n));
    if (!p) throw std::bad_alloc();
    std::memcpy(p, s, n);
    set_heap(p, n);
    size_ = kHeap | static_cast<std::uint32_t>(n);
  }
  void grow(std::size_t need) {
    // At least double the current room: an in-place text of 28 bytes that needs 30 gets 56, so
    // repeated appends allocate only a logarithmic number of times.
    const std::size_t cap = std::max(need, 2 * capacity());
    char* p = static_cast<char*>(std::malloc(cap));
    if (!p) throw std::bad_alloc();
    const std::size_t n = size();
    std::memcpy(p, data(), n);
    if (on_heap()) std::free(heap_ptr());
    set_heap(p, cap);
    // The heap bit is set even when coming from in place, and the old size is kept.
    size_ = kHeap | static_cast<std::uint32_t>(n);
  }

  // In place: the bytes. On the heap: the pointer, then the capacity
  // (read and written with memcpy so that the size fits beside them).
  alignas(8) char local_[kInline];
  std::uint32_t size_ = 0;  // low bits: the size; top bit: the bytes are on the heap
};

// The layout depends on this: 28 bytes of local_ and 4 of size_, with alignas(8) keeping the total
// a multiple of 8.
static_assert(sizeof(SegmentText) == 32);

}  // namespace termui

template <>
struct std::hash<termui::SegmentText> {
  // Hashes the bytes as a string_view, so a SegmentText hashes like a std::string_view of the same
  // bytes.
  std::size_t operator()(const termui::SegmentText& t) const noexcept { return std::hash<std::string_view>{}(t.view()); }
};
