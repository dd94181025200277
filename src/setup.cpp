// The setup report (not built yet: placeholder).
#include "setup.h"

#include "main.h"

namespace nc {

std::string plugin::setup() { return "Namecheap setup: not built yet."; }

}  // namespace nc
