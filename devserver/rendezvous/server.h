// The rendezvous server's accept loop: one Session per connection, all on
// the caller's io_context, until the process ends.
#ifndef ZW_DEVSERVER_RENDEZVOUS_SERVER_H_
#define ZW_DEVSERVER_RENDEZVOUS_SERVER_H_

#include <boost/asio/ip/tcp.hpp>

#include "devserver/common/report.h"
#include "devserver/rendezvous/options.h"
#include "internal/async/task.h"

namespace devrendezvous {

// Accepts connections on acceptor (already listening) for ever. report and
// options must outlive the loop.
async::Task<void> Serve(boost::asio::ip::tcp::acceptor& acceptor, devserver::Report& report, const Options& options);

}  // namespace devrendezvous

#endif  // ZW_DEVSERVER_RENDEZVOUS_SERVER_H_
