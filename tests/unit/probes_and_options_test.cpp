#include <gtest/gtest.h>

#include "foundation/hardware.hpp"
#include "foundation/json_read.hpp"
#include "foundation/log_throttle.hpp"
#include "foundation/node_options.hpp"
#include "foundation/paths.hpp"
#include "platform/system_info.hpp"
#include "platform/text.hpp"
#include "support/fake_tools.hpp"

namespace tarvo {
namespace {

using namespace std::chrono_literals;

TEST(GpuMemory, SumAndLargestOverTheTotalColumn) {
  struct Case {
    const char* text;
    std::int64_t sum, largest;
  } cases[] = {
      {"not_detected_or_nvidia_smi_unavailable", 0, 0},
      {"not_detected", 0, 0},
      {"RTX 3070, 8192, 10, 0\nRTX 4070, 12288, 20, 1", 20480, 12288},
      {"RTX 3070, 8192, 10, 0\r\nRTX 4070, 12288, 20, 1\r\n", 20480, 12288},
      {"A, , 1, 1\nB, n/a, 1, 1\nC, 4096, 1, 1", 4096, 4096},
      {"A, 1048576, 0, 0\nB, 1048577, 0, 0\nC, -1, 0, 0", 1048576, 1048576},
      {"A, +2048, 0, 0\nno commas here\n  \n", 2048, 2048},
      {"A,  6144  ", 6144, 6144},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vramMBFromGPU(c.text), c.sum) << c.text;
    EXPECT_EQ(maxSingleGPUVRAMMB(c.text), c.largest) << c.text;
  }
}

using GpuProbe = testing::FakeTools;

TEST_F(GpuProbe, ToolOutputIsTrimmedCutAndFallsBack) {
  EXPECT_EQ(gpuStatus(), "not_detected_or_nvidia_smi_unavailable");  // no tool on PATH
  tool("nvidia-smi.exe", "printf '  \\n'");
  EXPECT_EQ(gpuStatus(), "not_detected");
  tool("nvidia-smi.exe", "exit 9");
  EXPECT_EQ(gpuStatus(), "not_detected_or_nvidia_smi_unavailable");
  tool("nvidia-smi.exe",
       "for i in $(seq 40); do echo \"NVIDIA GeForce RTX 4090, 24564, 1, 0\"; done");
  std::string text = gpuStatus();
  EXPECT_EQ(text.size(), 512u);
  EXPECT_EQ(calls(),
            "nvidia-smi.exe --query-gpu=name,memory.total,memory.used,utilization.gpu "
            "--format=csv,noheader,nounits\n"
            "nvidia-smi.exe --query-gpu=name,memory.total,memory.used,utilization.gpu "
            "--format=csv,noheader,nounits\n"
            "nvidia-smi.exe --query-gpu=name,memory.total,memory.used,utilization.gpu "
            "--format=csv,noheader,nounits\n");
}

TEST_F(GpuProbe, TextStaysEncodableWithForeignBytesAndACutCharacter) {
  // 511 ASCII bytes and a two-byte character: the 512-byte limit falls into
  // the character, which must go whole. A Latin-1 byte (a driver name in a
  // legacy code page) is not UTF-8 at all.
  const std::string longLine = std::string(511, 'x') + "\xC3\xA9 tail";
  const struct {
    std::string output;
    std::string text;
  } cases[] = {
      {longLine, std::string(511, 'x')},
      {"NVIDIA GeForce caf\xE9, 8192, 0, 0\n", "NVIDIA GeForce caf\xEF\xBF\xBD, 8192, 0, 0"},
      {"\xE0\xB8", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // a character whose end is missing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gpuStatusText(c.output), c.text);
    json::Json body = {{"gpu", gpuStatusText(c.output)}};
    EXPECT_NO_THROW((void)body.dump()) << c.output;
  }
  tool("nvidia-smi.exe", "printf 'Quadro \\351, 4096, 0, 0\\n'");
  EXPECT_EQ(gpuStatus(), "Quadro \xEF\xBF\xBD, 4096, 0, 0");
  EXPECT_EQ(vramMBFromGPU(gpuStatus()), 4096);
}

TEST(MemoryAndDisk, ProbesReportWholeMegabytesOrZero) {
  auto [total, available] = memoryStatusMB();
  EXPECT_GT(total, 0);
  EXPECT_LE(available, total);
  EXPECT_GT(freeDiskSpaceMB("/tmp"), 0);
  EXPECT_EQ(freeDiskSpaceMB("/no/such/volume/anywhere"), 0);
  EXPECT_EQ(diskQueryRoot("relative/dir", platform::volumeName("relative/dir")), "relative/dir");
}

// A wrong root fails model provisioning with "could not determine free disk
// space": the Windows query wants the volume's root with its separator.
TEST(MemoryAndDisk, TheWindowsQueryAsksAboutTheVolumesRoot) {
  struct Case {
    const char* path;
    const char* volume;
    const char* root;
  } cases[] = {
      {R"(C:\ProgramData\Tarvo)", "C:", R"(C:\)"},
      {"d:/models", "d:", R"(d:\)"},
      {"C:", "C:", R"(C:\)"},
      {R"(\\server\share\Tarvo)", R"(\\server\share)", R"(\\server\share\)"},
      {"//server/share/Tarvo", "//server/share", R"(//server/share\)"},
      {R"(\\server\share)", R"(\\server\share)", R"(\\server\share\)"},
      {R"(\\server)", "", R"(\\server)"},
      {R"(\\\share)", "", R"(\\\share)"},
      {R"(Tarvo\models)", "", R"(Tarvo\models)"},
      {R"(\ProgramData)", "", R"(\ProgramData)"},
      {"1:/x", "", "1:/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string volume = windowsVolumeName(c.path);
    EXPECT_EQ(volume, c.volume);
    EXPECT_EQ(diskQueryRoot(c.path, volume), c.root);
  }
}

TEST(NodeOptions, ClaimIntervalRules) {
  struct Case {
    std::string raw;
    Duration expected;
  } cases[] = {
      {"", 1500ms},
      {"   \n", 1500ms},
      {R"({"claim_poll_seconds": 0.1})", 500ms},
      {R"({"claim_poll_seconds": 0})", 1500ms},
      {R"({"claim_poll_seconds": -3})", 1500ms},
      {R"({"claim_poll_seconds": 45})", 30s},
      {R"({"claim_poll_seconds": 2.25})", 2250ms},
      {R"({"CLAIM_POLL_SECONDS": 3})", 3s},
      {R"({"claim_poll_seconds": "2"})", 1500ms},
      {R"({"claim_poll_seconds": null})", 1500ms},
      {"\xEF\xBB\xBF{\"claim_poll_seconds\": 4}", 4s},
      {R"({"claim_poll_seconds": 4)", 1500ms},
      {R"([4])", 1500ms},
  };
  for (const auto& c : cases) EXPECT_EQ(parseClaimPollInterval(c.raw), c.expected) << c.raw;
}

TEST(NodeOptions, MediaSwitchRules) {
  struct Case {
    std::string raw;
    bool expected;
  } cases[] = {
      {"", true},
      {R"({"media_enabled": false})", false},
      {R"({"Media_Enabled": false})", false},
      {R"({"media_enabled": null})", true},
      {R"({"media_enabled": "false"})", true},
      {R"({"claim_poll_seconds": "x", "media_enabled": false})", false},
      {"not json", true},
  };
  for (const auto& c : cases) EXPECT_EQ(parseMediaEnabled(c.raw), c.expected) << c.raw;
}

using NodeOptionsFile = testing::TempRoot;

TEST_F(NodeOptionsFile, ReadsOnlyTheFirst4096Bytes) {
  EXPECT_EQ(claimPollInterval(), 1500ms);  // no file
  EXPECT_TRUE(mediaRuntimeEnabled());
  spit(nodeOptionsFile(), R"({"claim_poll_seconds": 5, "media_enabled": false})");
  EXPECT_EQ(claimPollInterval(), 5s);
  EXPECT_FALSE(mediaRuntimeEnabled());
  spit(nodeOptionsFile(), R"({"claim_poll_seconds": 5, "pad": ")" + std::string(5000, 'x') + "\"}");
  EXPECT_EQ(claimPollInterval(), 1500ms);  // cut at 4096 bytes, no longer JSON
}

TEST(LogThrottle, OneLinePerWindowPerTextAndForgetsAfter65Texts) {
  logThrottle throttle{{}, throttledLogWindow, {}};
  auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  EXPECT_TRUE(allow(throttle, "cloud_claim_http_500", t0));
  EXPECT_FALSE(allow(throttle, "cloud_claim_http_500", t0 + 1500ms));
  EXPECT_FALSE(allow(throttle, "cloud_claim_http_500", t0 + 59s));
  EXPECT_TRUE(allow(throttle, "cloud_claim_http_502", t0 + 59s));  // another text
  EXPECT_TRUE(allow(throttle, "cloud_claim_http_500", t0 + 60s));
  EXPECT_FALSE(allow(throttle, "cloud_claim_http_500", t0 + 61s));

  for (int i = 0; i < 63; ++i) allow(throttle, "text " + std::to_string(i), t0 + 61s);
  // 65 entries now; the next new text clears the memory first.
  EXPECT_TRUE(allow(throttle, "one more", t0 + 62s));
  EXPECT_TRUE(allow(throttle, "cloud_claim_http_500", t0 + 62s));
}

}  // namespace
}  // namespace tarvo
