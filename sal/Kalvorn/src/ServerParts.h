#pragma once
// What the server owns of its collections (private to the server's sources).
// The server deletes the collections directly.
#include <Kalvorn/Server.h>
#include <Kalvorn/ServerRefData.h>
#include <Kalvorn/Users.h>

struct CVyKSalServerParts {
  KalvornRefDataCollections refData;
  CVyKSalUserCollectionObject* users = nullptr;

  IUnknown* Contexts() const { return static_cast<IVyKSalContextCollection*>(refData.contexts); }
  IUnknown* Facilities() const { return static_cast<IVyKSalFacilityCollection*>(refData.facilities); }
  IUnknown* Sources() const { return static_cast<IVyKSalSourceCollection*>(refData.sources); }

  ~CVyKSalServerParts() { delete users; }
};
