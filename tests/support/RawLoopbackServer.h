// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nuvrel {

// A TCP server on 127.0.0.1 and a free port that answers each request with bytes written by hand,
// for the responses an HTTP library will not make: a connection reset in mid-body, a status line
// of its own, garbage. One request per connection; a path without a script gets 404.
class RawLoopbackServer {
 public:
  // How the connection ends once the scripted bytes are sent.
  enum class Ending {
    close,  // an orderly close (FIN)
    reset,  // a reset (RST) shortly after the bytes
    hold,   // kept open, silent, until the client goes or the server stops
  };

  struct Reply {
    std::string bytes;
    Ending ending = Ending::close;
  };
  // Makes the reply to a request from its head (request line and headers) and its number among
  // the requests of its path, from 1.
  using Responder = std::function<Reply(const std::string& head, int number)>;

  RawLoopbackServer();
  ~RawLoopbackServer();
  RawLoopbackServer(const RawLoopbackServer&) = delete;
  RawLoopbackServer& operator=(const RawLoopbackServer&) = delete;

  void start();
  void stop();
  int port() const { return port_; }
  std::string url(const std::string& path) const;

  void respond(const std::string& path, std::string bytes, Ending ending = Ending::close);
  void respondWith(const std::string& path, Responder responder);
  int requestCount(const std::string& path) const;
  // The heads of the requests received for `path`, in order.
  std::vector<std::string> requests(const std::string& path) const;

 private:
  using Script = Reply;
  void acceptLoop();
  void serveConnection(int fd);
  // Waits until `fd` is readable or the server stops; false when it stops.
  bool waitReadable(int fd, int timeoutMs) const;

  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  int port_ = 0;
  std::thread acceptThread_;
  mutable std::mutex mutex_;
  std::map<std::string, Script> scripts_;
  std::map<std::string, Responder> responders_;
  std::map<std::string, std::vector<std::string>> heads_;
  std::map<std::string, int> counts_;
  std::vector<std::thread> connections_;
};

}  // namespace nuvrel
