#pragma once
// What the server owns of its collections (private to the server's sources).
// The server deletes the collections directly.
#include <Kalvorn/Server.h>
#include <Kalvorn/ServerRefData.h>
#include <Kalvorn/Users.h>

#include <mutex>

struct CVyKSalServerParts {
  KalvornRefDataCollections refData;
  CVyKSalUserCollectionObject* users = nullptr;
  // Held while a collection made on its first request is read, outside the
  // server lock: one read per kind at a time, the others of that kind wait.
  std::mutex makingProcedureTypes, makingBodyParts, makingDiagnoses;
  // Held by the language calls around the language state and their back-end
  // reads (the disc's locale file), instead of the server lock.
  std::recursive_mutex languages;

  IUnknown* Contexts() const { return static_cast<IVyKSalContextCollection*>(refData.contexts); }
  IUnknown* Facilities() const { return static_cast<IVyKSalFacilityCollection*>(refData.facilities); }
  IUnknown* Sources() const { return static_cast<IVyKSalSourceCollection*>(refData.sources); }

  ~CVyKSalServerParts() { delete users; }
};
