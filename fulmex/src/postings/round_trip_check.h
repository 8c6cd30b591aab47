// Test helper: random postings for every record option, written by the
// field serializer and read back by the readers, checked against a model
// (documents, frequencies, positions, downgraded requests, seeks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fulmex::postings {

// Two terms (with and without frequencies) per document count in `counts`,
// frequencies up to `max_tf`; failures are reported as test failures.
void check_round_trip(uint32_t seed, const std::vector<size_t>& counts, uint32_t max_tf);

}  // namespace fulmex::postings
