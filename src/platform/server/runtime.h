#pragma once
// The threads that run every connection and every outgoing call: one thread per core, each with
// an io_context of its own, so that a connection and the calls it makes stay on one thread.

#include <memory>

namespace boost::asio {
class io_context;
}

namespace platform::http {

class Runtime {
 public:
  // `threads` == 0 means one per core.
  explicit Runtime(unsigned threads = 0);
  // Stops the contexts and joins the threads.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts the threads. SIGINT stays blocked in them, so that the interrupt reaches only the
  // thread that waits for it; SIGPIPE is ignored process-wide, as a client that goes away
  // mid-reply must never end the process.
  void start();
  unsigned size() const;
  // `index` < size().
  boost::asio::io_context& context(unsigned index);
  // The contexts in turn, for handing out accepted connections.
  boost::asio::io_context& next();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform::http
