// The setup report: what this member needs before it can work.
#pragma once

#include <string>

#include "errors.h"

namespace nc {

// How setup quotes an error of the API.
[[nodiscard]] std::string errorWords(const error& e);

}  // namespace nc
