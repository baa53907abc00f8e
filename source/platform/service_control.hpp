// The service-control protocol. On Windows these are the advapi32 calls; on
// POSIX "--service" runs in the foreground, SIGTERM and SIGINT arrive as the
// stop control, and status reports go to the file named by
// TARVO_SERVICE_STATUS_FILE so that a simulated service manager can answer
// queries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarvo::platform {

// The SERVICE_STATUS layout.
struct serviceStatus {
  std::uint32_t ServiceType = 0;
  std::uint32_t CurrentState = 0;
  std::uint32_t ControlsAccepted = 0;
  std::uint32_t Win32ExitCode = 0;
  std::uint32_t ServiceSpecificExitCode = 0;
  std::uint32_t CheckPoint = 0;
  std::uint32_t WaitHint = 0;
};

using ServiceMainFunction = int (*)(const std::vector<std::string>& args);
using ControlHandlerFunction = std::uint32_t (*)(std::uint32_t control, std::uint32_t eventType,
                                                 void* eventData, void* context);
using ServiceStatusHandle = void*;

// StartServiceCtrlDispatcherW with a table of this service and the terminator.
// Blocks for the life of the service; false when the dispatcher refused.
bool startServiceCtrlDispatcher(const std::string& serviceName, ServiceMainFunction serviceMain);

// RegisterServiceCtrlHandlerExW. Null on failure.
ServiceStatusHandle registerServiceCtrlHandlerEx(const std::string& serviceName,
                                                 ControlHandlerFunction handler, void* context);

// SetServiceStatus.
bool setServiceStatus(ServiceStatusHandle handle, const serviceStatus& status);

// Ends the service process at once with exit code 0, without static
// destructors or exit handlers: called after the last status report, while
// detached threads of the service may still run.
[[noreturn]] void endServiceProcess();

}  // namespace tarvo::platform
