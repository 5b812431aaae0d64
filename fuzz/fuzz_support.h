// Helpers shared by the libFuzzer targets: splitting one input into parts
// and stopping loudly when a property of the library does not hold.
//
// A target treats library errors (EQKError and its family) as expected
// answers to bad input. Anything else is a finding: a crash or sanitizer
// report, a hang (libFuzzer's -timeout), or a broken property, reported
// through QK_FUZZ_CHECK, which prints the property and aborts so that
// libFuzzer saves the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#define QK_FUZZ_CHECK(cond)                                                           \
  do {                                                                                \
    if (!(cond)) {                                                                    \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                   \
    }                                                                                 \
  } while (0)

namespace qk::fuzz {

// Reads the input front to back: single bytes for choices, the rest as text.
class TFuzzInput {
 public:
  TFuzzInput(const uint8_t* data, size_t size) noexcept
      : text_(reinterpret_cast<const char*>(data), size) {}
  // The next byte (0 when the input is used up).
  uint8_t Byte() noexcept {
    if (text_.empty()) return 0;
    uint8_t b = uint8_t(text_[0]);
    text_.remove_prefix(1);
    return b;
  }
  // The text up to the next `sep` (or all that is left), without the separator.
  std::string_view Part(char sep) noexcept {
    size_t p = text_.find(sep);
    std::string_view r = text_.substr(0, p);
    text_.remove_prefix(p == std::string_view::npos ? text_.size() : p + 1);
    return r;
  }
  std::string_view Rest() noexcept {
    std::string_view r = text_;
    text_ = {};
    return r;
  }
  bool Empty() const noexcept { return text_.empty(); }

 private:
  std::string_view text_;
};

// The parts of `text` between separators (an empty text gives one empty part).
inline std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> r;
  for (;;) {
    size_t p = text.find(sep);
    r.push_back(text.substr(0, p));
    if (p == std::string_view::npos) return r;
    text.remove_prefix(p + 1);
  }
}

}  // namespace qk::fuzz
