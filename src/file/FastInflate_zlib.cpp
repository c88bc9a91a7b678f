// The zlib build: no faster engine, zlib inflates everything.
#include "FastInflate.h"

std::unique_ptr<FastInflate> FastInflate::Create() {
  return nullptr;
}

std::string FastInflate::Name() {
  return {};
}
