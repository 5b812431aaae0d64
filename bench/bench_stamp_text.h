// The hand-written "yyyy-mm-dd hh:nn:ss" formatter the time-stamp-to-text
// benchmarks measure the library against: digits written straight into a
// stack buffer, the text kept as a caller would keep it (a string, so the
// compiler cannot drop the work).
#pragma once

#include <string>

#include "stan/nzQKStanDate.h"

namespace qk {

inline std::string BenchStampTextByHand(const TQKTimeStamp& t) {
  char b[19];
  auto put = [&](int at, unsigned v, int w) {
    for (int k = w - 1; k >= 0; --k, v /= 10) b[at + k] = char('0' + v % 10);
  };
  put(0, unsigned(t.year), 4);
  b[4] = '-';
  put(5, t.month, 2);
  b[7] = '-';
  put(8, t.day, 2);
  b[10] = ' ';
  put(11, t.hour, 2);
  b[13] = ':';
  put(14, t.minute, 2);
  b[16] = ':';
  put(17, t.second, 2);
  return std::string(b, sizeof b);
}

}  // namespace qk
