/*
 * Constructs the object with a zero data id and use_controller_db_ off.
 */
#include "VDeviceInterface.h"

VDeviceInterface::VDeviceInterface() : data_id_(0), use_controller_db_(false) {}

VDeviceInterface::~VDeviceInterface() {}
