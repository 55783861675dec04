/*
 * Relays bytes between clients and the target port on one background thread, which polls the
 * listening socket, a wake pipe and both ends of each connection. Hold, Drop and the destructor
 * only set flags under the mutex, and Run acts on them at the top of its loop. Drop and the
 * destructor also write to the pipe to end a poll early. pairs_ is touched by Run's thread alone
 * and so needs no lock.
 */
#include "TcpProxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "Loopback.h"

namespace {

// False when the source has closed or failed.
bool Pass(int from, int to, bool swallow) {
  char buffer[4096];
  const ssize_t n = read(from, buffer, sizeof buffer);
  if (n <= 0) return false;
  // write may take only part of the data, hence the loop. Swallowed data has still been read, so
  // the sender's connection looks healthy while its bytes are lost.
  for (ssize_t done = 0; !swallow && done < n;) {
    const ssize_t w = write(to, buffer + done, static_cast<size_t>(n - done));
    if (w <= 0) return false;
    done += w;
  }
  return true;
}

}  // namespace

TcpProxy::TcpProxy(int target_port) : target_port_(target_port) {
  listen_fd_ = ListenOnLoopback(port_);
  if (pipe(wake_) != 0) {
    close(listen_fd_);
    throw std::runtime_error("the proxy has no pipe to wake it");
  }
  // The thread comes last because Run uses the listening socket and the pipe at once.
  thread_ = std::thread([this] { Run(); });
}

TcpProxy::~TcpProxy() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The flag is set before the wake byte is written, so that the woken thread is sure to find
    // it.
    stop_ = true;
  }
  (void)!write(wake_[1], "x", 1);
  // Run must have ended before the descriptors it polls are closed.
  thread_.join();
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
}

void TcpProxy::Hold() {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_ = true;
}

void TcpProxy::Drop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The closing happens on Run's thread, so Drop can return while connections are still open.
    drop_ = true;
  }
  (void)!write(wake_[1], "x", 1);
}

void TcpProxy::Run() {
  auto close_all = [this] {
    for (const auto& p : pairs_) {
      close(p.first);
      close(p.second);
    }
    pairs_.clear();
  };
  for (;;) {
    bool hold = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) break;
      if (drop_) {
        close_all();
        drop_ = false;
        // A drop ends a hold as well, which lets the connections made afterwards pass data again.
        hold_ = false;
      }
      hold = hold_;
    }
    // Slot 0 is the pipe and slot 1 the listener; pair i follows at 2 + 2i for the client and 3 +
    // 2i for the server, so pair 1 has slots 4 and 5.
    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (const auto& p : pairs_) {
      fds.push_back({p.first, POLLIN, 0});
      fds.push_back({p.second, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), 1000) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      // Empties the pipe, or poll would keep returning at once. Bytes beyond 16 just cause another
      // round.
      char c[16];
      (void)!read(wake_[0], c, sizeof c);
    }
    std::vector<std::pair<int, int> > alive;
    // The pairs that were polled; one accepted below joins after them.
    for (size_t i = 0; i < pairs_.size(); ++i) {
      const pollfd& c = fds[2 + 2 * i];
      const pollfd& s = fds[3 + 2 * i];
      bool ok = true;
      // A hangup or error also goes to Pass, where the read reports it, and the end of either side
      // closes both.
      if (c.revents & (POLLIN | POLLHUP | POLLERR)) ok = Pass(pairs_[i].first, pairs_[i].second, hold);
      if (ok && (s.revents & (POLLIN | POLLHUP | POLLERR))) ok = Pass(pairs_[i].second, pairs_[i].first, false);
      if (ok) {
        alive.push_back(pairs_[i]);
      } else {
        close(pairs_[i].first);
        close(pairs_[i].second);
      }
    }
    if (fds[1].revents & POLLIN) {
      const int client = accept(listen_fd_, nullptr, nullptr);
      const int server = socket(AF_INET, SOCK_STREAM, 0);
      const sockaddr_in a = Loopback(target_port_);
      if (client >= 0 && server >= 0 && connect(server, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
        alive.push_back({client, server});
      } else {
        if (client >= 0) close(client);
        if (server >= 0) close(server);
      }
    }
    // Pairs that closed are missing from alive, so their descriptors are not polled again.
    pairs_.swap(alive);
  }
  close_all();
}
