// Records (not built yet: placeholder).
#include "records.h"

namespace nc {}  // namespace nc
