#ifndef QOR_CONTROLLER_CONTROL_CONTROLROUTES_H
#define QOR_CONTROLLER_CONTROL_CONTROLROUTES_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <json/json.h>
#include <boost/asio.hpp>

#include "control/ControlServer.h"
#include "control/EventHub.h"
#include "control/HistoryRoutes.h"
#include "control/HttpAnswer.h"
#include "control/HttpSession.h"
#include "control/Poster.h"
#include "service/DeviceService.h"

// The control endpoint's requests by path and method: the page's files first (they need no
// token), then the token, then each answered from the service's views, the event hub, the
// history or by work queued to the device's line.
class ControlRoutes {
 public:
  ControlRoutes(boost::asio::io_context& io, DeviceService& service, EventHub& events, HistoryRoutes& history,
                std::shared_ptr<Poster> poster, const ControlServer::Settings& settings);

  // On the server's thread.
  void Handle(const HttpRequest& request, HttpReply reply);

 private:
  void Route(const HttpRequest& request, HttpReply& reply);
  // Runs `work` on the device's line and replies with its answer; a line that cannot take it
  // or does not run it in time gets its own answer.
  void OnLine(uint32_t data_id, std::function<HttpAnswer(SPModbus&, DeviceStats&)> work, HttpReply reply);
  // The page and its files: no data in them, so no token is needed for them.
  bool Page(const HttpRequest& request, HttpReply& reply);

  boost::asio::io_context& io_;
  DeviceService& service_;
  EventHub& events_;
  HistoryRoutes& history_;
  const std::shared_ptr<Poster> poster_;
  const std::string token_;
  const int line_deadline_ms_;
};

#endif
