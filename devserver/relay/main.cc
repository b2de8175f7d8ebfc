// zw-transit-relay: the local transit relay for tests and the demo. Prints
// its address (host:port) as the first line of standard output once it
// listens, then relays until killed. Flags: devserver/README.md.
#include <boost/asio/io_context.hpp>
#include <exception>
#include <iostream>

#include "devserver/common/report.h"
#include "devserver/relay/options.h"
#include "devserver/relay/relay.h"

int main(int argc, char** argv) {
  auto options = devrelay::ParseOptions(argc, argv);
  if (!options) {
    std::cerr << "zw-transit-relay: " << options.error().Text() << "\n";
    return 2;
  }
  auto report = devserver::Report::Open(options->reportPath);
  if (!report) {
    std::cerr << "zw-transit-relay: " << report.error().Text() << "\n";
    return 1;
  }
  try {
    boost::asio::io_context io;
    namespace ip = boost::asio::ip;
    ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::make_address(options->host), options->port));
    std::cout << options->host << ":" << acceptor.local_endpoint().port() << std::endl;
    devrelay::Relay relay(*report, *options);
    async::Spawn(io.get_executor(), relay.Serve(acceptor));
    io.run();
  } catch (const std::exception& e) {
    std::cerr << "zw-transit-relay: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
