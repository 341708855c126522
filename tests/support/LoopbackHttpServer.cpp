// SPDX-License-Identifier: MIT
#include "support/LoopbackHttpServer.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cstdlib>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/TestCertificate.h"

namespace nuvrel {
namespace {

constexpr uint64_t kPatternPeriod = 251;  // prime, so that a body shifted by any small offset shows
constexpr size_t kProviderChunk = 256 * 1024;

// kProviderChunk pattern bytes from any phase of the pattern, without copying.
const char* patternFrom(uint64_t offset) {
  // Built once, on first use. The extra period lets a start at any phase still have kProviderChunk
  // readable bytes after it: offset 1000 starts at 1000 % 251 = 247, and 247 + 262144 is within
  // the block's 262395 bytes.
  static const std::string block = [] {
    std::string bytes(kProviderChunk + kPatternPeriod, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % kPatternPeriod);
    return bytes;
  }();
  return block.data() + offset % kPatternPeriod;
}

// httplib listens with a backlog of 5: beyond that, connections made at once wait for SYN
// retransmissions (a second and more). Listening again on the same socket only raises it.
void widenBacklog(int port) {
  DIR* fds = ::opendir("/proc/self/fd");
  if (!fds) return;
  while (dirent* entry = ::readdir(fds)) {
    int fd = std::atoi(entry->d_name);
    // Skips the standard streams and the descriptor that reads this directory. The entries "." and
    // ".." become 0 in atoi, so they drop out here too.
    if (fd <= 2 || fd == ::dirfd(fds)) continue;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    int listening = 0;
    socklen_t optionLength = sizeof listening;
    // Accepted connections have the same local port as their listener, so the port alone is not
    // enough: SO_ACCEPTCONN picks out the socket that listens.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET &&
        ntohs(address.sin_port) == port &&
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optionLength) == 0 && listening) {
      ::listen(fd, 1024);
    }
  }
  ::closedir(fds);
}

}  // namespace

// Held through a pointer, so its address stays fixed for the routes and the server thread, which
// keep a raw State*. They must not outlive it, which is why the destructor stops and joins first.
struct LoopbackHttpServer::State {
  std::unique_ptr<httplib::Server> server;
  bool https = false;
  std::thread thread;
  int port = 0;

  // Guards routes, counts, stopping and releases, which the test's thread and httplib's workers
  // share. `changed` is notified after stopping or releases changes.
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, Handler> routes;
  std::map<std::string, int> counts;
  bool stopping = false;
  uint64_t releases = 0;

  // Sleeps up to `duration`; false when the server stops meanwhile.
  bool pause(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(mutex);
    // wait_for returns the predicate's value, so a full sleep gives false and a stop gives true;
    // the negation turns that into "may go on".
    return !changed.wait_for(lock, duration, [&] { return stopping; });
  }

  void waitForRelease() {
    std::unique_lock<std::mutex> lock(mutex);
    // Compares with the count seen on entry, so one release frees the waiters already here, while
    // a stall that begins later waits for the next. With 2 releases seen, the wait ends when the
    // count becomes 3.
    uint64_t seen = releases;
    changed.wait(lock, [&] { return stopping || releases != seen; });
  }

  void dispatch(const httplib::Request& request, httplib::Response& response) {
    Handler handler;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Counted before the lookup, so a request that ends in 404 for want of a route counts too.
      ++counts[request.path];
      auto it = routes.find(request.path);
      // The handler is copied so that it can run after the lock is dropped. serve() may then
      // replace the route meanwhile, and a slow handler does not hold up other requests.
      if (it != routes.end()) handler = it->second;
    }
    if (!handler) {
      response.status = 404;
      response.set_content("no route for " + request.path, "text/plain");
      return;
    }
    handler(request, response);
  }
};

LoopbackHttpServer::LoopbackHttpServer() : state_(std::make_unique<State>()) {
  state_->server = std::make_unique<httplib::Server>();
}

LoopbackHttpServer::LoopbackHttpServer(const TestCertificate& certificate) : state_(std::make_unique<State>()) {
  state_->server = std::make_unique<httplib::SSLServer>(certificate.certificateFile.c_str(),
                                                        certificate.privateKeyFile.c_str());
  state_->https = true;
  // httplib reports an unusable certificate or key through is_valid() and does not throw, so it is
  // checked here, before a test tries to connect.
  if (!state_->server->is_valid()) throw std::runtime_error("the HTTPS test server rejected its certificate");
}

