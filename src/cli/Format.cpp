#include "cli/Format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "Error.h"

namespace {

constexpr std::int64_t kMsPerDay = 86400000;

std::string TwoDigits(std::int64_t n) {
  return {static_cast<char>('0' + n / 10), static_cast<char>('0' + n % 10)};
}

}  // namespace

std::string FormatElapsed(double days, char timeSeparator) {
  // In doubles first: a count of days too large for 64-bit milliseconds still has a time of day.
  const double wholeMs = std::fabs(std::round(days * kMsPerDay));
  if (!std::isfinite(wholeMs)) throw Error("Invalid floating point operation");
  const auto ms = static_cast<std::int64_t>(std::fmod(wholeMs, kMsPerDay));
  const std::int64_t seconds = ms / 1000;
  return TwoDigits(seconds / 3600) + timeSeparator + TwoDigits(seconds / 60 % 60) + timeSeparator +
         TwoDigits(seconds % 60);
}

std::string FormatFixed2(double value, char decimalSeparator) {
  if (!std::isfinite(value)) throw Error("Invalid floating point operation");
  // The shortest decimal form that reads back as this value, in plain digits: at most 309 digits
  // before the point, or 324 after it.
  char buffer[400];
  const char* end =
      std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::fixed).ptr;
  const std::string_view digits(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t point = digits.find('.');
  std::string whole(digits.substr(0, point));
  std::string fraction = point == std::string_view::npos ? "" : std::string(digits.substr(point + 1));
  fraction.resize(std::max<std::size_t>(fraction.size(), 3), '0');

  // Round half away from zero at the second decimal, carrying as far as needed.
  std::string kept = whole + fraction.substr(0, 2);
  if (fraction[2] >= '5') {
    std::size_t i = kept.size();
    while (i > 0 && kept[i - 1] == '9') kept[--i] = '0';
    if (i == 0)
      kept.insert(kept.begin(), '1');
    else
      ++kept[i - 1];
  }
  std::string text = value < 0 ? "-" : "";
  text += kept.substr(0, kept.size() - 2);
  text += decimalSeparator;
  text += kept.substr(kept.size() - 2);
  return text;
}
