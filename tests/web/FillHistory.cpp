// Writes a meter's history into a store file as the host would have: web_fill_history STORE
// DATA_ID ROWS STEP_MS END_MS, the rows ending just before END_MS (ms since 1970 UTC). The
// phase voltages swing slowly around 230 V, phase A with a spike at the middle row.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/Quantities.h"
#include "store/HistoryStore.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: web_fill_history STORE DATA_ID ROWS STEP_MS END_MS\n");
    return 2;
  }
  const uint32_t data_id = static_cast<uint32_t>(std::atol(argv[2]));
  const long rows = std::atol(argv[3]);
  const long long step = std::atoll(argv[4]);
  const long long end = std::atoll(argv[5]);
  HistoryStore store;
  std::string error;
  if (!store.Open(argv[1], error)) {
    std::fprintf(stderr, "web_fill_history: %s\n", error.c_str());
    return 1;
  }
  const char* const phases[] = {"voltage_a", "voltage_b", "voltage_c"};
  std::string record(107, '\0');
  for (long from = 0; from < rows; from += 5000) {
    for (long i = from; i < rows && i < from + 5000; ++i) {
      for (int p = 0; p < 3; ++p) {
        const Quantity& q = *Quantities::ByName(phases[p]);
        int word = 2300 + static_cast<int>(40 * std::sin(i / 300.0 + p * 2.1));
        if (p == 0 && i == rows / 2) word = 2600;
        record[4 + 2 * q.word] = static_cast<char>(word & 0xff);
        record[5 + 2 * q.word] = static_cast<char>(word >> 8);
      }
      if (!store.AppendHistory(data_id, 5156, record.data(), 107, error, HistoryStore::Source::Poll,
                               end - (rows - i) * step)) {
        std::fprintf(stderr, "web_fill_history: %s\n", error.c_str());
        return 1;
      }
    }
    store.Flush();
  }
  store.Close();
  return 0;
}
