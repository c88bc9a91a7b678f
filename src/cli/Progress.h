// A progress line on standard error for a person watching a terminal: shown once a run has taken more
// than a second, updated a few times a second, cleared at the end. Nothing at all goes to standard
// error when it is not a terminal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class Progress {
 public:
  // `verb` starts the line: "Packing", "Extracting".
  explicit Progress(std::string_view verb);
  ~Progress();  // clears the line, so that the console's own lines start clean
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // "<verb>: 42% (1234 of 2938 MiB)", or without a total of bytes "<verb>: 42% (1234 MiB)", where the
  // share is `shareDone` of `shareTotal`; with no share (a total of 0) "<verb>: 1234 MiB". Cheap when
  // no line is due.
  void Update(std::int64_t shareDone, std::int64_t shareTotal, std::int64_t bytes,
              std::int64_t totalBytes = -1) {
    if (Enabled && Due()) Show(shareDone, shareTotal, bytes, totalBytes);
  }

 private:
  bool Due();
  void Show(std::int64_t shareDone, std::int64_t shareTotal, std::int64_t bytes, std::int64_t totalBytes);

  std::string Verb;
  bool Enabled;
  double Delay;
  double Start;
  double Last = 0;
  std::size_t Shown = 0;
};
