// Real files in a fresh temporary folder per test, and containers made with the real zlib.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

// A temporary folder that lives as long as the test; the platform layer's test seam is cleared
// before and after each test.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  std::filesystem::path dir_;
};

Bytes ReadAll(const std::string& path);
void WriteAll(const std::string& path, const Bytes& data);
// `n` bytes that compress well, or (incompressible) that zlib cannot shrink.
Bytes Text(std::size_t n);
Bytes Noise(std::size_t n, std::uint32_t seed = 1);
// A zlib stream made by compress2, optionally with a preset dictionary.
Bytes ZlibStream(const Bytes& data, int level = 6);
Bytes ZlibStreamWithDictionary(const Bytes& data, const Bytes& dictionary);
// An 8-byte little-endian header followed by `stream`.
Bytes Container(std::int64_t header, const Bytes& stream);
// A zlib stream of one stored block (hand-made, so that its layout in the file is known exactly).
Bytes StoredStream(const Bytes& data);

// The message of the Error that `f` raises, or "(no error)".
template <class F>
std::string ErrorOf(F f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}
