/*
 * Allocates a new meter on each call and returns it as an SPModbus pointer.
 */
#include "QLT507DProvider.h"

#include "QLT507D.h"

SPModbus* QLT507DProvider::create() const { return new QLT507D(); }
