// What the media companions give back to the computer's owner, against the
// sandbox ComfyUI and the real media worker: only the companions this
// service started are asked anything, and a held-back worker refuses new
// jobs while the one it runs goes on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "foundation/digest.hpp"
#include "foundation/http_client.hpp"
#include "foundation/json_read.hpp"
#include "foundation/paths.hpp"
#include "media/media_paths.hpp"
#include "media/media_processes.hpp"
#include "media/media_yield.hpp"
#include "platform/net.hpp"
#include "support/fake_tools.hpp"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

const std::string comfy = "http://127.0.0.1:8188";
const std::string workerAddress = "http://127.0.0.1:18782";
const std::string sharedKey = "0123456789abcdef0123456789abcdef";
// Companions start in well under a second here; the bound is for a machine
// that runs the whole suite beside them.
constexpr auto patience = 60s;

Json exchange(const std::string& method, const std::string& url, const std::string& body = "",
              std::vector<std::pair<std::string, std::string>> headers = {},
              int* status = nullptr) {
  platform::HttpRequest request;
  request.method = method;
  request.url = url;
  request.body = body;
  request.headers = std::move(headers);
  if (!body.empty()) request.headers.emplace_back("Content-Type", "application/json");
  auto answer = httpSendText(clientWithoutRedirects(20s), request, 1 << 20);
  if (status != nullptr) *status = answer ? answer->status : 0;
  if (!answer) return nullptr;
  return json::parse(answer->body).value_or(nullptr);
}

bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

bool portFree(int port) {
  auto holder = platform::loopbackListener(port);
  return holder && !holder->has_value();
}

// A job as the coordinator posts it, signed with the node's key.
int postJob(const std::string& id) {
  const std::string body = Json{{"id", id}, {"kind", "image"}, {"prompt", ""}}.dump();
  const std::string stamp = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
  int status = 0;
  exchange("POST", workerAddress + "/v1/jobs", body,
           {{"X-Node-Timestamp", stamp},
            {"X-Node-Signature", hmacSha256Hex(sharedKey, stamp + ".POST./v1/jobs." + body)}},
           &status);
  return status;
}

class MediaYield : public testing::FakeTools {
 protected:
  void SetUp() override {
    FakeTools::SetUp();
    ASSERT_TRUE(portFree(8188) && portFree(18782)) << "the companions' ports are taken";
    tool("icacls.exe", "exit 0");
    tool("takeown.exe", "exit 0");
    // The companions run as the companion account, which must reach its
    // folders below the root.
    fs::permissions(root,
                    fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec,
                    fs::perm_options::add);
  }
  void TearDown() override {
    for (const auto& [name, pid] : recordedMediaCompanions())
      ::kill(static_cast<pid_t>(pid), SIGTERM);
    if (strangerPid > 0) ::kill(strangerPid, SIGTERM);
    EXPECT_TRUE(eventually([] { return portFree(8188) && portFree(18782); }));
    FakeTools::TearDown();
  }

