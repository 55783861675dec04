#ifndef QLT507D_BENCH_STDOUTTONULL_H
#define QLT507D_BENCH_STDOUTTONULL_H

// Points file descriptor 1 at /dev/null while it lives: the lines the plug-in prints still
// cost their formatting and their write(2), but fill no terminal or pipe. What was buffered
// before goes out first, to the real standard output.
class StdoutToNull {
 public:
  StdoutToNull();
  ~StdoutToNull();

  StdoutToNull(const StdoutToNull&) = delete;
  StdoutToNull& operator=(const StdoutToNull&) = delete;

 private:
  int saved_;
};

#endif
