// Where the media runtime lives: everything under the data root's "media"
// folder, and the two back-off records beside it.
#pragma once

#include <string>
#include <vector>

namespace tarvo {

std::string mediaRoot();
// The folders the companions write, and the only ones: the worker's job
// folder and ComfyUI's input, output, scratch and user folders. Everything
// else of the media tree (programs, the environment, the key) is theirs to
// read only.
std::vector<std::string> mediaCompanionFolders();
std::string mediaWorkerDataDir();
std::string comfyDir();
std::string comfyVenvDir();
std::string comfyVenvPython();
std::string mediaWorkerDir();
std::string mediaWorkerScriptPath();
std::string mediaWorkflowPath();
std::string mediaSharedKeyPath();
std::string mediaReadyMarker();
std::string mediaTunnelURLPath();
std::string cloudflaredDir();
std::string cloudflaredPath();
// The SHA-256 of the cloudflared that was installed, private to the service.
std::string cloudflaredDigestPath();
std::string ffmpegBinDir();
std::string mediaVideoWorkflowPath();
std::string mediaMusicWorkflowPath();
std::string mediaBackoffPath();
std::string mediaExtrasBackoffPath();
std::string comfyOutputLogPath();
std::string imageCheckpointPath();
std::string proCheckpointPath();
std::string musicCheckpointPath();
std::string videoModelPath(const std::string& subdir, const std::string& name);

// Downloads wait here, in a folder private to the service, until they are
// checked and used: a program staged where another account can write could
// be swapped between its check and its start.
std::string mediaStagingDir();

// Which companions this service started, so that a service that did not get
// to stop them (a crash, a kill) has them ended by its successor.
std::string mediaCompanionsPath();

}  // namespace tarvo
