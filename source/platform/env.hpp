// Environment, well-known folders and facts about the running program.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace tarvo::platform {

// The path separator of the platform's native paths.
#ifdef _WIN32
inline constexpr char pathSeparator = '\\';
#else
inline constexpr char pathSeparator = '/';
#endif

// What separates the folders of PATH, and where a Python virtual environment
// keeps its interpreter below its own folder.
#ifdef _WIN32
inline constexpr char pathListSeparator = ';';
inline constexpr const char* venvInterpreterFolder = "Scripts";
inline constexpr const char* venvInterpreterName = "python.exe";
inline constexpr const char* nullDevice = "nul";
#else
inline constexpr char pathListSeparator = ':';
inline constexpr const char* venvInterpreterFolder = "bin";
inline constexpr const char* venvInterpreterName = "python";
inline constexpr const char* nullDevice = "/dev/null";
#endif

// The value of an environment variable, UTF-8, or nullopt when it is unset.
std::optional<std::string> lookupEnv(const std::string& name);

// This process's environment, name and value, in the order the system keeps it.
std::vector<std::pair<std::string, std::string>> currentEnvironment();

// The value the system uses for a Windows folder variable ("ProgramData",
// "ProgramFiles", "SystemRoot", "SystemDrive", "USERPROFILE", "COMPUTERNAME").
// Windows: ProgramData, ProgramFiles and SystemRoot are the system's known
// folders (the variable only when the system cannot tell), the others the
// variable itself, empty when unset. POSIX: the variable when set,
// otherwise a stand-in (/var/lib, /opt, /, empty, $HOME, the host name).
std::string windowsFolderVariable(const std::string& name);

// Full path of the running executable.
Result<std::string> executablePath();

// Holds the running executable's file open from now on, refusing anyone
// else write or delete access (Windows: no write or delete sharing), so that
// a file put in its place later is never what readExecutableImage returns.
// Called first thing in main; POSIX needs nothing (the running file is
// always reachable as /proc/self/exe).
void pinExecutableImage();

// The whole running executable, read from the pinned handle (POSIX:
// /proc/self/exe), never again from its path.
Result<std::string> readExecutableImage();

// Number of logical processors available to this process.
int logicalCpuCount();

// Makes every later library load look in System32 only, never in the folder
// of the executable or the current folder, where a downloaded DLL could wait
// to be loaded elevated. Called first thing in main. No-op elsewhere.
void hardenDllSearch();

// Prepares the process's console for UTF-8 output (Windows consoles default to
// the OEM code page). No-op elsewhere.
void initConsole();

// Whether standard input is an interactive terminal (a console on Windows),
// as opposed to a file, a pipe or nothing at all.
bool standardInputIsTerminal();

}  // namespace tarvo::platform

namespace tarvo::platform {

// The command-line arguments after the program name, as UTF-8 (Windows reads
// them from the wide command line; argv there is in the ANSI code page).
std::vector<std::string> commandLineArguments(int argc, char** argv);

}  // namespace tarvo::platform
