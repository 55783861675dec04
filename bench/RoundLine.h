#ifndef QLT507D_BENCH_ROUNDLINE_H
#define QLT507D_BENCH_ROUNDLINE_H

// The one line a poll round must print, exactly as the round prints it, out of line so that
// a profiler can single it out.
void PrintRoundLine();

#endif
