#ifndef QLT507D_BENCH_BENCHMETER_H
#define QLT507D_BENCH_BENCHMETER_H

#include <mutex>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "QLT507D.h"

// The meter with one extra: it can forget when its snapshot was built, so the next request
// rebuilds it in place, as after a new round. Rounds complete at most once a second on the
// controller's clock, so a benchmark cannot make a new round time for every iteration.
class BenchMeter : public QLT507D {
 public:
  void ForgetDocTime() {
    std::lock_guard<std::mutex> lock(doc_mutex_);
    doc_time_ = boost::posix_time::ptime();
  }
};

#endif
