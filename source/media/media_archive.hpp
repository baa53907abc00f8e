// A program archive whose one top folder becomes a folder of the media tree
// (ComfyUI's source, the FFmpeg build).
#pragma once

#include <string>

#include "platform/error.hpp"

namespace tarvo {

// Extracts into extractDir (emptied first, removed at the end), requires
// exactly one top entry and that it is a folder, then puts that folder in
// place of destination. `name` is the product in the errors ("extracting
// %s", "unexpected %s archive layout", "clearing %s destination", "placing %s").
// Before the layout is accepted, destination is left as it was.
Status placeSingleFolderArchive(const std::string& archivePath, const std::string& extractDir,
                                const std::string& destination, const std::string& name);

}  // namespace tarvo
