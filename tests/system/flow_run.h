#pragma once
// An installation flow run inside a sandbox's body, for the tests of whole
// flows.
#include <functional>
#include <string>

namespace qv::test {

constexpr int kFlowStillRunning = 122;

// Runs flow in a child of the body, so that a flow that hangs is ended
// after seconds (the body, the namespace's first process, cannot be killed
// from inside). Standard input is a pipe holding keys and then its end.
// Returns 0 when the flow returned true, 1 when false, kFlowStillRunning
// when it was ended, 120 and above when it could not be run.
int runFlow(const std::function<bool()>& flow, const std::string& keys, int seconds);

// The network flow on a fresh context. Standard input is a pipe nobody
// writes to, unless keyPressed: then a key waits in it.
int runNetworkFlow(bool keyPressed, int seconds);

}  // namespace qv::test
