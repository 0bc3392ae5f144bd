#include "cli/cli.h"

int main(int argc, char** argv) {
  kuv::setArgs(argc, argv);
  kuv::resolveCommand();
  return 0;
}
