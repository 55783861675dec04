#ifndef QOR_HOST_QORSPDEVICEPROVIDER_H
#define QOR_HOST_QORSPDEVICEPROVIDER_H

#include "Provider.h"

class SPModbus;

// Makes serial devices of one kind; the caller owns each device and deletes it.
class QORSPDeviceProvider : public Provider {
 public:
  QORSPDeviceProvider() {}
  virtual ~QORSPDeviceProvider() {}
  virtual SPModbus* create() const = 0;
};

#endif
