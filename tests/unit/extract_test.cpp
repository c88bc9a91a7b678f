#include "extract/extract.h"
#include "test_support.h"
