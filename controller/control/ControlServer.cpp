/*
 * Runs the control endpoint: one io_context, served by one thread, carries the listeners, the
 * routes, the event stream and the answers posted back from other threads. Start builds a fresh
 * Impl, opens its sockets and keeps it once that has succeeded; Stop tears it down in a fixed
 * order. The event hub belongs to ControlServer rather than to Impl, so it goes on observing the
 * service across restarts and is merely attached to the current io_context.
 */
#include "control/ControlServer.h"

#include <chrono>
#include <memory>
#include <thread>

#include <boost/asio.hpp>

#include "control/ControlListeners.h"
#include "control/ControlRoutes.h"
#include "control/EventHub.h"
#include "control/HistoryRoutes.h"
#include "control/Poster.h"

class ControlServer::Impl {
 public:
  Impl(DeviceService& service, EventHub& events, const Settings& settings)
      : events_(events),
        settings_(settings),
        poster_(std::make_shared<Poster>(io_)),
        history_(settings.store_path),
        routes_(io_, service, events, history_, poster_, settings),
        listeners_(
            io_, [this](const HttpRequest& request, HttpReply reply) { routes_.Handle(request, std::move(reply)); }) {}

  bool Open(std::string& error) {
    if (!listeners_.OpenUnix(settings_.socket_path, error)) return false;
    return settings_.tcp_host.empty() || listeners_.OpenTcp(settings_.tcp_host, settings_.tcp_port, error);
  }
  void Run() {
    listeners_.Accept();
    // The hub and the history get the poster before the thread starts, so this setup cannot race
    // with handlers.
    events_.Attach(io_, poster_, std::chrono::milliseconds(settings_.keep_alive_ms));
    history_.Start(poster_);
    thread_ = std::thread([this] { io_.run(); });
  }
  void Stop() {
    poster_->Close();
    history_.Stop();
    io_.stop();
    // The join comes before Detach, which drops the hub's timer and streams without a lock. After
    // a failed Open no thread was started, hence the joinable test.
    if (thread_.joinable()) thread_.join();
    events_.Detach();
    listeners_.Close();
  }
  int TcpPort() const { return listeners_.TcpPort(); }

 private:
  // Declared first: the listeners and every connection go before it.
  boost::asio::io_context io_;
  EventHub& events_;
  const Settings settings_;
  // Members are built in this order and destroyed in reverse: the poster needs io_, the routes
  // need the history and the poster, and the listeners call the routes.
  std::shared_ptr<Poster> poster_;
  HistoryRoutes history_;
  ControlRoutes routes_;
  ControlListeners listeners_;
  std::thread thread_;
};

ControlServer::ControlServer(DeviceService& service) : service_(service), events_(new EventHub(service)) {}

ControlServer::~ControlServer() { Stop(); }

bool ControlServer::Start(const Settings& settings, std::string& error) {
  Stop();
  std::unique_ptr<Impl> impl(new Impl(service_, *events_, settings));
  if (!impl->Open(error)) {
    impl->Stop();
    return false;
  }
  impl->Run();
  impl_ = std::move(impl);
  return true;
}

void ControlServer::Stop() {
  if (!impl_) return;
  impl_->Stop();
  impl_.reset();
}

int ControlServer::TcpPort() const { return impl_ ? impl_->TcpPort() : 0; }
