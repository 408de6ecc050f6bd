// Placeholder: truncated-normal unit quantities and their solver.

#include "../internal.h"
