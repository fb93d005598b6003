#pragma once
// make-media's subcommands; each takes the arguments after its own name and
// returns the exit status (0 done, 1 failed, 2 bad usage).
namespace qv {

int runNetbootCommand(int argc, char** argv);
int runDiskCommand(int argc, char** argv);
int runDriversCommand(int argc, char** argv);
int runDemoPackagesCommand(int argc, char** argv);
int runIsoCommand(int argc, char** argv);
int runStagingCommand(int argc, char** argv);

}  // namespace qv
