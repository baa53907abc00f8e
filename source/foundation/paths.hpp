// Where everything lives: the data root under ProgramData and the install
// folder under Program Files. These functions create nothing.
#pragma once

#include <string>

namespace tarvo {

inline constexpr const char* serviceName = "TarvoRealNodeV13";

std::string appRoot();
// %ProgramData%\Tarvo, the folder above the data root.
std::string tarvoDataFolder();
std::string stateDir();
std::string configDir();
std::string svcExe();
std::string installDir();
std::string managedOllamaPath();
std::string statePath();  // the local heartbeat
std::string identityPath();
std::string agentLogPath();
// Where the agent log goes when it is rotated: one older file is kept.
std::string agentLogOldPath();
std::string modelDir();
std::string configFile();  // the legacy invitation

}  // namespace tarvo
