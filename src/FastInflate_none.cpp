/*
 * Supplies no faster engine: Create gives null, Name an empty string.
 */
#include "FastInflate.h"

std::unique_ptr<FastInflate> FastInflate::Create() {
  return nullptr;
}

std::string FastInflate::Name() {
  return {};
}
