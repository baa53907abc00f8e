#include "setup_ui/console_window.hpp"

#include <fmt/printf.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "coordinator/cloud_request.hpp"
#include "coordinator/enrollment.hpp"
#include "foundation/files.hpp"
#include "foundation/time_format.hpp"
#include "platform/env.hpp"
#include "platform/text.hpp"
#include "setup_ui/setup_channel.hpp"
#include "setup_ui/setup_languages.hpp"
#include "setup_ui/stage_mapping.hpp"
#include "setup_ui/status_view.hpp"
#include "setup_ui/window_channel.hpp"
#include "setup_ui/window_model.hpp"

namespace tarvo {

namespace {

constexpr const char* consoleHelp =
    "Type the owner's e-mail address to start the installation. Afterwards: the six-digit code "
    "from the e-mail, \"resend\", \"refresh\", \"lang CODE\" (en, th, de, ja, ko, es, ar), "
    "\"wallet\" or \"close\".";

// The status task and the input loop both write to the console.
std::mutex consoleLock;

void say(const std::string& text) {
  std::lock_guard lock(consoleLock);
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

struct ConsoleSession {
  bool interactive = false;
  // Chosen by the input loop, shown in by the status task.
  std::atomic<std::size_t> language{0};
  bool emailSent = false;
  // Owned by the status task.
  std::vector<std::string> shownHistory;
  bool readyAnnounced = false;
  // Set by the status task, awaited without a terminal.
  std::mutex mu;
  std::condition_variable changed;
  bool ready = false;
};

void showStatus(ConsoleSession& session) {
  auto status = setupReadSnapshot();
  if (!status) return;
  // Progress lines carry texts from outside (coordinator answers, tool
  // output): their control characters must not drive the owner's terminal.
  std::string text = fmt::sprintf("Stage %d/9 (%s): %s", std::max<std::int64_t>(status->Stage, 1),
                                  escapeControl(status->Phase), escapeControl(status->Message));
  if (!status->NodeID.empty()) text += "\nNode: " + escapeControl(status->NodeID);
  if (!status->MaskedEmail.empty()) text += "\nE-mail: " + escapeControl(status->MaskedEmail);
  if (!status->WalletState.empty()) text += "\nWallet: " + escapeControl(status->WalletState);
  for (const auto& line : setupUnseenHistory(session.shownHistory, status->History)) {
    text += "\n  " + escapeControl(line);
  }
  session.shownHistory = status->History;
  text += "\n" + setupConsoleView(*status, setupLanguages[session.language]);
  bool ready = status->Phase == setupPhaseReady;
  if (ready && session.interactive && !session.readyAnnounced) {
    text += "\nThe node is ready. Type \"close\" to close this window.";
    session.readyAnnounced = true;
  }
  say(text);
  if (ready) {
    {
      std::lock_guard lock(session.mu);
      session.ready = true;
    }
    session.changed.notify_all();
  }
}

std::string_view rowMark(setupChecklistRowState state) {
  switch (state) {
    case setupRowDone:
      return "  [x] ";
    case setupRowRunning:
      return "  [>] ";
    case setupRowError:
      return "  [!] ";
    case setupRowPending:
      break;
  }
  return "  [ ] ";
}

bool currentlyReady() {
  auto status = setupReadSnapshot();
  return status && status->Phase == setupPhaseReady;
}

bool startedAlready() {
  auto status = setupReadSnapshot();
  return status && status->Stage > 1;
}

std::string now() {
  return rfc3339(std::chrono::system_clock::now());
}

void submitEmail(ConsoleSession& session, std::string_view typed) {
  if (session.emailSent || startedAlready()) {
    say("The installation has already started with an e-mail address.");
    return;
  }
  auto email = setupAcceptedEmail(typed);
  if (!email) {
    say("That is not a valid e-mail address; nothing was sent. Please check it and type it again.");
    return;
  }
  // Like the window's Start button: one submission, whatever its outcome.
  session.emailSent = true;
  Status written =
      setupWriteRequest(setupRequestLanguage, std::string(setupLanguages[session.language].Code));
  if (written) written = setupWriteRequest(setupRequestOwnerEmail, *email);
  if (!written) {
    say("The e-mail address could not be passed to the installer: " + written.error().text);
    return;
  }
  say("Starting the installation for " + *email + ".");
}

void submitOTP(std::string_view typed) {
  auto code = setupAcceptedOTP(typed);
  if (!code) {
    say("A code is exactly six digits 0-9; nothing was sent.");
    return;
  }
  if (auto written = setupWriteRequest(setupRequestVerifyOTP, *code); !written) {
    say("The code could not be passed to the installer: " + written.error().text);
    return;
  }
  say("Code sent for verification.");
}

void selectLanguage(ConsoleSession& session, std::string_view code) {
  auto index = setupFindLanguage(code);
  if (!index) {
    say("Unknown language; choose one of en, th, de, ja, ko, es, ar.");
    return;
  }
  session.language = *index;
  const setupLanguage& language = setupLanguages[*index];
  (void)setupWriteRequest(setupRequestLanguage, std::string(language.Code));
  std::string text = "Language: " + std::string(language.Code);
  // Like the window, which renders the last status again in the new language.
  if (auto status = setupReadSnapshot()) text += "\n" + setupConsoleView(*status, language);
  say(text);
}

void openWallet() {
  const std::string url = cloudOrigin() + "/tarvo/wallet";
  say("Opening " + url);
  if (auto opened = openApprovalBrowser(url); !opened) say(opened.error().text);
}

// Reads the owner's lines until "close" or the end of input, which closes
// the window as its close box would.
void readCommands(ConsoleSession& session) {
  say(consoleHelp);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string_view typed = trimSpace(line);
    std::string word = toLower(typed);
    if (typed.empty()) continue;
    if (word == "close") break;
    if (word == "resend") {
      (void)setupWriteRequest(setupRequestResendEmail, now());
      say("A new e-mail was requested.");
    } else if (word == "refresh") {
      (void)setupWriteRequest(setupRequestRefresh, now());
      say("A status check was requested.");
    } else if (word == "wallet") {
      openWallet();
    } else if (word.starts_with("lang ")) {
      selectLanguage(session, trimSpace(std::string_view(word).substr(5)));
    } else if (typed.find('@') != std::string_view::npos) {
      submitEmail(session, typed);
    } else if (word[0] < 'a' || word[0] > 'z') {
      // Not a word: meant as a code, so a wrong one is answered as a code.
      submitOTP(typed);
    } else {
      say(consoleHelp);
    }
  }
  if (!currentlyReady()) {
    if (auto written = setupWriteRequest(setupRequestClosed, now()); !written) {
      say("The installer could not be told that this window closed: " + written.error().text);
    }
  }
}

void waitUntilReady(ConsoleSession& session) {
  std::unique_lock lock(session.mu);
  session.changed.wait(lock, [&] { return session.ready; });
}

}  // namespace

std::vector<std::string> setupUnseenHistory(const std::vector<std::string>& shown,
                                            const std::vector<std::string>& current) {
  for (std::size_t common = std::min(shown.size(), current.size()); common > 0; --common) {
    if (std::equal(shown.end() - static_cast<std::ptrdiff_t>(common), shown.end(),
                   current.begin())) {
      return {current.begin() + static_cast<std::ptrdiff_t>(common), current.end()};
    }
  }
  return current;
}

std::string setupConsoleLanguage() {
  return std::string(setupLanguages[setupDefaultLanguage()].Code);
}

std::string setupConsoleView(const setupPublicStatus& status, const setupLanguage& language) {
  // The console shows the history as it grows, above, so the detail box's
  // copy of its last lines is left out.
  std::string text = setupHeaderText(status, language);
  for (const auto& line : setupDetailFacts(status, language)) text += "\n" + escapeControl(line);
  for (const auto& row : setupChecklistRows(status, language)) {
    text += "\n";
    text += rowMark(row.State);
    text += escapeControl(row.Label);
  }
  return text;
}

Status runConsoleSetupWindow(const std::string& stateDir) {
  setupUIStateDir = stateDir;
  (void)createPrivateFolders(stateDir);
  ConsoleSession session;
  session.interactive = platform::standardInputIsTerminal();
  session.language = setupDefaultLanguage();

  std::thread marker([] {
    if (auto written = setupWriteReadyMarker(); !written) {
      say("The installer could not be told that this window is open: " + written.error().text);
    }
  });
  std::thread poller([&] { setupPollStatus(setupStopPoller, [&] { showStatus(session); }); });

  if (session.interactive) {
    readCommands(session);
  } else {
    waitUntilReady(session);
  }

  stopSetupPoller();
  poller.join();
  marker.join();
  return {};
}

}  // namespace tarvo
