/*
 * Sends the command line's control requests to one device and reports each outcome. Queue splits
 * the list into value queries that can go at once and the rest, which waits for a polled round;
 * both parts run later as jobs of the LineService. Finish deals with what never got its round.
 * sent_ links the two: once it is set, Finish has nothing to do.
 */
#include "app/CommandLineRequests.h"

#include <exception>
#include <string>

#include "output/RunReport.h"
#include "service/IoControl.h"
#include "service/LineService.h"

namespace {

// The request code a command-line request sends first; a value query sends none.
int RequestCode(const HostOptions::Request& r) {
  using Kind = HostOptions::Request::Kind;
  // The code is used for reporting a request that threw; 0 stands for none.
  switch (r.kind) {
    case Kind::Write:
      return r.write.Code();
    case Kind::JsonRequest:
      return 310;
    case Kind::Snapshot:
      return 801;
    case Kind::Code:
      return r.code;
    case Kind::GetValue:
      break;
  }
  return 0;
}

}  // namespace

void CommandLineRequests::Queue(LineService& service) {
  // Value queries start no transaction: those the command line gives first go at once.
  std::vector<HostOptions::Request> at_once;
  size_t first = 0;
  // Only the leading value queries are split off, which keeps the given order. For query, write,
  // query the first goes at once, while the write and the second query wait together.
  while (first < requests_.size() && requests_[first].kind == HostOptions::Request::Kind::GetValue)
    at_once.push_back(requests_[first++]);
  const std::vector<HostOptions::Request> after_round(requests_.begin() + static_cast<long>(first), requests_.end());
  DeviceRegistry::Entry& entry = target_;
  RunReport* out = &output_;
  if (!at_once.empty())
    service.Submit(entry.data_id, [&entry, at_once, out](SPModbus&, DeviceStats&) { Send(entry, at_once, *out); });
  // Nothing is left to wait for a round, so Finish must not go through the list.
  if (after_round.empty()) {
    sent_ = true;
    return;
  }
  std::atomic<bool>* sent = &sent_;
  // The job owns a copy of the requests but only points to the entry, the report and sent_, so
  // these must outlive it. sent_ is set before sending, so Finish does not repeat a batch that has
  // started.
  service.SubmitAfterPolledRound(entry.data_id, [&entry, after_round, out, sent](SPModbus&, DeviceStats&) {
    *sent = true;
    Send(entry, after_round, *out);
  });
}

void CommandLineRequests::Finish(bool completed) {
  if (sent_) return;
  // A request that would start a transaction is not sent without a round.
  const std::string why = completed ? "no round completed" : "the run ended before a round completed";
  bool leading = true;
  for (const HostOptions::Request& r : requests_) {
    const bool value_query = r.kind == HostOptions::Request::Kind::GetValue;
    // This must pick the same leading queries as Queue, or one would be answered twice or not at
    // all. For query, write, query the first is skipped, the write reported as not sent and the
    // last answered here.
    if (leading && value_query) continue;  // answered at once
    leading = false;
    if (value_query) {
      Send(target_, {r}, output_);
    } else {
      output_.NotSent(target_, r.what, why);
    }
  }
}

void CommandLineRequests::Send(DeviceRegistry::Entry& entry, const std::vector<HostOptions::Request>& requests,
                               RunReport& output) {
  using Kind = HostOptions::Request::Kind;
  IoControl device(*entry.device);
  for (const HostOptions::Request& r : requests) {
    IoControl::Result result;
    // Each request gets a fresh result and its own start in the statistics, so nothing carries
    // over from the one before.
    entry.stats.BeginRequest();
    try {
      switch (r.kind) {
        case Kind::Write:
          result = device.Write(r.write);
          break;
        case Kind::JsonRequest:
          result = device.JsonRequest(r.text);
          break;
        case Kind::Code:
          result = device.Code(r.code);
          break;
        case Kind::Snapshot:
          result = device.Snapshot();
          break;
        case Kind::GetValue:
          result = device.GetValue(r.value_id, r.text);
          break;
      }
    } catch (const std::exception& e) {
      // The request reached the device: it was sent, and its handling failed.
      output.Threw(entry, r.what, RequestCode(r), r.kind == Kind::GetValue, e.what());
      continue;
    } catch (...) {
      output.Threw(entry, r.what, RequestCode(r), r.kind == Kind::GetValue, "an exception of unknown type");
      continue;
    }
    output.Request(entry, r.what, result);
  }
}
