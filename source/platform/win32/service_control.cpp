#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/service_control.hpp"
#include "platform/win32/wide.hpp"

namespace tarvo::platform {

namespace {

using StartServiceCtrlDispatcherWProc = BOOL WINAPI(const SERVICE_TABLE_ENTRYW*);
using RegisterServiceCtrlHandlerExWProc = SERVICE_STATUS_HANDLE WINAPI(LPCWSTR,
                                                                       LPHANDLER_FUNCTION_EX,
                                                                       LPVOID);
using SetServiceStatusProc = BOOL WINAPI(SERVICE_STATUS_HANDLE, LPSERVICE_STATUS);

std::atomic<ServiceMainFunction> activeMain{nullptr};
std::atomic<ControlHandlerFunction> activeHandler{nullptr};

void WINAPI serviceMainTrampoline(DWORD argc, LPWSTR* argv) {
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(narrow(argv[i]));
  if (auto main = activeMain.load()) main(args);
}

DWORD WINAPI handlerTrampoline(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context) {
  if (auto handler = activeHandler.load()) return handler(control, eventType, eventData, context);
  return NO_ERROR;
}

}  // namespace

bool startServiceCtrlDispatcher(const std::string& serviceName, ServiceMainFunction serviceMain) {
  static auto* proc =
      systemProc<StartServiceCtrlDispatcherWProc>(L"advapi32.dll", "StartServiceCtrlDispatcherW");
  if (proc == nullptr) return false;
  activeMain.store(serviceMain);
  std::wstring name = widen(serviceName);
  SERVICE_TABLE_ENTRYW table[2] = {{name.data(), serviceMainTrampoline}, {nullptr, nullptr}};
  return proc(table) != 0;
}

ServiceStatusHandle registerServiceCtrlHandlerEx(const std::string& serviceName,
                                                 ControlHandlerFunction handler, void* context) {
  static auto* proc = systemProc<RegisterServiceCtrlHandlerExWProc>(
      L"advapi32.dll", "RegisterServiceCtrlHandlerExW");
  if (proc == nullptr) return nullptr;
  activeHandler.store(handler);
  std::wstring name = widen(serviceName);
  return proc(name.c_str(), handlerTrampoline, context);
}

bool setServiceStatus(ServiceStatusHandle handle, const serviceStatus& status) {
  static auto* proc = systemProc<SetServiceStatusProc>(L"advapi32.dll", "SetServiceStatus");
  if (proc == nullptr || handle == nullptr) return false;
  SERVICE_STATUS raw{status.ServiceType,
                     status.CurrentState,
                     status.ControlsAccepted,
                     status.Win32ExitCode,
                     status.ServiceSpecificExitCode,
                     status.CheckPoint,
                     status.WaitHint};
  return proc(static_cast<SERVICE_STATUS_HANDLE>(handle), &raw) != 0;
}

[[noreturn]] void endServiceProcess() {
  std::fflush(nullptr);
  // ExitProcess would still run the C runtime's exit handlers in a static
  // executable; the service manager already has its STOPPED report.
  ::TerminateProcess(::GetCurrentProcess(), 0);
  std::_Exit(0);
}

}  // namespace tarvo::platform
