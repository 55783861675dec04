/*
 * Writes one fixed line and flushes it on each call.
 */
#include "RoundLine.h"

#include <iostream>

void PrintRoundLine() { std::cout << "rvSize is " << 0 << std::endl; }
