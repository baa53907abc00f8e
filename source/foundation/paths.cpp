// Paths of the data root; identityPath is the install identity (identity.json).
#include "foundation/paths.hpp"

#include "foundation/files.hpp"
#include "platform/env.hpp"

namespace tarvo {

std::string appRoot() {
  return joinPath({platform::windowsFolderVariable("ProgramData"), "Tarvo", "RealNode-v1.3"});
}

std::string tarvoDataFolder() {
  return joinPath({platform::windowsFolderVariable("ProgramData"), "Tarvo"});
}

std::string stateDir() {
  return joinPath({appRoot(), "state"});
}
std::string configDir() {
  return joinPath({appRoot(), "config"});
}

std::string installDir() {
  return joinPath({platform::windowsFolderVariable("ProgramFiles"), "Tarvo", "Node Agent"});
}

std::string svcExe() {
  return joinPath({installDir(), "Tarvo-Node-Setup.exe"});
}
std::string managedOllamaPath() {
  return joinPath({installDir(), "ollama", "ollama.exe"});
}
std::string statePath() {
  return joinPath({stateDir(), "heartbeat.json"});
}
std::string identityPath() {
  return joinPath({stateDir(), "identity.json"});
}
std::string agentLogPath() {
  return joinPath({stateDir(), "agent.log"});
}
std::string agentLogOldPath() {
  return agentLogPath() + ".old";
}
std::string modelDir() {
  return joinPath({appRoot(), "models"});
}
std::string configFile() {
  return joinPath({configDir(), "node.json"});
}

}  // namespace tarvo
