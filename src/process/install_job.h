#pragma once
// Install jobs: each package file is installed by a forked child that runs
// the package engine with a pipe as its standard input, while the flow writes
// the file's bytes into the pipe. At most one job exists at a time.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>

#include "pkg/engine_entry.h"
#include "disk/install_context.h"

namespace qv {

// The running job's process id, -1 when none runs. Touched only by the parent.
extern pid_t installJobPid;

// What the job's child runs: the package engine's entry unless a caller
// (a test) names another with the same contract.
using InstallJobEntry = int (*)(const PreviousPackages& previousPackages, bool keepImage, bool quiet);

// Starts a job and returns the stream that feeds it, or nullptr when a job is
// already running or none could be started. engineFlag is the engine's quiet
// switch. The caller owns the stream until finishInstallJob.
FILE* startInstallJob(const PreviousPackages& previousPackages, bool keepImage, bool engineFlag,
                      InstallJobEntry entry = installFromStandardInput);

// Closes the stream (the job sees the end of its input) and waits for the
// job. Returns its raw wait status, or -1 when no job runs, the stream could
// not be closed or the wait failed.
int finishInstallJob(FILE* stream);

// Where the bytes of one file come from: up to capacity bytes per call, 0 at
// the end of the file, negative when the sender stopped answering. The
// installation protocol's readFileData on a session's transfer keeps this
// contract.
using BlockSource = std::function<int(uint8_t* buffer, size_t capacity)>;

// What a flow prints when feeding a job fails: when no job can be started,
// and when the source fails (after the job has ended when afterJob, before
// ending it otherwise). A job that stops taking data gives an empty line.
struct FeedMessages {
  const char* cannotStart;
  const char* sourceFailed;
  bool afterJob;
};

// Feeds one file from source into a new job whose engine prints only when
// verbose, in blocks of at most 4096 bytes. True when the whole file reached
// the job; failures are reported with messages.
bool feedInstallJob(const PreviousPackages& previousPackages, const BlockSource& source, bool keepImage,
                    bool verbose, const FeedMessages& messages, InstallJobEntry entry = installFromStandardInput);

// The network flow's feed: its messages, on the context's previous packages.
bool installFromSession(InstallContext& context, const BlockSource& source, bool keepImage, bool verbose,
                        InstallJobEntry entry = installFromStandardInput);

}  // namespace qv