LoopbackHttpServer::~LoopbackHttpServer() { stop(); }

void LoopbackHttpServer::start() {
  auto& server = *state_->server;
  // Enough workers that transfers waiting on a kept-alive connection never starve the others.
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  // An idle kept-alive connection gives its worker back after one second.
  server.set_keep_alive_timeout(1);
  State* state = state_.get();  // the server and its routes live inside the state
  // The pattern matches every path, and the table is read at request time, so routes can be added
  // or replaced while the server runs.
  server.Get(".*", [state](const httplib::Request& request, httplib::Response& response) {
    state->dispatch(request, response);
  });
  // Binding before the thread starts makes the port known to this thread and gives widenBacklog a
  // listening socket to find.
  state_->port = server.bind_to_any_port("127.0.0.1");
  if (state_->port <= 0) throw std::runtime_error("the test server could not bind 127.0.0.1");
  widenBacklog(state_->port);
  state_->thread = std::thread([state] { state->server->listen_after_bind(); });
  // httplib ignores a stop that comes before its loop runs, so return only once it does.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server.is_running()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the test server did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void LoopbackHttpServer::stop() {
  // Nothing to do if the server never started or has already stopped, so the destructor may follow
  // an explicit stop().
  if (!state_->thread.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Set and announced before the join: a worker asleep in pause() or waitForRelease() would
    // otherwise keep the server's thread from ending. The lock keeps the change from slipping
    // between a waiter's check and its sleep.
    state_->stopping = true;
  }
  state_->changed.notify_all();
  state_->server->stop();
  state_->thread.join();
}

int LoopbackHttpServer::port() const { return state_->port; }

std::string LoopbackHttpServer::url(const std::string& path) const {
  return std::string(state_->https ? "https" : "http") + "://127.0.0.1:" + std::to_string(state_->port) + path;
}

char LoopbackHttpServer::patternByte(uint64_t offset) { return static_cast<char>(offset % kPatternPeriod); }

std::string LoopbackHttpServer::patternBytes(size_t size, uint64_t offset) {
  std::string bytes;
  bytes.reserve(size);
  while (bytes.size() < size) {
    // patternFrom vouches for no more than kProviderChunk bytes, so longer results are joined from
    // pieces. Each piece takes its phase from the absolute offset: from offset 0, the second
    // starts at 262144 % 251 = 100, just where the first left off.
    size_t n = std::min(kProviderChunk, size - bytes.size());
    bytes.append(patternFrom(offset + bytes.size()), n);
  }
  return bytes;
}

void LoopbackHttpServer::serve(const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // A later call for the same path replaces the earlier handler; the path's request count carries
  // on.
  state_->routes[path] = std::move(handler);
}

void LoopbackHttpServer::serveBytes(const std::string& path, std::string body, const std::string& contentType) {
  serve(path, [body = std::move(body), contentType](const httplib::Request&, httplib::Response& response) {
    response.set_content(body, contentType);
  });
}

void LoopbackHttpServer::serveFile(const std::string& path, const std::filesystem::path& file,
                                   const std::string& contentType) {
  serve(path, [file, contentType](const httplib::Request&, httplib::Response& response) {
    // Opened anew for each request, so a file that is missing then gives 404 even if it existed
    // when the route was made. The descriptor stays open until httplib calls the releaser below.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      response.status = 404;
      return;
    }
    auto size = static_cast<size_t>(std::filesystem::file_size(file));
    // The provider runs after this handler has returned, so the buffer is owned by the closure and
    // not by the stack.
    auto buffer = std::make_shared<std::vector<char>>(kProviderChunk);
    response.set_content_provider(
        size, contentType,
        [fd, buffer](size_t offset, size_t length, httplib::DataSink& sink) {
          // Reads at the offset httplib asks for, so the descriptor's own position does not
          // matter. An error, or an end of file before the announced size, returns false and
          // breaks off the response.
          ssize_t n = ::pread(fd, buffer->data(), std::min(length, buffer->size()), static_cast<off_t>(offset));
          return n > 0 && sink.write(buffer->data(), static_cast<size_t>(n));
        },
        [fd](bool) { ::close(fd); });
  });
}

