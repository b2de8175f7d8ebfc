// zw-rendezvous-server: the local rendezvous server for tests and the demo.
// Prints its URL as the first line of standard output once it listens, then
// serves until killed. Flags: devserver/README.md.
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <exception>
#include <iostream>

#include "devserver/common/report.h"
#include "devserver/rendezvous/options.h"
#include "devserver/rendezvous/server.h"

int main(int argc, char** argv) {
  auto options = devrendezvous::ParseOptions(argc, argv);
  if (!options) {
    std::cerr << "zw-rendezvous-server: " << options.error().Text() << "\n";
    return 2;
  }
  auto report = devserver::Report::Open(options->reportPath);
  if (!report) {
    std::cerr << "zw-rendezvous-server: " << report.error().Text() << "\n";
    return 1;
  }
  try {
    boost::asio::io_context io;
    namespace ip = boost::asio::ip;
    ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::make_address(options->host), options->port));
    std::cout << "ws://" << options->host << ":" << acceptor.local_endpoint().port() << "/v1" << std::endl;
    async::Spawn(io.get_executor(), devrendezvous::Serve(acceptor, *report, *options));
    io.run();
  } catch (const std::exception& e) {
    std::cerr << "zw-rendezvous-server: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
