/*
 * Answers the chart and CSV requests for a device's history. Parse checks the query and fills a
 * Request, which is queued to HistoryQueries; its callbacks run on the reading thread, build the
 * text there and hand it to the server's thread through the poster. A chart is one JSON body. A
 * CSV begins with a first piece read in advance, and CsvStream reads each further piece when the
 * connection asks for it, going on after the last row id it sent.
 */
#include "control/HistoryRoutes.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>

#include "base/Clock.h"
#include "base/Csv.h"

namespace {

using Status = HttpAnswer::Status;

std::string Number(double value, int decimals) {
  // JSON has no NaN, so a point without a value becomes null. Otherwise 3.14159 with 2 decimals
  // gives 3.14.
  if (std::isnan(value)) return "null";
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

bool WholeNumber(const std::string& text, int64_t low, int64_t high, int64_t& value) {
  // Nine digits at most keep std::stoll from overflowing, and the digit test keeps it from
  // throwing; signs and spaces are refused too. `value` is overwritten even when the number is
  // then out of range.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  value = std::stoll(text);
  return value >= low && value <= high;
}

}  // namespace

// A CSV answer: its first piece was read before the answer began, each further one is read
// when the connection has written the one before.
class HistoryRoutes::CsvStream : public BodyStream, public std::enable_shared_from_this<HistoryRoutes::CsvStream> {
 public:
  CsvStream(HistoryRoutes& routes, const Request& request, std::string first, int64_t after_id, bool done)
      : routes_(routes), request_(request), first_(std::move(first)), after_id_(after_id), done_(done) {}

  void Next(Deliver deliver) override {
    if (!first_.empty() || done_) {
      std::string text;
      // The swap empties first_, so the next call goes on to read from the store unless this piece
      // was the last.
      text.swap(first_);
      return deliver(std::move(text), done_ ? Piece::Last : Piece::More);
    }
    // The callbacks hold the stream, so it outlives a read in progress even if the connection lets
    // go of it.
    std::shared_ptr<CsvStream> self = shared_from_this();
    const int64_t after_id = after_id_;
    const bool queued = routes_.queries_.Rows(
        request_.window, after_id, kCsvRows, true,
        [self, deliver, after_id](bool ok, const std::vector<HistoryQueries::Row>& rows, const std::string&) {
          // Read on the history's thread while Cancel may set it from another, hence the atomic.
          if (self->cancelled_) return;
          // A window that cannot be read to its end is cut short where it failed: the client
          // sees the answer end without its last chunk, not a shorter file taken for whole.
          const bool done = !ok || rows.size() < static_cast<size_t>(kCsvRows);
          // A full piece may have more behind it. A window of exactly 1000 rows goes out as 500
          // and 500, then an empty read marks the end.
          const Piece piece = !ok ? Piece::Failed : done ? Piece::Last : Piece::More;
          const int64_t after = rows.empty() ? after_id : rows.back().id;
          std::string text = CsvLines(rows);
          self->routes_.poster_->Post([self, deliver, text, piece, after, done]() {
            // The position is moved on the server's thread and before deliver, which may lead
            // straight to the next Next.
            self->after_id_ = after;
            self->done_ = done;
            deliver(text, piece);
          });
        });
    if (!queued) deliver(std::string(), Piece::Failed);
  }
  void Cancel() override { cancelled_ = true; }

