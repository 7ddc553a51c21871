#pragma once
// What the server owns of the reference-data collections (private to the
// server's sources). The server deletes the collections directly.
#include <Kalvorn/RefData.h>
#include <Kalvorn/Server.h>
#include <Kalvorn/Users.h>

struct CVyKSalServerParts {
  CComObjectNoDelete<CVyKSalProcedureTypeCollection>* procedureTypes = nullptr;
  CComObjectNoDelete<CVyKSalBodyPartCollection>* bodyParts = nullptr;
  CVyKSalUserCollectionObject* users = nullptr;

  // The collections made at construction (null until their classes exist).
  IUnknown* Contexts() const { return nullptr; }
  IUnknown* Facilities() const { return nullptr; }
  IUnknown* Sources() const { return nullptr; }

  ~CVyKSalServerParts() {
    delete procedureTypes;
    delete bodyParts;
    delete users;
  }
};
