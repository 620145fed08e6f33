// Where the app code and its assets are, and what it is started with.
#pragma once

#include <string>
#include <vector>

namespace toolkit {

struct AppProject {
  std::string assetsPath;
  std::string appCodePath;
  // Empty: the library's default entry (TOBRELQUIN_APP_ENTRY_SYMBOL).
  std::string entrypoint;
  std::vector<std::string> entrypointArguments;

  // The layout of the "data" folder: data/app.so and data/assets.
  static AppProject FromDataFolder(const std::string& dataFolder) {
    AppProject project;
    project.assetsPath = dataFolder + "/assets";
    project.appCodePath = dataFolder + "/app.so";
    return project;
  }
};

}  // namespace toolkit
