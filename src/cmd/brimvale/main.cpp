// Process entry: command line, loggers, configuration, the Service, the interrupt, exit status.

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "config/config.hpp"
#include "runtime/runtime.hpp"
#include "service/service.hpp"
#include "util/allocator.hpp"
#include "util/flags.hpp"
#include "util/logging.hpp"

using namespace brimvale;

namespace {
[[noreturn]] void finish(int status) {
    util::Sink::out().flush();
    util::Sink::err().flush();
    std::exit(status);
}
// The serving threads: one per core unless configured, and never more than database
// connections, since each thread's requests need connections of their own.
std::size_t workerCount(const config::Globals& globals) {
    std::size_t n = globals.workerThreads;
    if (n == 0) n = config::defaultWorkerThreads(std::thread::hardware_concurrency(), globals.dbMaxConns);
    return std::max<std::size_t>(1, std::min(n, globals.dbMaxConns));
}

// Runs the service until the interrupt. The worker threads are stopped before anything that
// lives on them (the database pools, the listeners' sockets) is destroyed.
int serve(const config::Config& cfg, const config::Globals& globals, util::Logger& logger,
          runtime::Interrupts& interrupts) {
    runtime::Workers workers(workerCount(globals));
    runtime::Listeners listeners(workers);
    service::Service svc(cfg, globals, logger);
    if (auto st = svc.Open(workers, listeners); !st) {
        util::Sink::err().write(fmt::format("Failed to start service: {}\n", st.error().detailed()));
        workers.stop();
        return 1;
    }

    interrupts.wait();

    util::default_logger().info("service exiting");
    auto st = svc.Close();
    workers.stop();
    if (!st) {
        util::default_logger().log(util::Level::fatal, "Error stopping service: " + st.error().detailed());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    util::tune_allocator();
    // The interrupt is taken over before anything else starts, so an early Ctrl-C is not lost.
    runtime::Interrupts interrupts;

    util::FlagResult flags = util::parse_flags(argc, argv);
    if (flags.action == util::FlagResult::exit) {
        util::Sink::err().write(flags.stderr_text);
        finish(flags.status);
    }

    util::Logger logger = util::NewLogger();

    config::Globals globals = config::readGlobals();

    auto cfg = config::LoadConfig(config::envPrefix);
    if (!cfg) logger.fatal("Error reading config: " + cfg.error().detailed());
    auto metricsPort = config::readMetricsPort();
    if (!metricsPort) logger.fatal("Error reading config: " + metricsPort.error().detailed());
    globals.metricsPort = *metricsPort;

    util::Sink::out().write(fmt::format("Config: {}\n", config::Encode(*cfg)));

    finish(serve(*cfg, globals, logger, interrupts));
}
