// An HTTP service for tests of code that posts to one (trace collectors,
// error tracking): it listens on a port of its own, keeps every request it
// receives and answers each with the status the test sets.
#ifndef OSTREL_INTERNAL_TESTHELPER_HTTP_H_
#define OSTREL_INTERNAL_TESTHELPER_HTTP_H_

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}  // namespace httplib

namespace ostrel::testhelper {

class RecordingHTTPServer {
 public:
  struct Received {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case; the last value of each
    std::string body;
  };

  RecordingHTTPServer();
  ~RecordingHTTPServer();
  RecordingHTTPServer(const RecordingHTTPServer&) = delete;
  RecordingHTTPServer& operator=(const RecordingHTTPServer&) = delete;

  // "127.0.0.1:<port>"
  std::string Address() const;
  // What arrived so far.
  std::vector<Received> received();
  // Waits (at most 30 seconds) until n requests have arrived.
  std::vector<Received> Wait(size_t n);

  std::atomic<int> status = 200;

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> received_;
};

}  // namespace ostrel::testhelper

#endif  // OSTREL_INTERNAL_TESTHELPER_HTTP_H_