void LoopbackHttpServer::serveGenerated(const std::string& path, uint64_t size) {
  serve(path, [size](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(static_cast<size_t>(size), "application/octet-stream",
                                  [](size_t offset, size_t length, httplib::DataSink& sink) {
                                    // The phase follows from the offset alone, so a body of any
                                    // size needs no storage, and a request for a later range gets
                                    // the same bytes as the whole body has there.
                                    return sink.write(patternFrom(offset), std::min(length, kProviderChunk));
                                  });
  });
}

void LoopbackHttpServer::serveStatus(const std::string& path, int status, std::string body) {
  serve(path, [status, body = std::move(body)](const httplib::Request&, httplib::Response& response) {
    response.status = status;
    response.set_content(body, "text/plain");
  });
}

void LoopbackHttpServer::serveRedirect(const std::string& path, const std::string& location, int status) {
  serve(path, [location, status](const httplib::Request&, httplib::Response& response) {
    response.status = status;
    response.set_header("Location", location);
  });
}

void LoopbackHttpServer::serveChunked(const std::string& path, std::string body, size_t chunkSize) {
  auto shared = std::make_shared<const std::string>(std::move(body));
  serve(path, [shared, chunkSize](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("application/octet-stream",
                                          [shared, chunkSize](size_t offset, httplib::DataSink& sink) {
                                            // No length is announced, so done() is what ends the
                                            // body. Ten bytes with a chunkSize of 4 go out as 4, 4
                                            // and 2, and the call at offset 10 finishes; an empty
                                            // body finishes at the first call.
                                            if (offset >= shared->size()) {
                                              sink.done();
                                              return true;
                                            }
                                            size_t n = std::min(chunkSize, shared->size() - offset);
                                            return sink.write(shared->data() + offset, n);
                                          });
  });
}

void LoopbackHttpServer::serveShortBody(const std::string& path, std::string sent, uint64_t announcedLength) {
  auto shared = std::make_shared<const std::string>(std::move(sent));
  serve(path, [shared, announcedLength](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(static_cast<size_t>(announcedLength), "application/octet-stream",
                                  [shared](size_t offset, size_t, httplib::DataSink& sink) {
                                    // Refusing to go on makes the server close the connection.
                                    if (offset >= shared->size()) return false;
                                    // Sends all that is left whatever length is asked for, so
                                    // `announcedLength` must be no less than the size of `sent`.
                                    // With 100 bytes sent and 1000 announced, the client is left
                                    // 900 short.
                                    return sink.write(shared->data() + offset, shared->size() - offset);
                                  });
  });
}

void LoopbackHttpServer::serveStall(const std::string& path, std::string sent, uint64_t announcedLength) {
  auto shared = std::make_shared<const std::string>(std::move(sent));
  State* state = state_.get();  // the server and its routes live inside the state
  serve(path, [shared, announcedLength, state](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(static_cast<size_t>(announcedLength), "application/octet-stream",
                                  [shared, state](size_t offset, size_t, httplib::DataSink& sink) {
                                    if (offset < shared->size()) {
                                      return sink.write(shared->data() + offset, shared->size() - offset);
                                    }
                                    // Keeps this worker and its connection open until a release or
                                    // stop(). Either way the rest of the body is never sent:
                                    // returning false breaks off the response.
                                    state->waitForRelease();
                                    return false;
                                  });
  });
}

void LoopbackHttpServer::serveSlow(const std::string& path, uint64_t size, size_t chunkSize,
                                   std::chrono::milliseconds interval) {
  State* state = state_.get();  // the server and its routes live inside the state
  serve(path, [size, chunkSize, interval, state](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(static_cast<size_t>(size), "application/octet-stream",
                                  [chunkSize, interval, state](size_t offset, size_t length, httplib::DataSink& sink) {
                                    // The first piece goes at once and each later one after the
                                    // interval: 1000 bytes in chunks of 400 go as 400, 400 and 200
                                    // with two pauses. A stop during a pause breaks off the body.
                                    if (offset > 0 && !state->pause(interval)) return false;
                                    size_t n = std::min({length, chunkSize, kProviderChunk});
                                    return sink.write(patternFrom(offset), n);
                                  });
  });
}

void LoopbackHttpServer::releaseStalls() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Wakes the stalls waiting now; the count is not remembered for stalls that start afterwards.
    ++state_->releases;
  }
  state_->changed.notify_all();
}

int LoopbackHttpServer::requestCount(const std::string& path) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto it = state_->counts.find(path);
  return it == state_->counts.end() ? 0 : it->second;
}

}  // namespace nuvrel
