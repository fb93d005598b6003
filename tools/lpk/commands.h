#pragma once
// The tool's subcommands; each takes the arguments after its own name.
namespace qv {

int runKeygen(int argc, char** argv);
int runBuild(int argc, char** argv);
int runBundle(int argc, char** argv);
int runInfo(int argc, char** argv);
int runVerify(int argc, char** argv);
int runInstall(int argc, char** argv);

}  // namespace qv
