#ifndef QOR_HOST_PROVIDER_H
#define QOR_HOST_PROVIDER_H

// What a plug-in hands the controller through get_providers.
class Provider {
 public:
  Provider() {}
  virtual ~Provider() {}

 private:
  Provider(const Provider&);
  Provider& operator=(const Provider&);
};

#endif
