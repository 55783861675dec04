/*
 * Points std::cout at a discarding buffer, then restores the saved one.
 */
#include "CoutSilencer.h"

#include <iostream>

CoutSilencer::CoutSilencer() : saved_(std::cout.rdbuf(&null_)) {}

CoutSilencer::~CoutSilencer() {
  std::cout.rdbuf(saved_);
  std::cout.clear();
}
