// lpk: makes, signs, inspects and verifies the installer's package files,
// installs them into directory trees and tells what a tree holds.
#include "commands.h"

int main(int argc, char** argv) { return qv::runTool(qv::lpkTool(), argc, argv); }