  // ComfyUI (its interpreter hands over to this machine's, its main.py to
  // the sandbox ComfyUI) and the worker, installed as the media runtime
  // leaves them.
  void installCompanions() {
    const fs::path python = comfyVenvPython();
    spit(python, "#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n");
    fs::permissions(python, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    spit(fs::path(comfyDir()) / "main.py",
         "import os, sys\n"
         "server = '" TARVO_SOURCE_DIR
         "/tools/sandbox/comfyui_server.py'\n"
         "os.execv(sys.executable, [sys.executable, server, '--host', '127.0.0.1', '--port', "
         "'8188'])\n");
    fs::create_directories(root / "ProgramFiles" / "Python312");
    fs::create_symlink("/usr/bin/python3", root / "ProgramFiles" / "Python312" / "python.exe");
    spit(mediaWorkerScriptPath(), slurp(TARVO_SOURCE_DIR "/assets/worker/tarvo_node_worker.py"));
    spit(mediaWorkflowPath(),
         slurp(TARVO_SOURCE_DIR "/assets/workflows/dreamshaper8_image_workflow.json"));
    spit(mediaSharedKeyPath(), sharedKey + "\n");
  }

  // The sandbox ComfyUI started by the test itself: a stranger on the port.
  void startStranger() {
    const fs::path ports = root / "stranger-ports.json";
    const std::string command = "python3 '" TARVO_SOURCE_DIR
                                "/tools/sandbox/comfyui_server.py' --port 8188 --ports-file '" +
                                ports.string() + "' >/dev/null 2>&1 & echo $! > '" +
                                (root / "stranger.pid").string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    strangerPid = std::stoi(slurp(root / "stranger.pid"));
    ASSERT_TRUE(eventually([&] { return fs::exists(ports); }));
  }

  pid_t strangerPid = 0;
};

TEST_F(MediaYield, AComfyUIThatIsNotTheServicesIsNeverAsked) {
  EXPECT_TRUE(askComfyToFreeMemory());  // nobody there: nothing to free
  EXPECT_FALSE(comfyQueueBusy());
  EXPECT_FALSE(mediaJobRunning());
  startStranger();
  exchange("POST", comfy + "/_control", R"({"default": {"result": "hang"}})");
  exchange("POST", comfy + "/prompt", R"({"prompt": {"9": {"class_type": "SaveImage"}}})");
  ASSERT_EQ(exchange("GET", comfy + "/queue")["queue_running"].size(), 1u);
  EXPECT_TRUE(askComfyToFreeMemory());
  EXPECT_FALSE(comfyQueueBusy());
  EXPECT_EQ(exchange("GET", comfy + "/_control/frees"), Json::array());
}

TEST_F(MediaYield, TheServicesCompanionsFreeTheCardAndTakeNoNewJobs) {
  installCompanions();
  startMediaProcessesIfNeeded();
  ASSERT_TRUE(eventually([] { return comfyOwnsItsPort() && mediaWorkerOwnsItsPort(); }))
      << slurp(agentLogPath());

  EXPECT_FALSE(comfyQueueBusy());
  EXPECT_FALSE(mediaJobRunning());
  // A job whose graph ComfyUI never finishes: the card stays the node's.
  exchange("POST", comfy + "/_control", R"({"default": {"result": "hang"}})");
  ASSERT_EQ(postJob("a0000000000000000000000000000001"), 202);
  EXPECT_TRUE(eventually([] { return comfyQueueBusy(); }));
  EXPECT_TRUE(mediaJobRunning());

  ASSERT_TRUE(askComfyToFreeMemory());
  EXPECT_EQ(exchange("GET", comfy + "/_control/frees"),
            Json::parse(R"([{"free_memory": true, "unload_models": true}])"));

  const fs::path marker = fs::path(mediaWorkerDataDir()) / "owner-paused";
  setWorkerStandAside(true);
  setWorkerStandAside(true);
  EXPECT_TRUE(fs::is_regular_file(marker));
  EXPECT_EQ(postJob("a0000000000000000000000000000002"), 503);
  EXPECT_TRUE(mediaJobRunning());  // the job it had goes on
  setWorkerStandAside(false);
  EXPECT_FALSE(fs::exists(fs::symlink_status(marker)));
  EXPECT_EQ(postJob("a0000000000000000000000000000002"), 202);
  EXPECT_EQ(slurp(agentLogPath()).find("media_worker_"), std::string::npos);
}

TEST_F(MediaYield, TheWorkersMarkerIsNeverWrittenThrough) {
  fs::create_directories(mediaWorkerDataDir());
  fs::create_directories(fs::path(agentLogPath()).parent_path());
  const fs::path marker = fs::path(mediaWorkerDataDir()) / "owner-paused";
  const fs::path elsewhere = root / "ProgramData" / "elsewhere.txt";
  spit(elsewhere, "kept");
  struct Case {
    const char* name;
    std::function<void()> plant;
    bool removable;
  } cases[] = {
      {"nothing there", [] {}, true},
      {"a link to another file", [&] { fs::create_symlink(elsewhere, marker); }, true},
      {"a folder with something in it",
       [&] {
         fs::create_directories(marker);
         spit(marker / "x", "x");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(marker);
    fs::remove(agentLogPath());
    c.plant();
    setWorkerStandAside(true);
    EXPECT_TRUE(fs::exists(fs::symlink_status(marker)));
    EXPECT_EQ(slurp(elsewhere), "kept");
    setWorkerStandAside(false);
    setWorkerStandAside(false);
    EXPECT_EQ(fs::exists(fs::symlink_status(marker)), !c.removable);
    EXPECT_EQ(slurp(elsewhere), "kept");
    const std::string log = slurp(agentLogPath());
    if (c.removable) {
      EXPECT_EQ(log.find("media_worker_"), std::string::npos) << log;
    } else {
      // Told once, not at every look at the owner.
      EXPECT_EQ(log.find("media_worker_resume_failed: "),
                log.rfind("media_worker_resume_failed: "));
      EXPECT_NE(log.find("media_worker_resume_failed: "), std::string::npos) << log;
    }
  }
  fs::remove_all(marker);
  // A node without the media runtime has no worker to hold back.
  fs::remove_all(mediaWorkerDataDir());
  setWorkerStandAside(true);
  EXPECT_FALSE(fs::exists(mediaWorkerDataDir()));
}

}  // namespace
}  // namespace tarvo
