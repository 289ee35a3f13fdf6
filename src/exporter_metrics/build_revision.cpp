/*
 * Hands out the revision text fixed at compile time through QUENLOR_REVISION.
 */
#include "exporter_metrics/build_revision.hpp"

namespace quenlor::exporter_metrics {

std::string_view buildRevision() {
  return QUENLOR_REVISION;
}

}  // namespace quenlor::exporter_metrics
