// ws-welcome: the floor of a text transfer's latency: a bare WebSocket
// connect to the rendezvous server and the read of its welcome, repeated,
// in one process. Prints the median and the minimum in milliseconds.
//
//   ws-welcome ws://127.0.0.1:PORT/v1 RUNS
#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Tcp = boost::asio::ip::tcp;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: ws-welcome URL RUNS\n");
    return 2;
  }
  std::string url = argv[1];
  int runs = std::stoi(argv[2]);
  // ws://HOST:PORT/PATH
  auto rest = url.substr(5);
  auto slash = rest.find('/');
  auto hostport = rest.substr(0, slash);
  auto path = rest.substr(slash);
  auto colon = hostport.rfind(':');
  auto host = hostport.substr(0, colon);
  auto port = hostport.substr(colon + 1);

  std::vector<double> ms;
  boost::asio::io_context io;
  Tcp::resolver resolver(io);
  auto endpoints = resolver.resolve(host, port);
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    websocket::stream<Tcp::socket> ws(io);
    boost::asio::connect(ws.next_layer(), endpoints);
    ws.handshake(hostport, path);
    beast::flat_buffer buf;
    ws.read(buf);
    auto took = std::chrono::steady_clock::now() - start;
    ms.push_back(std::chrono::duration<double, std::milli>(took).count());
    beast::error_code ec;
    ws.close(websocket::close_code::normal, ec);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%.3f %.3f\n", ms[ms.size() / 2], ms.front());
  return 0;
}
