// The record is header-only; this unit keeps the library non-empty.
#include "error_code/error_code.h"
