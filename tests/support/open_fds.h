// Counting this process's open descriptors, for tests that check a closed
// connection leaves nothing open (both ends of a loopback connection live in
// the test process).
#pragma once

#include <chrono>

namespace qos::testing {

// The entries of /proc/self/fd (the same few extra entries every time).
int OpenFds();

// Polls until no more descriptors are open than `baseline`, for at most `limit`.
bool FdsBackTo(int baseline, std::chrono::milliseconds limit);

}  // namespace qos::testing
