#pragma once
// How much of the machine a pass takes for its workers.
namespace norvelle::processing {

// Bounds the decoded pixels compressed at once for `workers` workers and
// returns how many threads prepare cells.
int apply_memory_policy(int workers);

}  // namespace norvelle::processing
