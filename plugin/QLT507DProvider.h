#ifndef QLT507D_PLUGIN_QLT507DPROVIDER_H
#define QLT507D_PLUGIN_QLT507DPROVIDER_H

#include "QORSPDeviceProvider.h"

// Makes QLT507D meters for the controller.
class QLT507DProvider : public QORSPDeviceProvider {
 public:
  QLT507DProvider() {}
  virtual ~QLT507DProvider() {}
  virtual SPModbus* create() const;
};

#endif
