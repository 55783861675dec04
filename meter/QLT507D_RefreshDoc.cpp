#include <sstream>

#include "QLT507D.h"

namespace {

// The snapshot's quantities: key, register word, and whether the word counts watts and
// vars (shown divided by 1000). Words 24 to 47 are polled but not shown.
struct Quantity {
  const char* key;
  int word;
  bool per_thousand;
};

const Quantity kQuantities[] = {
    {"Ua", 0, false},
    {"Ub", 1, false},
    {"Uc", 2, false},
    {"Uab", 3, false},
    {"Ubc", 4, false},
    {"Uca", 5, false},
    {"Ia", 6, false},
    {"Ib", 7, false},
    {"Ic", 8, false},
    {"Pa", 9, true},
    {"Pb", 10, true},
    {"Pc", 11, true},
    {"P总", 12, true},
    {"Qa", 13, true},
    {"Qb", 14, true},
    {"Qc", 15, true},
    {"Q总", 16, true},
    {"S总", 17, true},
    {"功率因数", 18, false},
    {"电压频率", 19, false},
    {"正向有功电能", 20, false},
    {"反向有功电能", 21, false},
    {"感性无功电能", 22, false},
    {"容性无功电能", 23, false},
};

const char kUpdateTimeKey[] = "更新时间";

}  // namespace

void QLT507D::RefreshDoc() {
  std::lock_guard<std::mutex> lock(doc_mutex_);
  UpdateDoc();
}

// Rebuilds the document in place, at most once per completed round.
void QLT507D::UpdateDoc() {
  QLT507D_Data_t round;
  const boost::posix_time::ptime round_time = LastRound(round);
  if (round_time == doc_time_) return;
  doc_time_ = round_time;

  for (size_t i = 0; i < sizeof kQuantities / sizeof kQuantities[0]; ++i) {
    const Quantity& q = kQuantities[i];
    // The division is done in single precision: the snapshot carries the float quotient.
    float value = static_cast<float>(round.regs[q.word]);
    if (q.per_thousand) value = value / 1000.0f;
    doc_[q.key] = Json::Value(static_cast<double>(value));
  }

  doc_[kUpdateTimeKey] = Json::Value(UpdateTimeText(round.update_time));
}

std::string QLT507D::UpdateTimeText(const calendar_time& t) {
  std::ostringstream text;
  text.exceptions(std::ios::badbit);  // out of memory throws rather than cutting the text short
  text << t.year << "-" << static_cast<unsigned>(t.month) << "-" << static_cast<unsigned>(t.day) << " "
       << static_cast<unsigned>(t.hour) << ":" << static_cast<unsigned>(t.minute) << ":"
       << static_cast<unsigned>(t.second);
  return text.str();
}
