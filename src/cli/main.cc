#include <exception>
#include <new>

#include "cli/cli.h"
#include "cli/console.h"
#include "cli/output.h"

namespace {

constexpr const char* outOfMemory = "Out of memory";

// A failed allocation that no caller could catch (on a helper thread, or
// through a function that may not throw) ends the process with the same
// report as one on the main thread, never with an abort.
[[noreturn]] void onTerminate() {
  if (auto pending = std::current_exception()) {
    try {
      std::rethrow_exception(pending);
    } catch (const std::bad_alloc&) {
      kuv::fatal(outOfMemory);
    } catch (...) {
    }
  }
  std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  // Descriptors 0, 1 and 2 that the caller closed would otherwise go to the
  // first files kuv opens, and its output into them.
  kuv::sys::openClosedStandardDescriptors();
  // Output that nobody reads any more is no reason to stop halfway through
  // removing or installing a package.
  kuv::sys::ignoreBrokenPipes();
  std::set_terminate(onTerminate);
  try {
    kuv::resolveCommand(argc, argv);
  } catch (const std::bad_alloc&) {
    kuv::fatal(outOfMemory);
  }
  return 0;
}
