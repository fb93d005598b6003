#pragma once
// The network installation flow run inside a sandbox's body, for the tests
// of the whole flow.

namespace qv::test {

constexpr int kFlowStillRunning = 122;

// Runs the flow in a child of the body, so that a flow that hangs is ended
// after seconds (the body, the namespace's first process, cannot be killed
// from inside). Standard input is a pipe nobody writes to, unless
// keyPressed: then a key waits in it. Returns 0 when the flow returned
// true, 1 when false, kFlowStillRunning when it was ended, 120 and above
// when it could not be run.
int runNetworkFlow(bool keyPressed, int seconds);

}  // namespace qv::test
