// A scratch file for fuzz targets that must go through real files: one per process, in the temporary
// folder, removed when the process ends. A harness that cannot write it stops loudly: that is no finding
// about the code under test, and fuzzing on without the file would test nothing.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

inline std::string ScratchPath(const char* name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/qx4-fuzz-" +
         std::to_string(static_cast<long>(getpid())) + "-" + name;
}

class ScratchFile {
 public:
  explicit ScratchFile(const char* name) : path_(ScratchPath(name)) {}
  ~ScratchFile() { std::remove(path_.c_str()); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  const std::string& Path() const { return path_; }

  void Write(const std::uint8_t* data, std::size_t size) const {
    std::FILE* file = std::fopen(path_.c_str(), "wb");
    if (file == nullptr || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0) {
      std::perror(path_.c_str());
      std::abort();
    }
  }

 private:
  std::string path_;
};

}  // namespace fuzz
