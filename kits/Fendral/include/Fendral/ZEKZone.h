#pragma once
// Named memory zones: the shared core zone and one zone per name, made on first
// request and kept until the process ends.
#include <Fendral/Fendral.h>
#include <pdo/object.h>
#include <pdo/process.h>

using NSZone = zek::pdo::Zone;

FENDRAL_API NSZone* ZEKCoreZone();
// nil (null) means the empty name.
FENDRAL_API NSZone* ZEKZoneWithName(const zek::pdo::StringPtr& name);

// Holds a zone (not owned: zones are never destroyed).
class FENDRAL_API _ZEKZoneHolder : public zek::pdo::Object {
 public:
  explicit _ZEKZoneHolder(NSZone* zone) : myZone(zone) {}
  NSZone* zone() const { return myZone; }
  std::string className() const override { return "_ZEKZoneHolder"; }

 private:
  NSZone* myZone;
};
