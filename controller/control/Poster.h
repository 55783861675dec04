#ifndef QOR_CONTROLLER_CONTROL_POSTER_H
#define QOR_CONTROLLER_CONTROL_POSTER_H

#include <functional>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

// Hands work to the server's thread while it runs, and drops it once the server stops: work
// that a line or the history reader finishes late answers no one.
class Poster {
 public:
  explicit Poster(boost::asio::io_context& io) : io_(&io) {}
  void Post(std::function<void()> f) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (io_ != nullptr) boost::asio::post(*io_, std::move(f));
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    io_ = nullptr;
  }

 private:
  std::mutex mutex_;
  boost::asio::io_context* io_;
};

#endif
