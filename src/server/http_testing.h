// A seam of the HTTP layer for tests: faults injected where the layer's own code runs.
#pragma once

#include <cstdint>

namespace torvesk::http_testing {

// The next `count` body-read completions (a piece of a body arrived) fail as if memory ran out,
// so that a test can check that such a fault closes the connection and releases the worker that
// waits on the read. Any thread.
void fail_body_reads(int count);

// The budget of bodies being read (kPrereadBudgetBytes unless set), so that a test can fill it
// with a few connections. Any thread; 0 restores the default.
void set_body_budget(std::uint64_t bytes);

// The next `count` accepted connections fail to get their session, as if memory ran out, so that
// a test can check that the connection is closed and its place in the connection counts given
// back. Any thread.
void fail_session_starts(int count);

}  // namespace torvesk::http_testing
