#include "cli/cli.h"
#include "core/sys.h"

int main(int argc, char** argv) {
  // Output that nobody reads any more is no reason to stop halfway through
  // removing or installing a package.
  kuv::sys::ignoreBrokenPipes();
  kuv::setArgs(argc, argv);
  kuv::resolveCommand();
  return 0;
}
