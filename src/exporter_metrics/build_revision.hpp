#pragma once
// The git commit this build was made from, as CMake found it; "unknown" when it found none.

#include <string_view>

namespace quenlor::exporter_metrics {

std::string_view buildRevision();

}  // namespace quenlor::exporter_metrics
