#include "server/server.hpp"

#include "platform/runtime.hpp"
#include "server/startup.hpp"

int program_main(int argc, char** argv) {
  try {
    Runtime::initialize();
    const StartupOptions options = startup(argc, argv);
    static_cast<void>(options);
    // Until the application is assembled here, the gateway serves nothing and waits for a
    // signal.
    Runtime::run();
  } catch (...) {
    report_failure(std::current_exception());
  }
  return 0;
}
