#pragma once

namespace tarvo {

// Whether the local model server answers GET /api/tags with 200 within 3 s.
bool ollamaReady();

}  // namespace tarvo
