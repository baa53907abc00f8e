// The files through which the installer and the setup window talk: one status
// document written by the installer, one request file per kind of request
// written by the window, and the window's ready marker. Both processes only
// ever replace these files by an atomic move or test for their existence, so
// neither side sees half a file.
#pragma once

#include <string>
#include <string_view>

namespace tarvo {

// The request names, each the file name of its request without ".request".
inline constexpr std::string_view setupRequestLanguage = "setup-language";
inline constexpr std::string_view setupRequestOwnerEmail = "owner-email";
inline constexpr std::string_view setupRequestVerifyOTP = "verify-otp";
inline constexpr std::string_view setupRequestResendEmail = "resend-email";
inline constexpr std::string_view setupRequestRefresh = "refresh";
inline constexpr std::string_view setupRequestClosed = "setup-closed";

// The scratch suffix of the status document and of every request file.
inline constexpr std::string_view setupScratchSuffix = ".new";

// Installer side: the state folder of the data root and the files in it.
std::string setupStateDir();
std::string setupStatusPath();
std::string setupRequestPath(std::string_view name);
std::string setupReadyMarkerPath();

// The same names in any folder; the window is told its folder on the command
// line.
std::string setupStatusPathIn(const std::string& folder);
std::string setupRequestPathIn(const std::string& folder, std::string_view name);
std::string setupReadyMarkerPathIn(const std::string& folder);

}  // namespace tarvo
