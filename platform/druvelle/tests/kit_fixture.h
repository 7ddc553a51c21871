/*
 * Gives each test its own configuration folder, filled through Write.
 */
#pragma once
#include <druvelle/druvelle.h>
#include <druvelle/testing.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

// A private configuration folder per test.
class KitConfigFixture : public ::testing::Test {
 protected:
  void Write(const std::string& group, int level, const std::string& text) { folder_.Write(group, level, text); }
  zek::druvelle::ScopedConfigFolder folder_;
  // Initialised from folder_, so it must stay declared below it.
  const std::string& dir_ = folder_.path();
};
