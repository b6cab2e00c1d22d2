// Process entry: command line, loggers, configuration, the Service, the interrupt, exit status.

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdlib>

#include "config/config.hpp"
#include "service/service.hpp"
#include "util/allocator.hpp"
#include "util/flags.hpp"
#include "util/logging.hpp"

namespace asio = boost::asio;
using namespace brimvale;

namespace {
[[noreturn]] void finish(int status) {
    util::Sink::out().flush();
    util::Sink::err().flush();
    std::exit(status);
}
// Runs the service until the interrupt; the Service is destroyed (its worker threads joined)
// before the process exits.
int serve(const config::Config& cfg, util::Logger& logger, asio::io_context& signals_io,
          asio::signal_set& interrupts) {
    service::Service svc(cfg, logger);
    if (auto st = svc.Open(); !st) {
        util::Sink::err().write(fmt::format("Failed to start service: {}\n", st.error().detailed()));
        return 1;
    }

    // Wait for the first interrupt; later ones stay queued on the set and are ignored.
    interrupts.async_wait([](const boost::system::error_code&, int) {});
    signals_io.run_one();

    util::default_logger().info("service exiting");
    if (auto st = svc.Close(); !st) {
        util::default_logger().log(util::Level::fatal, "Error stopping service: " + st.error().detailed());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    util::tune_allocator();
    // The interrupt is taken over before anything else starts, so an early Ctrl-C is not lost.
    asio::io_context signals_io(1);
    asio::signal_set interrupts(signals_io, SIGINT);

    util::FlagResult flags = util::parse_flags(argc, argv);
    if (flags.action == util::FlagResult::exit) {
        util::Sink::err().write(flags.stderr_text);
        finish(flags.status);
    }

    util::Logger logger = util::NewLogger();

    service::globals.defWatchlistTTLDays = config::readDefWatchlistTTLDays();
    service::globals.loginHeader = config::readLoginHeader();
    service::globals.dbMaxConns = config::readDbMaxConns();
    service::globals.workerThreads = config::readWorkerThreads();
    service::globals.maxConnections = config::readMaxConnections();
    service::globals.headerMemory = config::readHeaderMemory();
    service::globals.uploadMemory = config::readUploadMemory();

    auto cfg = config::LoadConfig(config::envPrefix);
    if (!cfg) logger.fatal("Error reading config: " + cfg.error().detailed());
    auto metricsPort = config::readMetricsPort();
    if (!metricsPort) logger.fatal("Error reading config: " + metricsPort.error().detailed());
    service::globals.metricsPort = *metricsPort;

    util::Sink::out().write(fmt::format("Config: {}\n", config::Encode(*cfg)));

    finish(serve(*cfg, logger, signals_io, interrupts));
}
