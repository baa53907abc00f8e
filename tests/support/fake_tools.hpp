// Tools with Windows names written as small shell scripts in a folder that is
// put first on PATH for the life of the fixture.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_root.hpp"

namespace tarvo::testing {

class FakeTools : public TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    bin = root / "bin";
    std::filesystem::create_directories(bin);
    const char* path = std::getenv("PATH");
    savedPath = path ? path : "";
    ::setenv("PATH", (bin.string() + ":" + savedPath).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", savedPath.c_str(), 1);
    TempRoot::TearDown();
  }

  // A tool whose body is the given shell script text. Every call appends its
  // arguments, one line per call, to calls.log in the temporary root.
  void tool(const std::string& name, const std::string& body) {
    auto file = bin / name;
    std::ofstream(file) << "#!/bin/sh\necho \"" << name << " $*\" >> '"
                        << (root / "calls.log").string() << "'\n"
                        << body << "\n";
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
  }

  std::string calls() { return slurp(root / "calls.log"); }

  std::filesystem::path bin;
  std::string savedPath;
};

}  // namespace tarvo::testing