 private:
  HistoryRoutes& routes_;
  const Request request_;
  std::string first_;
  int64_t after_id_;  // the server's thread's
  bool done_;
  std::atomic<bool> cancelled_{false};
};

// Before C++17 a static constant bound to a reference, as kMinGapMs is by std::max, needs a
// definition outside the class.
const int HistoryRoutes::kDefaultPoints;
const int HistoryRoutes::kMaxPoints;
const size_t HistoryRoutes::kMaxQuantities;
const int64_t HistoryRoutes::kMaxWindowMs;
const int64_t HistoryRoutes::kDefaultWindowMs;
const int HistoryRoutes::kCsvRows;
const int64_t HistoryRoutes::kMinGapMs;

HistoryRoutes::HistoryRoutes(const std::string& store_path) : queries_(store_path) {}

HistoryRoutes::~HistoryRoutes() { Stop(); }

void HistoryRoutes::Start(std::shared_ptr<Poster> poster) {
  // Set before the reading thread starts, since the callbacks post through it.
  poster_ = std::move(poster);
  queries_.Start();
}

void HistoryRoutes::Stop() { queries_.Stop(); }

// Takes an answer made on the reading thread over to the server's thread; the lambda keeps its own
// copies of the callback and the answer.
void HistoryRoutes::Answer(HttpReply reply, HttpAnswer answer) {
  poster_->Post([reply, answer]() { reply(answer); });
}

// Fills `request` from the query or stops at the first bad item with a message for the client. The
// gap is three polling periods but at least kMinGapMs: an interval of 1000 ms gives 5000, one of
// 4000 ms gives 12000.
bool HistoryRoutes::Parse(const DeviceService::DeviceView& view, const std::map<std::string, std::string>& query,
                          int64_t now_ms, bool chart, Request& request, std::string& error) {
  // Quantities are appended below, so whatever the caller's request held must go first.
  request = Request();
  request.window.data_id = view.data_id;
  int64_t since = 0;
  int64_t until = now_ms;
  const auto given = [&](const char* name) { return query.count(name) != 0; };
  if (given("until") && !Clock::ParseTime(query.at("until"), until)) {
    error = "until: milliseconds since 1970 or an ISO 8601 time such as 2026-12-18T10:16:35Z";
    return false;
  }
  // Counted back from `until`, not from now: until=7200000 alone gives a window that begins at
  // 3600000.
  since = until - kDefaultWindowMs;
  if (given("since") && !Clock::ParseTime(query.at("since"), since)) {
    error = "since: milliseconds since 1970 or an ISO 8601 time such as 2026-12-18T10:16:35Z";
    return false;
  }
  // Exactly 31 days still pass; an empty window does not.
  if (until <= since || until - since > kMaxWindowMs) {
    error = "the window must end after it begins and last at most 31 days";
    return false;
  }
  request.window.since_ms = since;
  request.window.until_ms = until;
  // A row is missing when none came for a few periods.
  request.gap_ms = std::max<int64_t>(kMinGapMs, 3LL * view.interval_ms);
  if (!chart) {
    for (const Quantity& q : Quantities::All()) request.quantities.push_back(&q);
    return true;
  }
  int64_t points = kDefaultPoints;
  if (given("points") && !WholeNumber(query.at("points"), 1, kMaxPoints, points)) {
    error = "points: a whole number from 1 to " + std::to_string(kMaxPoints);
    return false;
  }
  request.points = static_cast<int>(points);
  const std::string names = given("quantity") ? query.at("quantity") : std::string();
  size_t start = 0;
  // With `<=` an empty list, or the empty name after a trailing comma, is looked up as well
  // instead of being skipped. For "A,B" start goes 0, 2, 4 and the loop ends, as 4 is past the
  // size of 3.
  while (start <= names.size()) {
    const size_t end = std::min(names.find(',', start), names.size());
    const std::string name = names.substr(start, end - start);
    const Quantity* q = Quantities::ByName(name);
    if (q == nullptr) {
      // The name comes from the client, so at most 64 characters of it are repeated.
      error = "quantity: '" + name.substr(0, 64) + "' is none of the meter's (GET /quantities lists them)";
      return false;
    }
    // A repeated name is dropped before the count is checked, so it neither uses up the limit nor
    // yields a second series.
    if (std::find(request.quantities.begin(), request.quantities.end(), q) == request.quantities.end())
      request.quantities.push_back(q);
    if (request.quantities.size() > kMaxQuantities) {
      error = "quantity: at most " + std::to_string(kMaxQuantities) + " at a time";
      return false;
    }
    start = end + 1;
  }
  return true;
}

// Writes the times once and the values as arrays beside them, so index i means the same bucket in
// each. The series must come from this same request, because column c of min, max and last belongs
// to quantities[c]. Names and units are put in without escaping and must hold no quotes or
// backslashes.
std::string HistoryRoutes::ChartJson(const Request& request, const HistoryQueries::Series& series) {
  std::string text = "{\"dataId\":" + std::to_string(request.window.data_id) +
                     ",\"sinceMs\":" + std::to_string(request.window.since_ms) +
                     ",\"untilMs\":" + std::to_string(request.window.until_ms) +
                     ",\"rows\":" + std::to_string(series.rows) + ",\"bucketMs\":" + std::to_string(series.bucket_ms) +
                     ",\"t\":[";
  for (size_t i = 0; i < series.t.size(); ++i) text += (i ? "," : "") + std::to_string(series.t[i]);
  text += "],\"series\":[";
  for (size_t c = 0; c < request.quantities.size(); ++c) {
    const Quantity& q = *request.quantities[c];
    text += std::string(c ? "," : "") + "{\"quantity\":\"" + q.name + "\",\"unit\":\"" + q.unit +
            "\",\"decimals\":" + std::to_string(q.decimals);
    const std::pair<const char*, const std::vector<double>*> parts[] = {
        {"min", &series.min[c]}, {"max", &series.max[c]}, {"last", &series.last[c]}};
    for (const auto& part : parts) {
      text += std::string(",\"") + part.first + "\":[";
      for (size_t i = 0; i < part.second->size(); ++i) text += (i ? "," : "") + Number((*part.second)[i], q.decimals);
      text += "]";
    }
    text += "}";
  }
  return text + "]}\n";
}

std::string HistoryRoutes::CsvHeader() {
  std::string text = "id,dataId,recordId,source,time,utc";
  // The underscore is written just for quantities that have a unit; the others show their bare
  // name.
  for (const Quantity& q : Quantities::All()) text += "," + std::string(q.name) + (*q.unit ? "_" : "") + q.unit;
  return text + "\n";
}

std::string HistoryRoutes::CsvLines(const std::vector<HistoryQueries::Row>& rows) {
  std::string text;
  for (const HistoryQueries::Row& row : rows) {
    text += std::to_string(row.id) + "," + std::to_string(row.data_id) + "," + std::to_string(row.record_id) + "," +
            Csv::Field(row.source) + "," + Csv::Field(row.time) + "," + Clock::UtcText(row.utc_ms);
    uint16_t words[48];
    // A record that Words refuses still gets its commas, with empty fields between them, so the
    // columns keep matching CsvHeader.
    const bool meter = Quantities::Words(row.record, words);
    for (const Quantity& q : Quantities::All())
      text += "," + (meter ? Number(Quantities::Value(q, words), q.decimals) : std::string());
    text += "\n";
  }
  return text;
}

void HistoryRoutes::Chart(const DeviceService::DeviceView& view, const std::map<std::string, std::string>& query,
                          HttpReply reply) {
  Request request;
  std::string error;
  if (!Parse(view, query, Clock::NowUtcMs(), true, request, error))
    return reply(HttpAnswer::Error(Status::bad_request, error));
  // The callback runs after this method has returned, so it holds the request and the reply by
  // value.
  const bool queued =
      queries_.Reduce(request.window, request.quantities, request.points, request.gap_ms,
                      [this, request, reply](bool ok, const HistoryQueries::Series& series, const std::string& why) {
                        if (!ok) return Answer(reply, HttpAnswer::Error(Status::service_unavailable, why));
                        HttpAnswer a;
                        a.body = ChartJson(request, series);
                        Answer(reply, a);
                      });
  // This is already the server's thread, so the refusal is answered without the poster.
  if (!queued) reply(HttpAnswer::Error(Status::service_unavailable, "too many history reads are waiting"));
}

void HistoryRoutes::Csv(const DeviceService::DeviceView& view, const std::map<std::string, std::string>& query,
                        HttpReply reply) {
  Request request;
  std::string error;
  if (!Parse(view, query, Clock::NowUtcMs(), false, request, error))
    return reply(HttpAnswer::Error(Status::bad_request, error));
  // The first rows are read before the answer begins: a store that cannot be read is an
  // error answer, not an empty file.
  const bool queued = queries_.Rows(
      request.window, 0, kCsvRows, false,
      [this, request, reply](bool ok, const std::vector<HistoryQueries::Row>& rows, const std::string& why) {
        if (!ok) return Answer(reply, HttpAnswer::Error(Status::service_unavailable, why));
        // Fewer rows than asked for means the window is exhausted, and the stream then sends its
        // first piece as its last.
        const bool done = rows.size() < static_cast<size_t>(kCsvRows);
        HttpAnswer a;
        a.type = "text/csv; charset=utf-8";
        a.fields.emplace_back("Content-Disposition", "attachment; filename=\"meter-" +
                                                         std::to_string(request.window.data_id) + "-history.csv\"");
        // The header line goes in front of the first rows, so a window without rows still gives a
        // file with its column names.
        a.stream = std::make_shared<CsvStream>(*this, request, CsvHeader() + CsvLines(rows),
                                               rows.empty() ? 0 : rows.back().id, done);
        Answer(reply, a);
      });
  if (!queued) reply(HttpAnswer::Error(Status::service_unavailable, "too many history reads are waiting"));
}
