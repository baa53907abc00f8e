// A temporary data root for tests of the coordinator identity store: the
// permission hook does nothing (no icacls here) and the state folder exists,
// so the agent log lines of the store are kept.
#pragma once

#include <filesystem>
#include <string>

#include "coordinator/cloud_hooks.hpp"
#include "foundation/paths.hpp"
#include "support/temp_root.hpp"

namespace tarvo::testing {

class CloudStoreRoot : public TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    savedACL = cloudACL.replaceForTests([](const std::string&, bool) -> Status { return {}; });
    std::filesystem::create_directories(stateDir());
  }
  void TearDown() override {
    cloudACL.replaceForTests(savedACL);
    TempRoot::TearDown();
  }

  decltype(cloudACL)::Function savedACL;
};

}  // namespace tarvo::testing
