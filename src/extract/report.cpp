/*
 * Turns a run's elapsed days and byte counts into four printed lines, with Divide guarding the
 * three quotients and the cli formatters writing the numbers.
 */
#include "extract/report.h"

#include "Error.h"
#include "cli/Format.h"

namespace extract {
namespace {

// Division that raises instead of giving an infinity or not-a-number.
double Divide(double dividend, double divisor) {
  if (divisor == 0) {
    if (dividend == 0) throw Error("Invalid floating point operation");
    throw Error("Floating point division by zero");
  }
  return dividend / divisor;
}

}  // namespace

void Report(double elapsedDays, std::int64_t bytesCopied, std::int64_t inputDiskSize, Separators separators,
            const std::function<void(std::string_view)>& print) {
  print("Extract time: " + FormatElapsed(elapsedDays, separators.time));
  // Days times 86400 are seconds, so bytes divided by this are MiB per second: 10485760 bytes in 2
  // seconds give 5.00.
  const double denominator = elapsedDays * 86400 * 1024 * 1024;
  const double inputSpeed = Divide(static_cast<double>(inputDiskSize), denominator);
  const double outputSpeed = Divide(static_cast<double>(bytesCopied), denominator);
  // Output over input, so 3000 bytes from a 1000-byte container print as 300.00%.
  const double ratio = Divide(static_cast<double>(bytesCopied), static_cast<double>(inputDiskSize)) * 100;
  print("Input  speed: " + FormatFixed2(inputSpeed, separators.decimal) + " MB/Sec");
  print("Output speed: " + FormatFixed2(outputSpeed, separators.decimal) + " MB/Sec");
  print("In/Out ratio: " + FormatFixed2(ratio, separators.decimal) + "%");
}

}  // namespace extract
