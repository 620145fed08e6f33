// A copy of the real client in a folder of the test's: the executable beside its data (app and
// assets) and, unless told otherwise, the web launcher. The including test names the product's
// files (TBQ_PRODUCT_HOST, TBQ_PRODUCT_APP), built for it.
#pragma once

#include <filesystem>

namespace rig {

inline void CopyClient(const std::filesystem::path& root, bool launcher = true) {
  namespace fs = std::filesystem;
  fs::create_directories(root / "data");
  fs::copy(TBQ_BINARY_DIR "/data/assets", root / "data/assets", fs::copy_options::recursive);
  fs::copy_file(TBQ_PRODUCT_HOST, root / "tobrelquin");
  if (launcher) fs::copy_file(TBQ_BINARY_DIR "/tobrelquin-webproc", root / "tobrelquin-webproc");
  fs::copy_file(TBQ_PRODUCT_APP, root / "data/app.so");
}

}  // namespace rig
