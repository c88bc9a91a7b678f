// Any double through the report's formatters, with either separator. "%1.2f" must read back as the
// value rounded to two decimals; the elapsed time is always "hh:mm:ss" within one day. A value with no
// figure (not a number, infinite, milliseconds beyond the largest double) is the invalid-operation error,
// never text.
#include "cli/Format.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Error.h"

namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

void CheckFixed2(double value, char separator) {
  std::string text;
  try {
    text = FormatFixed2(value, separator);
  } catch (const Error& e) {
    if (std::isfinite(value) || std::strcmp(e.what(), "Invalid floating point operation") != 0) std::abort();
    return;
  }
  if (!std::isfinite(value)) std::abort();
  // -?digits, the separator, two digits.
  const std::size_t sep = text.size() - 3;
  if (text.size() < 4 || text[sep] != separator || !IsDigit(text[sep + 1]) || !IsDigit(text[sep + 2]))
    std::abort();
  for (std::size_t i = text[0] == '-' ? 1 : 0; i < sep; ++i)
    if (!IsDigit(text[i])) std::abort();
  if (text[0] == '-' && !std::signbit(value)) std::abort();
  std::string plain = text;
  plain[sep] = '.';
  const double back = std::strtod(plain.c_str(), nullptr);
  // Within half a hundredth, and the double nearest to the text where hundredths are below precision.
  if (std::fabs(back - value) > 0.005 + std::fabs(value) * 1e-15) std::abort();
}

void CheckElapsed(double days, char separator) {
  std::string text;
  try {
    text = FormatElapsed(days, separator);
  } catch (const Error& e) {
    // So many days that their milliseconds overflow have no figure either.
    const bool figure = std::isfinite(days * 86400000.0);
    if (figure || std::strcmp(e.what(), "Invalid floating point operation") != 0) std::abort();
    return;
  }
  if (!std::isfinite(days * 86400000.0)) std::abort();
  if (text.size() != 8 || text[2] != separator || text[5] != separator) std::abort();
  for (int i : {0, 1, 3, 4, 6, 7})
    if (!IsDigit(text[i])) std::abort();
  if (std::atoi(text.substr(0, 2).c_str()) > 23 || text[3] > '5' || text[6] > '5') std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < sizeof(double) + 1) return 0;
  double value;
  std::memcpy(&value, data, sizeof value);
  const char separator = data[sizeof value] & 1 ? ',' : '.';
  CheckFixed2(value, separator);
  CheckElapsed(value, separator == ',' ? '.' : ':');
  return 0;
}
