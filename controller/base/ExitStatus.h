#ifndef QOR_CONTROLLER_BASE_EXITSTATUS_H
#define QOR_CONTROLLER_BASE_EXITSTATUS_H

// qlt507d-host's exit statuses, as --help and the README document them.
enum ExitStatus {
  kOk = 0,
  kFailure = 1,   // an unexpected failure
  kBadInput = 2,  // said in one line on stderr before anything is stored
  kNoRound = 3,   // --rounds given and some device never completed a polled round
};

#endif
