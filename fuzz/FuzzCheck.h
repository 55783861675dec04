#ifndef QLT507D_FUZZ_FUZZCHECK_H
#define QLT507D_FUZZ_FUZZCHECK_H

// A broken invariant is a finding: say which, and abort so the fuzzer keeps the input.
#define FUZZ_CHECK(condition) FuzzCheck((condition), #condition, __FILE__, __LINE__)

void FuzzCheck(bool ok, const char* what, const char* file, int line);

#endif
