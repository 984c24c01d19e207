// The console's pages, scripts and styles, built into the program from
// host/http/assets/ (cmake/EmbedAssets.cmake), so it serves them with no
// files to install.
#pragma once

#include <string_view>
#include <vector>

namespace lp::host::http {

struct Asset {
  std::string_view path;   // "/index.html", "/app.js"...
  std::string_view bytes;
};

const std::vector<Asset>& Assets();

}  // namespace lp::host::http
