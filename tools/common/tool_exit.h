#pragma once
// The exit statuses of every tool: 0 success, 1 failure, 2 bad usage.
namespace qv {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

}  // namespace qv
