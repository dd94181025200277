// The guarded read and the apply pipeline (not built yet: placeholder).
#include "change.h"

#include "main.h"

namespace nc {}  // namespace nc
