#ifndef QOR_CONTROLLER_CONTROL_HISTORYROUTES_H
#define QOR_CONTROLLER_CONTROL_HISTORYROUTES_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/Quantities.h"
#include "control/HttpAnswer.h"
#include "control/Poster.h"
#include "service/DeviceService.h"
#include "service/HistoryQueries.h"

// GET /devices/ID/history?quantity=NAME[,NAME...]&since=T&until=T&points=N: a window of the
// device's history for a chart, reduced by the host to at most N points, in the quantities'
// units. GET /devices/ID/history.csv?since=T&until=T: the window's rows, one CSV line each,
// streamed a few hundred rows at a time. T is milliseconds since 1970 UTC or ISO 8601; the
// window is the last hour up to now unless given. The reads run on HistoryQueries' thread and
// their answers go back through the server's poster; a read refused there is answered 503.
class HistoryRoutes {
 public:
  static const int kDefaultPoints = 1000;
  static const int kMaxPoints = 2000;
  static const size_t kMaxQuantities = 8;
  static const int64_t kMaxWindowMs = 31LL * 24 * 3600 * 1000;
  static const int64_t kDefaultWindowMs = 3600 * 1000;
  static const int kCsvRows = 500;  // rows in one piece of a CSV answer
  // The shortest time without a round that breaks a chart's line, whatever the period.
  static const int64_t kMinGapMs = 5000;

  struct Request {
    HistoryQueries::Window window;
    std::vector<const Quantity*> quantities;
    int points = kDefaultPoints;
    int64_t gap_ms = kMinGapMs;
  };

  explicit HistoryRoutes(const std::string& store_path);
  ~HistoryRoutes();
  HistoryRoutes(const HistoryRoutes&) = delete;
  HistoryRoutes& operator=(const HistoryRoutes&) = delete;

  void Start(std::shared_ptr<Poster> poster);
  // Reads still waiting are dropped.
  void Stop();

  // On the server's thread; `query`: the query's items, decoded.
  void Chart(const DeviceService::DeviceView& view, const std::map<std::string, std::string>& query, HttpReply reply);
  void Csv(const DeviceService::DeviceView& view, const std::map<std::string, std::string>& query, HttpReply reply);

  // `chart`: the quantities and the points are read too (a CSV has every quantity); false
  // with what is wrong.
  static bool Parse(const DeviceService::DeviceView& view, const std::map<std::string, std::string>& query,
                    int64_t now_ms, bool chart, Request& request, std::string& error);
  static std::string ChartJson(const Request& request, const HistoryQueries::Series& series);
  static std::string CsvHeader();
  static std::string CsvLines(const std::vector<HistoryQueries::Row>& rows);

  class CsvStream;

 private:
  void Answer(HttpReply reply, HttpAnswer answer);

  HistoryQueries queries_;
  std::shared_ptr<Poster> poster_;
};

#endif
