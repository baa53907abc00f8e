// Runs one installer-side operation from the command line, the way the
// installer and the setup window call them, for integration tests and the demo:
//
//   tarvo-dev pair EMAIL | resend | otp CODE | status        (enrollment)
//   tarvo-dev ensure-cli [URL] | wait-ollama | provision      (models)
//   tarvo-dev install | upgrade | copy-self TARGET            (the service)
//   tarvo-dev import-invitation                                (the legacy channel)
//   tarvo-dev --service | --status | ...                       (the run modes)
//
// Copied into the install folder by "install", this program is the service
// executable too: the run modes are the product's own.
// Progress lines go to standard output; a failure prints its text on standard
// error and exits with 1. "status" prints the state as one JSON object.
#include <cstdio>
#include <string>

#include "coordinator/enrollment.hpp"
#include "coordinator/invitation.hpp"
#include "foundation/json_read.hpp"
#include "inference/model_policy.hpp"
#include "inference/ollama_runtime.hpp"
#include "installer/entry.hpp"
#include "installer/service_install.hpp"
#include "platform/env.hpp"

int main(int argc, char** argv) {
  tarvo::platform::hardenDllSearch();
  std::string command = argc > 1 ? argv[1] : "";
  if (command.starts_with("--")) {
    return tarvo::runMain(tarvo::platform::commandLineArguments(argc, argv));
  }
  tarvo::Status done;
  if (command == "install" && argc == 2) {
    done = tarvo::install();
  } else if (command == "upgrade" && argc == 2) {
    done = tarvo::upgradeExistingService();
  } else if (command == "import-invitation" && argc == 2) {
    done = tarvo::importExistingInvitation();
  } else if (command == "copy-self" && argc == 3) {
    done = tarvo::copySelf(argv[2]);
  } else if (command == "pair" && argc == 3) {
    done = tarvo::initCloudPairing(argv[2]);
  } else if (command == "resend" && argc == 2) {
    done = tarvo::resendEnrollmentEmail();
  } else if (command == "otp" && argc == 3) {
    done = tarvo::verifyEnrollmentOTP(argv[2]);
  } else if (command == "status" && argc == 2) {
    auto state = tarvo::readSetupServerState();
    if (!state) {
      done = std::unexpected(state.error());
    } else {
      tarvo::json::Json out = {{"active", state->active},
                               {"jobs_enabled", state->jobsEnabled},
                               {"wallet_state", state->walletState}};
      std::printf("%s\n", out.dump().c_str());
    }
  } else if (command == "ensure-cli" && (argc == 2 || argc == 3)) {
    done = argc == 3 ? tarvo::ensureCLIFrom(argv[2]) : tarvo::ensureCLI();
  } else if (command == "wait-ollama" && argc == 2) {
    done = tarvo::waitOllama();
  } else if (command == "provision" && argc == 2) {
    done = tarvo::provisionHardwareModels();
    if (done) {
      std::string names;
      for (const auto& name : tarvo::qualifiedModelNames()) {
        names += (names.empty() ? "" : ", ") + name;
      }
      std::printf("qualified: %s\n", names.c_str());
    }
  } else {
    std::fprintf(stderr,
                 "usage: tarvo-dev pair EMAIL | resend | otp CODE | status | ensure-cli [URL] | "
                 "wait-ollama | provision | install | upgrade | copy-self TARGET | "
                 "import-invitation | --MODE ...\n");
    return 2;
  }
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().text.c_str());
    return 1;
  }
  return 0;
}
